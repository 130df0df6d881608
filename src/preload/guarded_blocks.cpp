// Guarded blocks in the preloaded library: the family of the function that made each, what
// a pointer handed to a release function or to realloc is, and the release of each kind of
// pointer. Every word of a block is read through the block's own reader (alloc/block.h).
#include "preload/preload_internal.h"

#include "alloc/block.h"
#include "alloc/large_blocks.h"
#include "frame/report.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "platform/thread_state.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velt::zur::memory::preload {

std::atomic<bool> attached{false};

// Set at attach when the words the release reads in front of a guarded block (the size
// check word, the front word, the used tag and the header) all lie in the 16 bytes before
// its user pointer, as they do with the default layout: one probe of that span then covers
// them all, and the outside block's tag too. Every heap block then has a size check word
// (no page-guard blocks) and no pooled header.
std::atomic<bool> front_in_span{false};

void noteAttached() {
    attached.store(true, std::memory_order_release);
    const qjd::BlockLayout& l = qjd::layout;
    // Large blocks' user pointers lie at a page's start here: any other 16-byte aligned
    // pointer shares its page with the 16 bytes before it.
    front_in_span.store(l.usedTag != 0 && qjd::frontBytesRead(l) <= 16 && !l.pageGuards &&
                            !l.poolsServe && qjd::large_user_offset == 0,
                        std::memory_order_release);
}

namespace {

const char* const kFamilyNames[] = {"malloc()", "operator new", "operator new[]"};
const char* const kReleaserNames[] = {"free()", "realloc()", "operator delete",
                                      "operator delete[]"};

// Reads the words in front of a pointer the program passed in, which may point anywhere:
// the first read goes through the library's fault probe, so that unmapped memory gives
// false rather than a fault; a later word in the same smallest page is read directly.
class UnprovenReads {
public:
    QJ_ALWAYS_INLINE bool operator()(std::uintptr_t at, std::uint32_t& value) {
        if (probed_ != 0 && qjp::onProbedPage(probed_, at, at + 3)) {
            std::memcpy(&value, reinterpret_cast<const void*>(at), sizeof value);
            return true;
        }
        if (!qjp::probeRead32(at, value))
            return false;
        if (probed_ == 0)
            probed_ = at;
        return true;
    }

private:
    std::uintptr_t probed_ = 0;
};

// Reads the words in front of a pointer whose span the probe has read already.
QJ_ALWAYS_INLINE bool readDirect(std::uintptr_t at, std::uint32_t& value) {
    value = qjd::load32(reinterpret_cast<const void*>(at));
    return true;
}

// Requested size of a live guarded block, 0 when p is not one: getSizeOfAllocation's tests.
std::size_t guardedSize(void* p) {
    const std::uint32_t gross = qjd::liveBlockGross(reinterpret_cast<std::uintptr_t>(p));
    return gross != 0 ? guardedBlock(p).requestedSize(gross) : 0;
}

// The same answer on the release path, without the call: the tests getSizeOfAllocation
// makes of a block with a used tag (every user pointer here is 16-byte aligned).
QJ_ALWAYS_INLINE std::size_t liveSize(void* ptr) {
    if (__builtin_expect(qjd::layout.usedTag == 0, 0))
        return guardedSize(ptr);
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const qjd::UserBlock b = guardedBlock(ptr);
    if ((p & 15) != 0 || !b.inRange())
        return 0;
    if (__builtin_expect(qjd::atLargeOffset(p), 0) && qjd::largeBlockReleased(p))
        return 0;
    const std::uint32_t gross = b.liveGross(UnprovenReads{});
    return gross != 0 ? b.requestedSize(gross) : 0;
}

// liveSize for a 16-byte aligned p, away from the large blocks' offset, whose 16 bytes in
// front the probe has just read, when front_in_span: every word is read directly.
QJ_ALWAYS_INLINE std::size_t liveSizeInSpan(std::uintptr_t p) {
    const qjd::UserBlock b{qjd::layout, p};
    if (!b.inRange())
        return 0;
    const std::uint32_t gross = b.liveGross(readDirect);
    return gross != 0 ? b.requestedSize(gross) : 0;
}

// qj_free takes a block whose first bytes hold the release fill for one released before.
// A program's data may hold those bytes too: a block known to be live (its used tag says
// so, or its header where there is no used tag) has them cleared before its release,
// which fills them anyway.
QJ_ALWAYS_INLINE void keepFromLookingReleased(void* p, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(p);
    if (bytes[0] == qjd::kFreeFill)
        std::memset(bytes, 0, size < 4 ? size : 4);
}

QJ_COLD void releaseUnguarded(void* p) {
    // Before attaching nothing guarded exists: a pointer that is not an outside block
    // belongs to the C library. While the allocator is off every block is an outside
    // one. After a failure or detach qj_free leaves guarded blocks alone.
    if (!attached.load(std::memory_order_relaxed) || !qjd::settings.use_memoryDll) {
        realHeapRelease(p);
        return;
    }
    if (qjp::inLibrary())
        return;
    LibraryScope scope;
    qj::qj_free(p);
}

// What a pointer given to a release function is: a bootstrap block, an outside block, a
// live guarded block (with its requested size), another pointer for qj_free's own tests,
// or any pointer while no guarded blocks are being handed out.
enum class Kind { kBootstrap, kOutside, kLive, kOther, kUnguarded };
struct Found {
    Kind kind;
    std::size_t size;
};

QJ_NOINLINE Found classifyAnyLayout(void* p) {
    if (inBootstrap(p))
        return {Kind::kBootstrap, 0};
    if (isOutside(p))
        return {Kind::kOutside, 0};
    if (!guarding())
        return {Kind::kUnguarded, 0};
    const std::size_t size = liveSize(p);
    return {size != 0 ? Kind::kLive : Kind::kOther, size};
}

// The same answer as classifyAnyLayout, with one probe in the common case.
QJ_ALWAYS_INLINE Found classify(void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    if (__builtin_expect(!oneProbeCase(ptr), 0))
        return classifyAnyLayout(ptr);
    std::uint32_t first = 0;
    if (__builtin_expect(!qjp::probeRead32(p - 16, first), 0))
        return {Kind::kOther, 0};
    if (__builtin_expect(outsideTagAt(p), 0))
        return {Kind::kOutside, 0};
    const std::size_t size = liveSizeInSpan(p);
    return {size != 0 ? Kind::kLive : Kind::kOther, size};
}

// The size a block's header claims, for blocks met after the guards went off (failure or
// detach), when the release checks no longer run.
std::size_t headerClaimedSize(void* p) {
    const qjd::UserBlock b = guardedBlock(p);
    const std::uint32_t gross =
        qjd::headerSize(qjd::load32(reinterpret_cast<const void*>(b.headerAt())));
    return gross > qjd::layout.overhead ? b.requestedSize(gross) : 0;
}

// The pointer the program passed to the release in progress on this thread, for the
// report's details: platform::releasingPointer().

QJ_COLD void reportMismatch(void* p, Releaser releaser, Family family) {
    qjp::releasingPointer() = p;
    qjd::reportFatal("memory.dll: %s called for memory allocated with %s 0x%lx",
                     kReleaserNames[releaser],
                     family <= kNewArrayFamily ? kFamilyNames[family] : "?",
                     static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
}

// A released block: its used tag says so and its first word holds the release fill.
QJ_COLD bool looksReleased(void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    std::uint32_t tag = 0, first = 0;
    return qjd::layout.usedTag != 0 && (p & 3) == 0 &&
           qjp::probeRead32(guardedBlock(ptr).usedTagAt(), tag) && tag == qjd::kUsedTagReleased &&
           qjp::probeRead32(p, first) && first == qjd::kFreeFillWord;
}

} // namespace

void releaseClassified(void* p, Releaser releaser) {
    const Found found = classify(p);
    switch (found.kind) {
    case Kind::kBootstrap:
        return;
    case Kind::kOutside:
        outsideRelease(p);
        return;
    case Kind::kUnguarded:
        releaseUnguarded(p);
        return;
    case Kind::kLive: {
        // A live block of another family is reported and left as it is; every other
        // pointer meets qj_free's own tests.
        const Family family = familyOf(p);
        if (__builtin_expect(family != kReleaserFamily[releaser], 0)) {
            reportMismatch(p, releaser, family);
            return;
        }
        keepFromLookingReleased(p, found.size);
        releaseGuarded(p);
        return;
    }
    case Kind::kOther:
        releaseGuarded(p);
        return;
    }
}

bool reallocOldBlock(void* p, std::size_t size, std::size_t& old, bool& live) {
    if (size == 0) {
        release(p, kRealloc);
        return false;
    }
    const Found found = classify(p);
    live = found.kind == Kind::kLive;
    switch (found.kind) {
    case Kind::kBootstrap:
        old = bootstrapSize(p);
        return true;
    case Kind::kOutside:
        old = outsideSize(p);
        return true;
    case Kind::kLive: {
        const Family family = familyOf(p);
        if (family != kMallocFamily) {
            reportMismatch(p, kRealloc, family);
            return false;
        }
        old = found.size;
        return true;
    }
    case Kind::kOther:
        if (looksReleased(p)) {
            qjp::releasingPointer() = p;
            qjd::reportFatal("memory.dll: realloc() called for memory already released 0x%lx",
                             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
            return false;
        }
        releaseGuarded(p);
        return false;
    case Kind::kUnguarded:
        if (!attached.load(std::memory_order_relaxed) || !qjd::settings.use_memoryDll)
            return false;
        old = headerClaimedSize(p);
        return true;
    }
    return false;
}

// A live old block was tested already: it is released without a second test.
void reallocMove(void* p, void* grown, std::size_t bytes, bool live) {
    std::memcpy(grown, p, bytes);
    if (live) {
        keepFromLookingReleased(p, bytes);
        releaseGuarded(p);
    } else {
        release(p, kRealloc);
    }
}

std::size_t usableSize(void* p) {
    if (p == nullptr)
        return 0;
    if (inBootstrap(p))
        return bootstrapSize(p);
    if (isOutside(p))
        return outsideSize(p);
    if (!attached.load(std::memory_order_relaxed))
        return 0;
    if (guarding())
        return guardedSize(p);
    return headerClaimedSize(p);
}

} // namespace velt::zur::memory::preload
