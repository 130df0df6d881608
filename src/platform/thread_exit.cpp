// The call made when a thread ends (platform/thread_state.h), the same on every system.
#include "platform/thread_state.h"

#include <atomic>

namespace velt::zur::memory::platform {

namespace {
// The call made when a thread ends: one for every thread, set before any thread asks.
std::atomic<void (*)()> thread_exit_call{nullptr};

// Destroyed when its thread ends, after the thread's own code has returned. It holds no
// data: where the compiler emulates thread-local storage (mingw-w64), the storage of the
// thread's variables may already be released when its destructors run.
struct ThreadExitCall {
    ~ThreadExitCall() {
        if (void (*call)() = thread_exit_call.load(std::memory_order_acquire))
            call();
    }
};
} // namespace

void callAtThreadExit(void (*call)()) {
    thread_exit_call.store(call, std::memory_order_release);
    static thread_local ThreadExitCall at_exit;
    (void)&at_exit;
}

} // namespace velt::zur::memory::platform
