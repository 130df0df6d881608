// The preloaded library: an unmodified program's malloc, free and their relatives, and
// every form of operator new and delete, served by the guarded allocator (memory name 0).
//
// Three kinds of pointer reach the release functions:
//  - guarded blocks, placed by the aligned heap path (alloc/aligned.h): the user pointer is
//    aligned to 16 bytes or to the requested alignment, and the front word before the
//    block keeps the family of the function that made it (malloc, new or new[]), so that
//    a release by a function of another family is reported;
//  - outside blocks, taken straight from the C library's heap with a 16-byte prefix in
//    front (a tag bound to the pointer, the size and the alignment): the requests that
//    arrive before the library has attached, after it has detached, while the allocator
//    is off or has failed, from the library's own code (the C library allocates for the
//    library's stdio, thread-exit lists and stack lookups), and requests too large for a
//    block's size field. Whoever releases one later, it goes back to the C library;
//  - bootstrap blocks, from a small static arena, for requests made while the C
//    library's own functions are being looked up. They are never given back.
// The C library's internal entry points (__libc_malloc and its relatives) are served
// here too, so every block the program can release came from this library.
//
// Its files, and what this header shares of each:
//   real_heap.cpp       the C library's heap, the bootstrap arena and outside blocks
//   guarded_blocks.cpp  guarded blocks' families, what a pointer given to a release
//                       function or to realloc is, and the release of each kind
//   load_and_fork.cpp   attach and detach, the fork handlers, the error callback
//   c_functions.cpp     malloc, free, calloc, realloc and their relatives
//   cpp_operators.cpp   every form of operator new and delete
// The allocation and the release's common case are inlined into every exported function
// (below): the call stack qj_malloc sees is the same for all of them.
#ifndef QJ_PRELOAD_PRELOAD_INTERNAL_H
#define QJ_PRELOAD_PRELOAD_INTERNAL_H

#include "Quorrick.h"
#include "alloc/aligned.h"
#include "alloc/block.h"
#include "alloc/large_blocks.h"
#include "frame/report.h"
#include "platform/hints.h"
#include "platform/platform.h"
#include "platform/thread_state.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qj = velt::zur::memory;
namespace qjd = velt::zur::memory::detail;
namespace qjp = velt::zur::memory::platform;

namespace velt::zur::memory::preload {

// --- The C library's heap, the bootstrap arena and outside blocks (real_heap.cpp) ---------

// Scope in which the calling thread's requests are the library's own.
struct LibraryScope {
    bool outer;
    LibraryScope() : outer(qjp::inLibrary()) { qjp::inLibrary() = true; }
    ~LibraryScope() { qjp::inLibrary() = outer; }
};

// Whether the C library's heap functions are found; the first call looks them up.
bool realHeapReady();
// Gives a block back to the C library's heap (nothing while its functions are not found).
void realHeapRelease(void* p);

constexpr std::size_t kBootstrapBytes = 64 * 1024;
extern QJ_HIDDEN unsigned char bootstrap[kBootstrapBytes];

QJ_ALWAYS_INLINE bool inBootstrap(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(bootstrap) <
           kBootstrapBytes;
}
std::size_t bootstrapSize(const void* p);

// An outside block's tag, bound to its pointer, in the first 8 of the 16 bytes in front.
constexpr std::uint64_t kOutsideTag = 0x51A7C0DEB10CCAFEull;

inline std::uint64_t load64(std::uintptr_t at) {
    std::uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(at), sizeof value);
    return value;
}
// Whether the 16 bytes in front of p, which the probe has read, hold an outside block's tag.
QJ_ALWAYS_INLINE bool outsideTagAt(std::uintptr_t p) { return load64(p - 16) == (kOutsideTag ^ p); }

// A request served by the C library's heap, with the prefix in front; `align` is a power
// of two of at least 16.
QJ_COLD void* outsideAllocate(std::size_t size, std::size_t align);
bool isOutside(const void* ptr);
std::size_t outsideSize(const void* p);
QJ_COLD void outsideRelease(void* ptr);

// --- Guarded blocks (guarded_blocks.cpp) ---------------------------------------------------

enum Family : std::uint32_t { kMallocFamily = 0, kNewFamily = 1, kNewArrayFamily = 2 };
enum Releaser { kFree, kRealloc, kDelete, kDeleteArray };
constexpr Family kReleaserFamily[] = {kMallocFamily, kMallocFamily, kNewFamily, kNewArrayFamily};

// Requests whose gross size could not fit a header are served outside.
constexpr std::size_t kLargestGuarded = (std::size_t{1} << 30) - 4096 - 1;

extern QJ_HIDDEN std::atomic<bool> attached;
// Set at attach when one probe of the 16 bytes in front of a user pointer covers every
// word the release reads there (guarded_blocks.cpp).
extern QJ_HIDDEN std::atomic<bool> front_in_span;
// Sets both once the library has attached.
void noteAttached();

// Whether guarded blocks are being handed out now: attached, not the library's own request,
// and none of use_memoryDll 0, a fatal report or the detach (the one byte that mirrors them).
QJ_ALWAYS_INLINE bool guarding() {
    return attached.load(std::memory_order_relaxed) && !qjp::inLibrary() &&
           (qjd::entry_state.load(std::memory_order_relaxed) & qjd::kOffMask) == 0;
}

QJ_ALWAYS_INLINE qjd::UserBlock guardedBlock(const void* p) {
    return qjd::UserBlock{qjd::layout, reinterpret_cast<std::uintptr_t>(p)};
}

// The family of the function that made the guarded block at p, in its front word's host
// bits (alloc/aligned.h).
QJ_ALWAYS_INLINE void setFamily(void* p, Family family) { qjd::setHostBits(p, family); }

QJ_ALWAYS_INLINE Family familyOf(void* p) { return static_cast<Family>(qjd::hostBits(p)); }

// The alignment a request for `align` is given: a power of two of at least 16.
inline std::size_t alignmentFor(std::size_t align) {
    if (align <= 16)
        return 16;
    std::size_t power = 32;
    while (power < align && power != 0)
        power <<= 1;
    return power;
}

// The one call into qj_malloc: inlined into every allocation function, so that the call
// stack seen by qj_malloc is the same for all of them (the program's call site, then the
// function it called).
QJ_ALWAYS_INLINE void* allocate(std::size_t size, std::size_t align, Family family) {
    if (__builtin_expect(!guarding() || size > kLargestGuarded || align > qjd::kMaxAlignment, 0))
        return outsideAllocate(size, alignmentFor(align));
    qjp::inLibrary() = true;
    // Blocks are aligned to 16 bytes when no alignment is requested.
    if (align != 16)
        qjp::requestedAlignment() = static_cast<std::uint32_t>(align);
    void* p = qj::qj_malloc(static_cast<std::uint32_t>(size), 0);
    if (align != 16)
        qjp::requestedAlignment() = 0;
    qjp::inLibrary() = false;
    if (__builtin_expect(p != nullptr, 1))
        setFamily(p, family);
    else
        errno = ENOMEM;
    return p;
}

// Whether the common case's single probe applies to p: guarded blocks are being handed out
// (front_in_span is set only once attached: guarding() without that test), and the 16
// bytes in front of p hold both an outside block's tag and every word the live test
// reads, on p's own page. Never at the large blocks' offset, where another thread may
// unmap the block between two reads, and only the probe survives that.
QJ_ALWAYS_INLINE bool oneProbeCase(void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    return front_in_span.load(std::memory_order_acquire) && (p & 15) == 0 &&
           !qjd::atLargeOffset(p) && !inBootstrap(ptr) && !qjp::inLibrary() &&
           (qjd::entry_state.load(std::memory_order_relaxed) & qjd::kOffMask) == 0;
}

// The release of a live block of the right family, or of any other pointer that qj_free
// tests and reports.
QJ_ALWAYS_INLINE void releaseGuarded(void* p) {
    qjp::inLibrary() = true;
    qjp::releasingPointer() = p;
    qj::qj_free(p);
    qjp::inLibrary() = false;
}

QJ_NOINLINE void releaseClassified(void* p, Releaser releaser);

// A release: the common case needs no live test. A block whose front word names the
// releaser's family is no mismatch whatever it is, and qj_free makes every other test;
// only one whose first byte holds the release fill must be known live first (see
// keepFromLookingReleased). Every other pointer is classified.
QJ_ALWAYS_INLINE void release(void* p, Releaser releaser) {
    if (p == nullptr)
        return;
    if (__builtin_expect(oneProbeCase(p), 1)) {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        std::uint32_t first = 0;
        if (__builtin_expect(qjp::probeRead32(at - 16, first), 1)) {
            if (__builtin_expect(outsideTagAt(at), 0)) {
                outsideRelease(p);
                return;
            }
            // p and the 16 bytes before it share a page (p is 16-byte aligned and not at
            // a page's start, which is the large blocks' offset).
            if (__builtin_expect(familyOf(p) == kReleaserFamily[releaser] &&
                                     *static_cast<const unsigned char*>(p) != qjd::kFreeFill,
                                 1)) {
                releaseGuarded(p);
                return;
            }
        }
    }
    releaseClassified(p, releaser);
}

// realloc's work before and after the new block, out of line, so that realloc(NULL, n),
// which some programs use for every allocation, costs what malloc does. The new block is
// allocated in realloc itself, like every block, for the call stack qj_malloc sees.
// reallocOldBlock tests the old block as a release does: its size, or false when realloc
// is done; reallocMove copies the kept bytes and releases the old block.
QJ_NOINLINE bool reallocOldBlock(void* p, std::size_t size, std::size_t& old, bool& live);
QJ_NOINLINE void reallocMove(void* p, void* grown, std::size_t bytes, bool live);

// malloc_usable_size's answer for any pointer.
std::size_t usableSize(void* p);

} // namespace velt::zur::memory::preload

#endif // QJ_PRELOAD_PRELOAD_INTERNAL_H
