// The C library's own heap functions, found past any library placed in front of them (the
// preloaded library replaces the program's malloc and free): for the library's own
// requests where it serves the program's heap. POSIX systems with a dynamic linker.
#ifndef QJ_PLATFORM_C_HEAP_POSIX_H
#define QJ_PLATFORM_C_HEAP_POSIX_H

#include "platform/hints.h"

#include <atomic>
#include <cstddef>

namespace velt::zur::memory::platform {

struct CHeap {
    void* (*allocate)(std::size_t);
    void (*release)(void*);
    void* (*allocateAligned)(std::size_t alignment, std::size_t bytes);
};
// Valid once c_heap_state is kCHeapReady.
extern QJ_HIDDEN CHeap c_heap;
// Not looked up yet, being looked up (by one thread, whose lookup may itself allocate: the
// caller serves those requests elsewhere), ready.
enum : int { kCHeapUnknown, kCHeapLookingUp, kCHeapReady };
extern QJ_HIDDEN std::atomic<int> c_heap_state;

// Looks the functions up, once (c_heap_posix.cpp).
QJ_COLD void lookUpCHeap();

// Whether the functions are found; the first call looks them up.
QJ_ALWAYS_INLINE bool cHeapReady() {
    if (QJ_LIKELY(c_heap_state.load(std::memory_order_acquire) == kCHeapReady))
        return true;
    lookUpCHeap();
    return c_heap_state.load(std::memory_order_acquire) == kCHeapReady;
}

} // namespace velt::zur::memory::platform

#endif // QJ_PLATFORM_C_HEAP_POSIX_H
