// The error callback of a launched program (library/library.h): the report's line, then
// the block's details for the launcher.
#include "Quorrick.h"
#include "alloc/alloc.h"
#include "frame/report.h"
#include "library/library.h"
#include "outputs/outputs.h"
#include "platform/platform.h"
#include "platform/thread_state.h"
#include "tracking/alloc_info_table.h"

#include <cstdint>
#include <cstdio>

namespace velt::zur::memory::detail {

namespace {
platform::ModuleInfo error_modules[128];
} // namespace

QJ_COLD void reportWithDetails(bool recoverable, const char* message) {
    // The report's line is written and flushed before any lookup of the block, so it reaches
    // standard error ahead of the details below.
    std::fprintf(stderr, "QJ7 Memory Error: %s\n", message);
    std::fflush(stderr);
    // The pointer comes from report_subject; when that is zero, the pointer the platform gives as
    // being released is tried; zero from both leaves the subject empty and no pointer line is
    // printed.
    std::uintptr_t p = report_subject.load(std::memory_order_relaxed);
    if (p == 0)
        p = reinterpret_cast<std::uintptr_t>(platform::releasingPointer());
    const BlockSubject subject = p != 0 ? describeBlock(p) : BlockSubject{};
    // Stays "unknown" unless describeBlock knew the block; a known 24-byte block prints "24".
    char size[32] = "unknown";
    if (subject.known)
        std::snprintf(size, sizeof size, "%u", subject.size);
    // A zero site word means no allocation site was recorded, so the error file gets no module
    // list or frames.
    const AllocInfo* site = subject.siteWord != 0 ? allocInfoRecord(subject.siteWord) : nullptr;
    // Without a run folder, at most one line follows the report, and only when a pointer was
    // found.
    if (!outputs::runFolderSet()) {
        if (p != 0)
            std::fprintf(stderr, "QJ7 in %s (pid %ld): pointer 0x%llx, requested size %s\n",
                         platform::programShortName(), platform::processId(),
                         static_cast<unsigned long long>(p), size);
    } else if (std::FILE* file = outputs::openForWriting("error.txt", "wt")) {
        std::fprintf(file, "QJ7 Memory Error: %s\nprogram %s pid %ld\n", message,
                     platform::programShortName(), platform::processId());
        if (p != 0)
            std::fprintf(file, "pointer 0x%llx size %s\n", static_cast<unsigned long long>(p),
                         size);
        // Each module's base and size are listed so that the raw frame addresses printed after
        // "allocated at", one per line for `depth` frames, can be matched to a module.
        if (site != nullptr && site->depth > 0) {
            const int modules = platform::enumerateModules(error_modules, 128);
            for (int i = 0; i < modules; ++i)
                std::fprintf(file, "module %s 0x%08llx 0x%08llx\n", error_modules[i].name,
                             static_cast<unsigned long long>(error_modules[i].base),
                             static_cast<unsigned long long>(error_modules[i].size));
            std::fprintf(file, "allocated at\n");
            for (std::int32_t i = 0; i < site->depth; ++i)
                std::fprintf(file, "0x%llx\n", static_cast<unsigned long long>(site->frames[i]));
        }
        std::fclose(file);
    }
    // A recoverable report returns to its caller; a fatal one ends the process only after
    // error.txt has been closed.
    if (!recoverable)
        platform::endAbnormally();
}

} // namespace velt::zur::memory::detail
