// The preloaded library's life in a process: it attaches once every static object of the
// library's code is constructed and detaches first at exit, keeps the library's locks
// across a fork, and reports errors with what it knows of the block.
#include "preload/preload_internal.h"

#include "Quorrick.h"
#include "alloc/aligned.h"
#include "alloc/alloc.h"
#include "frame/frame.h"
#include "frame/locks.h"
#include "frame/report.h"
#include "library/library.h"
#include "outputs/outputs.h"
#include "platform/platform.h"
#include "platform/thread_state.h"
#include "quarantine/quarantine.h"
#include "stats/counters.h"
#include "tracking/alloc_info_table.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace qjo = velt::zur::memory::outputs;

namespace velt::zur::memory::preload {
namespace {

// --- Fork ------------------------------------------------------------------------------

bool forked_from_main = false;

void beforeFork() {
    qjp::inLibrary() = true;
    forked_from_main = qjd::callingThreadId() == qjd::main_thread_id;
    qjd::globalLock().enter();
    qjd::callStackLock().enter();
    qjd::histogramLock().enter();
    qjd::statisticsHoldForFork();
    qjd::quarantineHoldForFork();
}

void afterForkInParent() {
    qjd::quarantineReleaseAfterFork();
    qjd::statisticsReleaseAfterFork();
    qjd::histogramLock().leave();
    qjd::callStackLock().leave();
    qjd::globalLock().leave();
    qjp::inLibrary() = false;
}

void afterForkInChild() {
    // The child's only thread has an id of its own.
    velt::zur::memory::platform::forgetThreadIdAfterFork();
    qjd::quarantineReleaseAfterFork();
    qjd::statisticsReleaseAfterForkInChild();
    qjd::histogramLock().leave();
    qjd::callStackLock().leave();
    qjd::globalLock().leave();
    if (forked_from_main)
        qjd::main_thread_id = qjd::callingThreadId();
    qjp::inLibrary() = false;
}

// --- Error reports ---------------------------------------------------------------------

// The error callback of the preloaded library: the report's line on standard error as
// always, then what the library knows of the block: the program and process, the pointer
// the program passed, its requested size and allocation site. Under the launcher (a run
// folder is set) the details go to error.txt in the process's folder, from which the
// launcher prints them symbolized after the program ends; otherwise one line follows the
// report on standard error.
qjp::ModuleInfo error_modules[128];

QJ_COLD void reportWithDetails(bool recoverable, const char* message) {
    std::fprintf(stderr, "QJ7 Memory Error: %s\n", message);
    std::fflush(stderr);
    std::uintptr_t p = qjd::report_subject.load(std::memory_order_relaxed);
    if (p == 0)
        p = reinterpret_cast<std::uintptr_t>(qjp::releasingPointer());
    const qjd::BlockSubject subject = p != 0 ? qjd::describeBlock(p) : qjd::BlockSubject{};
    char size[32] = "unknown";
    if (subject.known)
        std::snprintf(size, sizeof size, "%u", subject.size);
    const qjd::AllocInfo* site =
        subject.siteWord != 0 ? qjd::allocInfoRecord(subject.siteWord) : nullptr;
    if (!qjo::runFolderSet()) {
        if (p != 0)
            std::fprintf(stderr, "QJ7 in %s (pid %ld): pointer 0x%lx, requested size %s\n",
                         program_invocation_short_name, static_cast<long>(getpid()),
                         static_cast<unsigned long>(p), size);
    } else if (std::FILE* file = qjo::openForWriting("error.txt", "wt")) {
        std::fprintf(file, "QJ7 Memory Error: %s\nprogram %s pid %ld\n", message,
                     program_invocation_short_name, static_cast<long>(getpid()));
        if (p != 0)
            std::fprintf(file, "pointer 0x%lx size %s\n", static_cast<unsigned long>(p), size);
        if (site != nullptr && site->depth > 0) {
            const int modules = qjp::enumerateModules(error_modules, 128);
            for (int i = 0; i < modules; ++i)
                std::fprintf(file, "module %s 0x%08lx 0x%08lx\n", error_modules[i].name,
                             static_cast<unsigned long>(error_modules[i].base),
                             static_cast<unsigned long>(error_modules[i].size));
            std::fprintf(file, "allocated at\n");
            for (std::int32_t i = 0; i < site->depth; ++i)
                std::fprintf(file, "0x%lx\n", static_cast<unsigned long>(site->frames[i]));
        }
        std::fclose(file);
    }
    if (!recoverable)
        std::abort();
}

// --- Load and unload -------------------------------------------------------------------

// Constructed after every static object of the library's code (whose constructors
// allocate outside): attaches with aligned blocks, and detaches first at exit.
struct PreloadEntry {
    PreloadEntry() {
        realHeapReady();
        LibraryScope scope;
        qjd::aligned_blocks = true;
        qjd::launcher_texts = true;
        qjo::setRunFolder(std::getenv("QUORRICK_RUN_DIR"));
        qj::register_err_callback(&reportWithDetails);
        qjd::startLibrary();
        pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
        noteAttached();
    }
    ~PreloadEntry() {
        LibraryScope scope;
        qjd::stopLibrary();
    }
};
PreloadEntry preload_entry __attribute__((init_priority(65535)));

} // namespace
} // namespace velt::zur::memory::preload
