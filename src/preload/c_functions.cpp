// The C library's heap functions, exported: malloc, free, calloc, realloc and their
// relatives, and the C library's internal names for them. Each allocation inlines the one
// call into qj_malloc (preload_internal.h), and each release the common case's test.
#include "preload/preload_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Exported with C linkage and default visibility, so these definitions are visible outside the
// shared object under their plain C names.
#define QJ_EXPORT extern "C" __attribute__((visibility("default")))

using namespace velt::zur::memory::preload;

// Plain allocations ask for 16-byte alignment, the same value that calloc and realloc pass.
QJ_EXPORT void* malloc(std::size_t size) { return allocate(size, 16, kMallocFamily); }

QJ_EXPORT void free(void* p) { release(p, kFree); }

QJ_EXPORT void* calloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    // The product count * size is checked before anything is allocated, so a wrapped product fails
    // with ENOMEM instead of returning a small block.
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = allocate(bytes, 16, kMallocFamily);
    if (p != nullptr)
        std::memset(p, 0, bytes);
    return p;
}

QJ_EXPORT void* realloc(void* p, std::size_t size) {
    if (p == nullptr)
        return allocate(size, 16, kMallocFamily);
    std::size_t old = 0;
    bool live = false;
    // reallocOldBlock fills old and live for reallocMove; when it returns false, realloc returns
    // null without allocating.
    if (!reallocOldBlock(p, size, old, live))
        return nullptr;
    void* grown = allocate(size, 16, kMallocFamily);
    // Only the smaller of the two sizes is copied: growing 24 bytes to 40 copies 24, and shrinking
    // 40 to 24 also copies 24. A failed allocation skips the move and returns null.
    if (grown != nullptr)
        reallocMove(p, grown, old < size ? old : size, live);
    return grown;
}

QJ_EXPORT void* reallocarray(void* p, std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, bytes);
}

QJ_EXPORT void* memalign(std::size_t align, std::size_t size) {
    return allocate(size, alignmentFor(align), kMallocFamily);
}

QJ_EXPORT void* aligned_alloc(std::size_t align, std::size_t size) {
    return allocate(size, alignmentFor(align), kMallocFamily);
}

QJ_EXPORT int posix_memalign(void** out, std::size_t align, std::size_t size) {
    // An alignment below pointer size or not a power of two is refused; for 24, 24 & 23 = 16, so
    // EINVAL. Errors go out as the return value, hence errno is saved and restored around
    // allocate.
    if (align < sizeof(void*) || (align & (align - 1)) != 0)
        return EINVAL;
    const int saved = errno;
    void* p = allocate(size, alignmentFor(align), kMallocFamily);
    errno = saved;
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

QJ_EXPORT void* valloc(std::size_t size) {
    return allocate(size, static_cast<std::size_t>(getpagesize()), kMallocFamily);
}

QJ_EXPORT void* pvalloc(std::size_t size) {
    const auto page = static_cast<std::size_t>(getpagesize());
    // Rounds up to whole pages, with 0 giving one page; with 4096-byte pages, 5000 becomes 8192. A
    // size near the maximum wraps to a smaller value, which rounded < size catches.
    const std::size_t rounded = size == 0 ? page : (size + page - 1) & ~(page - 1);
    if (rounded < size) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate(rounded, page, kMallocFamily);
}

QJ_EXPORT std::size_t malloc_usable_size(void* p) { return usableSize(p); }

// The C library's internal names for the same functions (the declarations of the C
// library's headers carry attributes that the aliases need not repeat).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#endif
// Each alias binds the internal name to the same definition as the public one.
QJ_EXPORT void* __libc_malloc(std::size_t) __attribute__((alias("malloc")));
QJ_EXPORT void __libc_free(void*) __attribute__((alias("free")));
QJ_EXPORT void* __libc_calloc(std::size_t, std::size_t) __attribute__((alias("calloc")));
QJ_EXPORT void* __libc_realloc(void*, std::size_t) __attribute__((alias("realloc")));
QJ_EXPORT void* __libc_memalign(std::size_t, std::size_t) __attribute__((alias("memalign")));
QJ_EXPORT void* __libc_valloc(std::size_t) __attribute__((alias("valloc")));
QJ_EXPORT void* __libc_pvalloc(std::size_t) __attribute__((alias("pvalloc")));
