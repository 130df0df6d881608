// Many threads allocate through every entry point, check alignment, usable size and
// contents, and hand half of their blocks to the next thread for release.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Thread i hands its blocks to thread (i + 1) % 16, so the hand-offs form a ring and thread 15
// feeds thread 0.
constexpr int kThreads = 16;
// Each thread makes 3000 blocks; the even rounds, about 1500 of them, go to the neighbour.
constexpr int kRounds = 3000;

// Over-aligned type: new Line[3] must give 64-byte alignment, which make checks.
struct alignas(64) Line {
    unsigned char bytes[64];
};

// One live block: p and size say which bytes to check, kind picks the release (0 free, 1 delete, 2
// delete[], 3 delete[] of Line), and fill is the byte every data byte must hold.
struct Block {
    void* p;
    std::size_t size;
    int kind;
    unsigned char fill;
};

// One mutex guards all sixteen hand-off lists; failures may be counted from any thread.
std::mutex handoff_lock;
std::vector<Block> handoff[kThreads];
std::atomic<int> failures{0};

void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "FAIL %s size %zu\n", what, size);
    failures.fetch_add(1);
}

// A byte that no longer equals the fill means another block overlapped this one. The release then
// matches the function that made the block.
void release(const Block& b) {
    const auto* bytes = static_cast<const unsigned char*>(b.p);
    for (std::size_t i = 0; i < b.size; ++i)
        if (bytes[i] != b.fill) {
            fail("contents", b.size);
            break;
        }
    switch (b.kind) {
    case 0:
        std::free(b.p);
        break;
    case 1:
        delete static_cast<unsigned char*>(b.p);
        break;
    case 2:
        delete[] static_cast<unsigned char*>(b.p);
        break;
    default:
        delete[] static_cast<Line*>(b.p);
        break;
    }
}

// Linear congruential step: bits 8 and up give a size of 0 to 699, and a low byte of 7 (1 value in
// 256) gives 150000 to 199999 instead. Bits 4 to 6 pick the entry point and the top byte is the
// fill.
Block make(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    std::size_t size = (seed >> 8) % 700;
    if ((seed & 0xFF) == 7)
        size = 150000 + (seed >> 12) % 50000; // now and then a large block
    std::size_t align = 16;
    Block b{nullptr, size, 0, static_cast<unsigned char>(seed >> 24)};
    switch ((seed >> 4) % 8) {
    case 0:
        b.p = std::malloc(size);
        break;
    case 1:
        b.p = std::calloc(1, size);
        for (std::size_t i = 0; i < size; ++i)
            if (static_cast<unsigned char*>(b.p)[i] != 0) {
                fail("calloc zero", size);
                break;
            }
        break;
    case 2:
        // The size grows by one, so it is never zero. A 100-byte draw becomes malloc(51) grown to
        // 101.
        b.size = size = size + 1;
        b.p = std::realloc(std::malloc(size / 2 + 1), size);
        break;
    case 3:
        // Bits 16 and 17 pick an alignment of 64, 128, 256 or 512.
        align = 64u << ((seed >> 16) % 4);
        if (posix_memalign(&b.p, align, size) != 0)
            b.p = nullptr;
        break;
    case 4:
        align = 4096;
        b.p = std::aligned_alloc(align, size);
        break;
    case 5:
        b.kind = 1;
        b.size = 1;
        b.p = new unsigned char;
        break;
    case 6:
        b.kind = 2;
        b.p = new unsigned char[size];
        break;
    default:
        b.kind = 3;
        align = 64;
        b.size = 3 * sizeof(Line);
        b.p = new Line[3];
        break;
    }
    // Any null, a 0-byte request included, counts as a failure; worker skips such a block.
    if (b.p == nullptr) {
        fail("null", size);
        return b;
    }
    if (reinterpret_cast<std::uintptr_t>(b.p) % align != 0)
        fail("alignment", size);
    // Only kind 0 blocks are asked: the allocator must report the requested size exactly, with a
    // 0-byte request reported as 1.
    if (b.kind == 0 && malloc_usable_size(b.p) != (b.size == 0 ? 1 : b.size))
        fail("usable size", size);
    // The fill goes in after the checks so that release can verify it later, on whichever thread
    // frees the block.
    std::memset(b.p, b.fill, b.size);
    return b;
}

void worker(int index) {
    // The prime multiplier gives each thread its own sequence.
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(index) * 7919u;
    std::vector<Block> mine;
    for (int round = 0; round < kRounds; ++round) {
        Block b = make(seed);
        if (b.p == nullptr)
            continue;
        if (round % 2 == 0) {
            std::lock_guard<std::mutex> lock(handoff_lock);
            handoff[(index + 1) % kThreads].push_back(b);
        } else {
            mine.push_back(b);
        }
        // Past 40 kept blocks, all of them are released at once.
        if (mine.size() > 40) {
            for (const Block& m : mine)
                release(m);
            mine.clear();
        }
        // Rounds 0, 64, 128 and so on drain this thread's list. The swap happens under the lock
        // and the releases outside it, so another thread's blocks are freed while the others go on
        // allocating.
        if (round % 64 == 0) {
            std::vector<Block> taken;
            {
                std::lock_guard<std::mutex> lock(handoff_lock);
                taken.swap(handoff[index]);
            }
            for (const Block& t : taken)
                release(t);
        }
    }
    // Blocks handed in after the last drain stay in handoff for main.
    for (const Block& m : mine)
        release(m);
}

// Live blocks whose bytes all hold the release fill (0xDD) are released by each function
// without a report: small, page-crossing and large ones, and the old block of a realloc.
void releaseFilledBlocks() {
    // From 1 byte up to a large block of 200000.
    for (std::size_t size : {1, 3, 4, 16, 64, 5000, 200000}) {
        void* p = std::malloc(size);
        std::memset(p, 0xDD, size);
        std::free(p);
        auto* one = new unsigned char;
        *one = 0xDD;
        delete one;
        auto* many = new unsigned char[size];
        std::memset(many, 0xDD, size);
        delete[] many;
        auto* grown = static_cast<unsigned char*>(std::malloc(size));
        std::memset(grown, 0xDD, size);
        // Growing by 100 bytes must keep the 0xDD contents, which the first and last byte check.
        grown = static_cast<unsigned char*>(std::realloc(grown, size + 100));
        if (grown == nullptr || grown[0] != 0xDD || grown[size - 1] != 0xDD)
            fail("realloc of a filled block", size);
        std::free(grown);
    }
}

} // namespace

int main() {
    // Runs alone, before any thread starts.
    releaseFilledBlocks();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i);
    for (std::thread& t : threads)
        t.join();
    // After every join, the leftovers need no lock.
    for (auto& list : handoff)
        for (const Block& b : list)
            release(b);
    if (failures.load() != 0)
        return 1;
    std::printf("threads ok\n");
    return 0;
}
