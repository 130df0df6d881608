// Every form of operator new and delete, exported: the plain, array, nothrow and aligned
// forms, and the sized deletes. Each allocation inlines the one call into qj_malloc
// (preload_internal.h), and each release the common case's test.
#include "preload/preload_internal.h"

#include <cstddef>
#include <new>

#define QJ_EXPORT_OPERATOR __attribute__((visibility("default")))

using namespace velt::zur::memory::preload;

namespace {

[[noreturn]] QJ_COLD void throwBadAlloc() { throw std::bad_alloc(); }

// Every form of operator new: a block of `family` aligned to `align`. A request that fails
// calls the new handler and is made again, until there is no handler: then std::bad_alloc,
// or null for the nothrow forms (Nothrow), whose handler's std::bad_alloc also gives null.
template <bool Nothrow>
QJ_ALWAYS_INLINE void* newBlock(std::size_t size, std::size_t align, Family family) {
    for (;;) {
        if (void* p = allocate(size, align, family))
            return p;
        std::new_handler handler = std::get_new_handler();
        if constexpr (Nothrow) {
            if (handler == nullptr)
                return nullptr;
            try {
                handler();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        } else {
            if (handler == nullptr)
                throwBadAlloc();
            handler();
        }
    }
}

QJ_ALWAYS_INLINE std::size_t alignmentOf(std::align_val_t align) {
    return alignmentFor(static_cast<std::size_t>(align));
}

} // namespace

QJ_EXPORT_OPERATOR void* operator new(std::size_t size) {
    return newBlock<false>(size, 16, kNewFamily);
}
QJ_EXPORT_OPERATOR void* operator new[](std::size_t size) {
    return newBlock<false>(size, 16, kNewArrayFamily);
}
QJ_EXPORT_OPERATOR void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return newBlock<true>(size, 16, kNewFamily);
}
QJ_EXPORT_OPERATOR void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return newBlock<true>(size, 16, kNewArrayFamily);
}
QJ_EXPORT_OPERATOR void* operator new(std::size_t size, std::align_val_t align) {
    return newBlock<false>(size, alignmentOf(align), kNewFamily);
}
QJ_EXPORT_OPERATOR void* operator new[](std::size_t size, std::align_val_t align) {
    return newBlock<false>(size, alignmentOf(align), kNewArrayFamily);
}
QJ_EXPORT_OPERATOR void* operator new(std::size_t size, std::align_val_t align,
                                      const std::nothrow_t&) noexcept {
    return newBlock<true>(size, alignmentOf(align), kNewFamily);
}
QJ_EXPORT_OPERATOR void* operator new[](std::size_t size, std::align_val_t align,
                                        const std::nothrow_t&) noexcept {
    return newBlock<true>(size, alignmentOf(align), kNewArrayFamily);
}

QJ_EXPORT_OPERATOR void operator delete(void* p) noexcept { release(p, kDelete); }
QJ_EXPORT_OPERATOR void operator delete[](void* p) noexcept { release(p, kDeleteArray); }
QJ_EXPORT_OPERATOR void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p, kDelete);
}
QJ_EXPORT_OPERATOR void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p, kDeleteArray);
}
QJ_EXPORT_OPERATOR void operator delete(void* p, std::size_t) noexcept { release(p, kDelete); }
QJ_EXPORT_OPERATOR void operator delete[](void* p, std::size_t) noexcept {
    release(p, kDeleteArray);
}
QJ_EXPORT_OPERATOR void operator delete(void* p, std::align_val_t) noexcept { release(p, kDelete); }
QJ_EXPORT_OPERATOR void operator delete[](void* p, std::align_val_t) noexcept {
    release(p, kDeleteArray);
}
QJ_EXPORT_OPERATOR void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p, kDelete);
}
QJ_EXPORT_OPERATOR void operator delete[](void* p, std::align_val_t,
                                          const std::nothrow_t&) noexcept {
    release(p, kDeleteArray);
}
QJ_EXPORT_OPERATOR void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p, kDelete);
}
QJ_EXPORT_OPERATOR void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p, kDeleteArray);
}
