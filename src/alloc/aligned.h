// Aligned guarded blocks, for a host that needs the runtime heap's alignment (the
// preloaded library serving an unmodified program's malloc and operator new).
//
// When aligned_blocks is on (set before attaching, for the whole run), every heap block is
// placed so that its user pointer is aligned to the calling thread's requested_alignment
// (at least 16 bytes); the block layout from the used tag to the end tag is unchanged, so
// the tail guard still starts at the first byte past the requested size. The distance
// from the runtime block's start to the block is kept in the front word, the four bytes
// before the block, read only while the block is live; its top four bits belong to the
// host (the preloaded library and the launched DLL keep the allocating function's family
// there). Large
// blocks put their user pointer at the start of a page, with the front word before it.
#ifndef QJ_ALLOC_ALIGNED_H
#define QJ_ALLOC_ALIGNED_H

#include "alloc/block.h"
#include "frame/runtime_heap.h"
#include "platform/thread_state.h"

#include <cstdint>

namespace velt::zur::memory::detail {

constexpr std::uint32_t kMinAlignment = 16;
constexpr std::uint32_t kFrontOffsetMask = 0x0FFFFFFF;
constexpr unsigned kFrontHostShift = 28;
// Largest alignment a heap block can be given (the front word's offset field).
constexpr std::uint32_t kMaxAlignment = 1u << 26;

extern bool aligned_blocks;

// The alignment of the calling thread's next block: the requested one
// (platform::requestedAlignment), at least 16.
inline std::uint32_t blockAlignment() {
    const std::uint32_t align = platform::requestedAlignment();
    return align < kMinAlignment ? kMinAlignment : align;
}

unsigned char* alignedHeapBlock(std::uint32_t gross);

// Where the word before the block lives.
inline unsigned char* frontWordAt(unsigned char* block) { return block - 4; }

// The host bits of the front word of the aligned block whose user pointer is `user`, read
// and set while the block is live.
inline unsigned char* frontWordOfUser(const void* user) {
    return frontWordAt(reinterpret_cast<unsigned char*>(
        UserBlock{layout, reinterpret_cast<std::uintptr_t>(user)}.start()));
}
inline std::uint32_t hostBits(const void* user) {
    return load32(frontWordOfUser(user)) >> kFrontHostShift;
}
inline void setHostBits(void* user, std::uint32_t bits) {
    unsigned char* at = frontWordOfUser(user);
    store32(at, (load32(at) & kFrontOffsetMask) | (bits << kFrontHostShift));
}

// The runtime block that holds a heap block of `gross` bytes, null when the heap refuses.
inline unsigned char* heapBlockAllocate(std::uint32_t gross) {
    if (__builtin_expect(aligned_blocks, 0))
        return alignedHeapBlock(gross);
    const std::uint32_t pad = heapPad(gross);
    auto* raw = static_cast<unsigned char*>(heapAllocate(std::size_t{gross} + pad));
    return raw != nullptr ? raw + pad : nullptr;
}

// The runtime block's start, for the release of a heap block.
inline void* heapBlockStart(unsigned char* block, std::uint32_t gross) {
    if (__builtin_expect(aligned_blocks, 0))
        return block - (load32(frontWordAt(block)) & kFrontOffsetMask);
    return block - heapPad(gross);
}

} // namespace velt::zur::memory::detail

#endif // QJ_ALLOC_ALIGNED_H
