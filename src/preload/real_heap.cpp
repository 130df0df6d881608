// The preloaded library's memory beside the guarded allocator: the C library's heap
// (platform/c_heap_posix.h); the bootstrap arena, which serves the requests made while that
// is being found; and outside blocks, the C library's blocks with the library's prefix in
// front.
#include "preload/preload_internal.h"

#include "platform/c_heap_posix.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velt::zur::memory::preload {

// --- The C library's heap ------------------------------------------------------------
// Found by the platform (platform/c_heap_posix.h); requests made while it is being looked
// up are served by the bootstrap arena.

namespace {
QJ_ALWAYS_INLINE bool ready() { return platform::cHeapReady(); }
const platform::CHeap& real = platform::c_heap;
} // namespace

bool realHeapReady() { return ready(); }

void realHeapRelease(void* p) {
    if (ready()) {
        LibraryScope scope;
        real.release(p);
    }
}

// --- Bootstrap arena ------------------------------------------------------------------

alignas(64) unsigned char bootstrap[kBootstrapBytes];

namespace {
std::atomic<std::size_t> bootstrap_used{0};
} // namespace

std::size_t bootstrapSize(const void* p) {
    std::uint64_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(p) - 8, sizeof size);
    return static_cast<std::size_t>(size);
}

// --- Outside blocks ------------------------------------------------------------------

namespace {

constexpr unsigned kAlignShift = 56;
constexpr std::uint64_t kOutsideSizeMask = (std::uint64_t{1} << kAlignShift) - 1;
constexpr std::size_t kLargestOutside = std::size_t{1} << 47;

std::atomic<std::uintptr_t> outside_low{UINTPTR_MAX};
std::atomic<std::uintptr_t> outside_high{0};

void store64(std::uintptr_t at, std::uint64_t value) {
    std::memcpy(reinterpret_cast<void*>(at), &value, sizeof value);
}

unsigned log2Of(std::size_t power) {
    unsigned shift = 0;
    while ((std::size_t{1} << shift) < power)
        ++shift;
    return shift;
}

void notePrefix(std::uintptr_t p, std::size_t size, std::size_t align) {
    store64(p - 16, kOutsideTag ^ p);
    store64(p - 8, static_cast<std::uint64_t>(size) |
                       (static_cast<std::uint64_t>(log2Of(align)) << kAlignShift));
}

void* bootstrapAllocate(std::size_t size, std::size_t align) {
    const auto base = reinterpret_cast<std::uintptr_t>(bootstrap);
    std::size_t used = bootstrap_used.load(std::memory_order_relaxed);
    std::uintptr_t p = 0;
    do {
        p = (base + used + 16 + align - 1) & ~std::uintptr_t{align - 1};
        if (size > kBootstrapBytes || p + size > base + kBootstrapBytes)
            return nullptr;
    } while (
        !bootstrap_used.compare_exchange_weak(used, p + size - base, std::memory_order_relaxed));
    store64(p - 8, size);
    return reinterpret_cast<void*>(p);
}

} // namespace

void* outsideAllocate(std::size_t size, std::size_t align) {
    if (size > kLargestOutside || align > kLargestOutside) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!ready())
        return bootstrapAllocate(size, align);
    LibraryScope scope;
    auto* raw = static_cast<unsigned char*>(
        align == 16 ? real.allocate(size + 16) : real.allocateAligned(align, size + align));
    if (raw == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const auto p = reinterpret_cast<std::uintptr_t>(raw) + align;
    notePrefix(p, size, align);
    std::uintptr_t low = outside_low.load(std::memory_order_relaxed);
    while (p < low && !outside_low.compare_exchange_weak(low, p, std::memory_order_relaxed)) {
    }
    std::uintptr_t high = outside_high.load(std::memory_order_relaxed);
    while (p > high && !outside_high.compare_exchange_weak(high, p, std::memory_order_relaxed)) {
    }
    return reinterpret_cast<void*>(p);
}

// Only pointers within the range of outside blocks ever handed out are read, and only the
// 16 bytes before them: for an outside block its prefix, for a guarded block (whose head
// and pad lie before it) its own bytes. The two halves of the tag share one 16-byte
// aligned span, so one probe covers both.
bool isOutside(const void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    if ((p & 15) != 0 || p < outside_low.load(std::memory_order_relaxed) ||
        p > outside_high.load(std::memory_order_relaxed))
        return false;
    std::uint32_t first = 0;
    return qjp::probeRead32(p - 16, first) && outsideTagAt(p);
}

std::size_t outsideSize(const void* p) {
    return static_cast<std::size_t>(load64(reinterpret_cast<std::uintptr_t>(p) - 8) &
                                    kOutsideSizeMask);
}

void outsideRelease(void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const unsigned shift = static_cast<unsigned>(load64(p - 8) >> kAlignShift);
    store64(p - 16, 0);
    LibraryScope scope;
    real.release(reinterpret_cast<void*>(p - (std::uintptr_t{1} << shift)));
}

} // namespace velt::zur::memory::preload
