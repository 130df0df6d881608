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
        qj::register_err_callback(&qjd::reportWithDetails);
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
