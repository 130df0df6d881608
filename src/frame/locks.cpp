// The library's locks and its attach state: the spin lock's waiting, and the three system
// locks with the order in which they are constructed (before anything else of the library
// runs) and destroyed (after the detach handler).
#include "frame/locks.h"

#include "frame/frame.h"
#include "platform/hints.h"
#include "platform/platform.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velt::zur::memory::detail {

platform::ThreadId main_thread_id = 0;
std::atomic<bool> detached{false};

// Construction order: call-stack lock, global lock, histogram lock (the memory names and
// the trace stack are constant-initialised and exist before any of them). Destruction
// runs in reverse, after the detach handler. These are the library's only dynamic
// initialisers.
CritSecLock call_stack_lock QJ_INIT_ORDER(1001);
CritSecLock global_lock QJ_INIT_ORDER(1002);
CritSecLock histogram_lock QJ_INIT_ORDER(1004);

CritSecLock& callStackLock() { return call_stack_lock; }
CritSecLock& globalLock() { return global_lock; }
CritSecLock& histogramLock() { return histogram_lock; }

namespace {

inline void cpuPause() {
#if defined(__i386__) || defined(__x86_64__)
    _mm_pause();
#endif
}

// Pauses before each yield: a holder runs a few instructions only, so a short spin
// usually suffices; the yield lets a preempted holder finish.
constexpr int kPausesPerYield = 64;

} // namespace

void SpinLock::lockSlow() noexcept {
    for (;;) {
        int pauses = 0;
        while (flag_.load(std::memory_order_relaxed)) {
            if (++pauses < kPausesPerYield) {
                cpuPause();
            } else {
                platform::relax();
                pauses = 0;
            }
        }
        if (!flag_.exchange(true, std::memory_order_acquire))
            return;
    }
}

bool SpinLock::lockBounded(std::uint32_t rounds) noexcept {
    for (std::uint32_t round = 0; round <= rounds; ++round) {
        for (int i = 0; i < kPausesPerYield; ++i) {
            if (!flag_.load(std::memory_order_relaxed) &&
                !flag_.exchange(true, std::memory_order_acquire))
                return true;
            cpuPause();
        }
        platform::relax();
    }
    return false;
}

} // namespace velt::zur::memory::detail
