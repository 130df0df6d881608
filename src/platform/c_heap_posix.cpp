// The C library's own heap functions (platform/c_heap_posix.h).
#include "platform/c_heap_posix.h"

#include <dlfcn.h>

namespace velt::zur::memory::platform {

CHeap c_heap{};
std::atomic<int> c_heap_state{kCHeapUnknown};

void lookUpCHeap() {
    int expected = kCHeapUnknown;
    if (!c_heap_state.compare_exchange_strong(expected, kCHeapLookingUp))
        return;
    // dlsym may allocate; those requests find the state at kCHeapLookingUp.
    CHeap found{};
    found.allocate = reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_NEXT, "malloc"));
    found.release = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
    found.allocateAligned =
        reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(RTLD_NEXT, "memalign"));
    c_heap = found;
    c_heap_state.store(kCHeapReady, std::memory_order_release);
}

} // namespace velt::zur::memory::platform
