// Start and stop of the library: every subsystem in its fixed order, for the platform's
// loader entry.
#include "Quorrick.h"
#include "alloc/aligned.h"
#include "alloc/alloc.h"
#include "callstack/callstack.h"
#include "frame/frame.h"
#include "frame/locks.h"
#include "frame/report.h"
#include "frame/runtime_heap.h"
#include "frame/settings.h"
#include "histogram/histogram.h"
#include "library/library.h"
#include "outputs/outputs.h"
#include "platform/platform.h"
#include "pools/chunk_pools.h"
#include "quarantine/quarantine.h"
#include "stats/counters.h"
#include "trace/trace.h"
#include "tracking/alloc_info.h"

#include <cstdio>

namespace velt::zur::memory::detail {

namespace {

// A host that needs aligned blocks (alloc/aligned.h) is served by the heap path alone:
// pool chunks and page-guard placement cannot keep the alignment.
void adjustSettingsForHost(Settings& s) {
    if (aligned_blocks) {
        s.use_pools = false;
        s.use_valloc = false;
    }
}

} // namespace

void startLibrary(const char* settingsText, std::size_t length) {
    platform::installFaultProbe();
    readFaultPlan();
    applyAttachDefaults(settings);
    if (settingsText != nullptr)
        parseSettings(settingsText, length, settings);
    else
        loadSettingsFile("MemorySettings.dat", settings);
    loadSettingsEnvironment(settings);
    adjustSettingsForHost(settings);
    computeBlockLayout();
    startReleaseQuarantine(static_cast<std::uint32_t>(settings.release_quarantine));
    initCounters();
    if (settings.use_pools)
        ChunkPools::init();
    if (settings.use_callstack) {
        initCallStack();
        allocInfoTableInit(settings.hash_size);
    }
    main_thread_id = callingThreadId();
}

void stopLibrary() {
    // Blocks still held in the quarantine are verified one last time and given back; a
    // launched program's run folder gets the status text as it stands at the end.
    quarantineDrain();
    if (outputs::runFolderSet())
        getStatus("status.txt");
    if (settings.use_histogram)
        histogramWriteFile("memoryHistogramAtExit.txt");
    // From here on every entry point is a plain pass-through: the pools and the site
    // table are about to go away.
    detached.store(true, std::memory_order_seq_cst);
    entry_state.fetch_or(kOffDetached, std::memory_order_seq_cst);
    if (settings.use_pools)
        ChunkPools::shutdown();
    if (isCallStackActive()) {
        shutdownCallStack();
        allocInfoFinalReport(settings.has_leakreport ? settings.leakreport : nullptr,
                             settings.include_all);
    }
    if (std::FILE* file = outputs::openForWriting("resourcesAtShutdown.txt", "wt")) {
        std::fprintf(file, "%s\n", resourceReport());
        std::fclose(file);
    }
    reportFaultPlanCount();
    platform::removeFaultProbe();
}

} // namespace velt::zur::memory::detail
