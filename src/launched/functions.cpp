// The launched DLL's heap functions: for each runtime one set, which serves the program's
// requests with guarded blocks and gives every other pointer back to the runtime whose
// heap holds it (launched.h). A request the guarded allocator cannot serve (the allocator
// off or failed, a size beyond a block's reach) goes to the runtime's own function, which
// answers as it always does (errno, the new handler, std::bad_alloc).
#include "launched/launched.h"

#include "Quorrick.h"
#include "alloc/aligned.h"
#include "alloc/block.h"
#include "frame/report.h"
#include "platform/hints.h"
#include "platform/platform.h"
#include "platform/thread_state.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qjd = velt::zur::memory::detail;
namespace qjp = velt::zur::memory::platform;

namespace velt::zur::memory::launched {

namespace {

// The family of the function that made a guarded block, kept in its front word's host
// bits (alloc/aligned.h), and the release functions that may release each.
enum Family : std::uint32_t { kMallocFamily, kNewFamily, kNewArrayFamily, kAlignedFamily };
enum Releaser { kByFree, kByRealloc, kByDelete, kByDeleteArray, kByAlignedFree, kByAlignedRealloc };
constexpr Family kReleaserFamily[] = {kMallocFamily,   kMallocFamily,  kNewFamily,
                                      kNewArrayFamily, kAlignedFamily, kAlignedFamily};
const char* const kFamilyNames[] = {"malloc()", "operator new", "operator new[]",
                                    "_aligned_malloc()"};
const char* const kReleaserNames[] = {"free()",          "realloc()",
                                      "operator delete", "operator delete[]",
                                      "_aligned_free()", "_aligned_realloc()"};

// Requests whose gross size could not fit a header are the runtime's.
constexpr std::size_t kLargestGuarded = (std::size_t{1} << 30) - 4096 - 1;

// Whether guarded blocks are handed out and released: the library runs, and none of
// use_memoryDll 0, a fatal report or the detach.
QJ_ALWAYS_INLINE bool guardsOn() {
    return (qjd::entry_state.load(std::memory_order_relaxed) & qjd::kOffMask) == 0;
}

// The alignment a request for `align` is given: a power of two of at least 16.
std::size_t alignmentFor(std::size_t align) {
    std::size_t power = 16;
    while (power < align && power != 0)
        power <<= 1;
    return power;
}

// The one call into qj_malloc, inlined into every allocation function so that the call
// stack qj_malloc sees is the same for all of them (the program's call site, then the
// function it called). Null when the runtime is to serve the request.
QJ_ALWAYS_INLINE void* guarded(std::size_t size, std::size_t align, Family family) {
    if (__builtin_expect(!guardsOn() || size > kLargestGuarded || align > qjd::kMaxAlignment, 0))
        return nullptr;
    if (align != 16)
        qjp::requestedAlignment() = static_cast<std::uint32_t>(align);
    void* p = qj_malloc(static_cast<std::uint32_t>(size), 0);
    if (align != 16)
        qjp::requestedAlignment() = 0;
    if (__builtin_expect(p != nullptr, 1))
        qjd::setHostBits(p, family);
    return p;
}

// The requested size of the live guarded block at p, 0 when p is none.
QJ_ALWAYS_INLINE std::size_t liveSize(const void* p) {
    const std::uint32_t gross = qjd::liveBlockGross(reinterpret_cast<std::uintptr_t>(p));
    return gross != 0
               ? qjd::UserBlock{qjd::layout, reinterpret_cast<std::uintptr_t>(p)}.requestedSize(
                     gross)
               : 0;
}

QJ_COLD void reportMismatch(void* p, Releaser releaser, std::uint32_t family) {
    qjp::releasingPointer() = p;
    qjd::reportFatal("memory.dll: %s called for memory allocated with %s 0x%lx",
                     kReleaserNames[releaser],
                     family <= kAlignedFamily ? kFamilyNames[family] : "?",
                     static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
}

// The release of a pointer qj_free is to test and report (a released or damaged block,
// or a pointer no heap holds).
QJ_COLD void releaseForReport(void* p) {
    if (!guardsOn())
        return;
    qjp::releasingPointer() = p;
    qj_free(p);
}

// A released guarded block: its used tag says so and its first word holds the release fill.
QJ_COLD bool looksReleased(void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    std::uint32_t tag = 0, first = 0;
    return qjd::layout.usedTag != 0 && (p & 3) == 0 &&
           qjp::probeRead32(qjd::UserBlock{qjd::layout, p}.usedTagAt(), tag) &&
           tag == qjd::kUsedTagReleased && qjp::probeRead32(p, first) &&
           first == qjd::kFreeFillWord;
}

// qj_free takes a block whose first bytes hold the release fill for one released before;
// a live block's data may hold those bytes too, and is cleared of them first.
QJ_ALWAYS_INLINE void keepFromLookingReleased(void* p, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(p);
    if (bytes[0] == qjd::kFreeFill)
        std::memset(bytes, 0, size < 4 ? size : 4);
}

// The release of a live guarded block; the error callback names the pointer when the
// block's guards are found damaged.
QJ_ALWAYS_INLINE void releaseGuarded(void* p) {
    qjp::releasingPointer() = p;
    qj_free(p);
    qjp::releasingPointer() = nullptr;
}

// Releases p when it is a live guarded block (reporting a release of the wrong family);
// false for every other pointer.
QJ_ALWAYS_INLINE bool releaseIfGuarded(void* p, Releaser how) {
    const std::size_t size = liveSize(p);
    if (size == 0)
        return false;
    const std::uint32_t family = qjd::hostBits(p);
    if (__builtin_expect(family != kReleaserFamily[how], 0)) {
        reportMismatch(p, how, family);
        return true;
    }
    keepFromLookingReleased(p, size);
    releaseGuarded(p);
    return true;
}

// The runtime block under an aligned block of the runtime's own: the runtimes keep its
// address in the pointer-sized word before the aligned pointer.
int alignedOwner(void* p, int first) {
    const auto at = (reinterpret_cast<std::uintptr_t>(p) & ~(sizeof(void*) - 1)) - sizeof(void*);
    std::uint32_t low = 0;
    if (!qjp::probeRead32(at, low))
        return -1;
    std::uintptr_t raw = 0;
    std::memcpy(&raw, reinterpret_cast<const void*>(at), sizeof raw);
    return owningRuntime(reinterpret_cast<void*>(raw), first);
}

template <class Fn> Fn original(int runtime, Function function) {
    return reinterpret_cast<Fn>(runtimes[runtime].original[function]);
}

using FreeFn = void(__cdecl*)(void*);
using MsizeFn = std::size_t(__cdecl*)(void*);

// The runtime's release of a block its heap holds.
void ownerRelease(int owner, void* p) {
    if (auto release = original<FreeFn>(owner, kFree))
        release(p);
    else if (auto base = original<FreeFn>(owner, kFreeBase))
        base(p);
}

std::size_t ownerSize(int owner, void* p) {
    if (auto size = original<MsizeFn>(owner, kMsize))
        return size(p);
    if (auto base = original<MsizeFn>(owner, kMsizeBase))
        return base(p);
    return 0;
}

// One set of functions for runtime R: `Original` calls R's own function F.
template <int R> struct Serve {
    template <Function F, class Result, class... Args> static Result callOriginal(Args... args) {
        return original<Result(__cdecl*)(Args...)>(R, F)(args...);
    }

    // A pointer that is no live guarded block: back to the runtime whose heap holds it
    // (the function called, when that is R's), or to qj_free's tests.
    template <Function F, class... Args>
    static void releaseOther(Releaser how, void* p, Args... args) {
        const int owner = owningRuntime(p, R);
        if (owner == R || (owner >= 0 && runtimes[R].heap == nullptr)) {
            callOriginal<F, void>(p, args...);
            return;
        }
        if (owner >= 0) {
            ownerRelease(owner, p);
            return;
        }
        if ((how == kByAlignedFree) && alignedOwner(p, R) >= 0) {
            callOriginal<F, void>(p, args...);
            return;
        }
        releaseForReport(p);
    }

    template <Function F, Releaser How, class... Args> static void release(void* p, Args... args) {
        if (p == nullptr)
            return;
        if (__builtin_expect(releaseIfGuarded(p, How), 1))
            return;
        releaseOther<F>(How, p, args...);
    }

    template <Function F> static void* __cdecl mallocAs(std::size_t size) {
        if (void* p = guarded(size, 16, kMallocFamily))
            return p;
        return callOriginal<F, void*>(size);
    }

    template <Function F> static void* __cdecl callocAs(std::size_t count, std::size_t size) {
        std::size_t bytes = 0;
        if (!__builtin_mul_overflow(count, size, &bytes)) {
            if (void* p = guarded(bytes, 16, kMallocFamily)) {
                std::memset(p, 0, bytes);
                return p;
            }
        }
        return callOriginal<F, void*>(count, size);
    }

    template <Function F> static void __cdecl freeAs(void* p) { release<F, kByFree>(p); }

    // The size of the block at p as the program sees it, and whether it is guarded.
    static std::size_t blockSize(void* p, bool& live, int& owner) {
        const std::size_t size = liveSize(p);
        live = size != 0;
        owner = live ? -1 : owningRuntime(p, R);
        return live ? size : owner >= 0 ? ownerSize(owner, p) : 0;
    }

    // realloc and _recalloc: a new guarded block with the kept bytes (the grown part
    // zeroed for _recalloc); the old block released to where it came from.
    template <Function F, class... Args>
    static void* resize(void* p, std::size_t size, bool zero, Args... args) {
        bool live = false;
        int owner = -1;
        const std::size_t old = blockSize(p, live, owner);
        if (live && qjd::hostBits(p) != kMallocFamily) {
            reportMismatch(p, kByRealloc, qjd::hostBits(p));
            return nullptr;
        }
        if (!live && owner < 0) {
            if (looksReleased(p)) {
                qjp::releasingPointer() = p;
                qjd::reportFatal("memory.dll: realloc() called for memory already released 0x%lx",
                                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
                return nullptr;
            }
            if (guardsOn()) {
                releaseForReport(p);
                return nullptr;
            }
            return callOriginal<F, void*>(p, args...);
        }
        if (size == 0) {
            // A release, as the runtimes do it.
            if (live) {
                keepFromLookingReleased(p, old);
                releaseGuarded(p);
            } else if (owner == R) {
                return callOriginal<F, void*>(p, args...);
            } else {
                ownerRelease(owner, p);
            }
            return nullptr;
        }
        void* grown = guarded(size, 16, kMallocFamily);
        if (grown == nullptr && !live)
            return owner == R ? callOriginal<F, void*>(p, args...) : nullptr;
        if (grown == nullptr) {
            using MallocFn = void*(__cdecl*)(std::size_t);
            auto fallback = original<MallocFn>(R, kMalloc);
            grown = fallback != nullptr ? fallback(size) : nullptr;
            if (grown == nullptr)
                return nullptr;
        }
        std::memcpy(grown, p, old < size ? old : size);
        if (zero && size > old)
            std::memset(static_cast<unsigned char*>(grown) + old, 0, size - old);
        if (live) {
            keepFromLookingReleased(p, old);
            releaseGuarded(p);
        } else {
            ownerRelease(owner, p);
        }
        return grown;
    }

    template <Function F> static void* __cdecl reallocAs(void* p, std::size_t size) {
        if (p == nullptr) {
            if (void* q = guarded(size, 16, kMallocFamily))
                return q;
            return callOriginal<F, void*>(p, size);
        }
        return resize<F>(p, size, false, size);
    }

    static void* __cdecl recalloc(void* p, std::size_t count, std::size_t size) {
        std::size_t bytes = 0;
        if (__builtin_mul_overflow(count, size, &bytes))
            return callOriginal<kRecalloc, void*>(p, count, size);
        if (p == nullptr)
            return callocAs<kCalloc>(count, size);
        return resize<kRecalloc>(p, bytes, true, count, size);
    }

    template <Function F> static std::size_t __cdecl msizeAs(void* p) {
        bool live = false;
        int owner = -1;
        if (p == nullptr)
            return callOriginal<F, std::size_t>(p);
        const std::size_t size = blockSize(p, live, owner);
        return live || owner >= 0 ? size : static_cast<std::size_t>(-1);
    }

    static void* __cdecl expand(void* p, std::size_t size) {
        // A guarded block keeps its size: only the same size is granted in place.
        if (p != nullptr && liveSize(p) != 0)
            return liveSize(p) == size ? p : nullptr;
        return callOriginal<kExpand, void*>(p, size);
    }

    // --- Aligned blocks ---

    static void* __cdecl alignedMalloc(std::size_t size, std::size_t align) {
        if (align != 0 && (align & (align - 1)) == 0)
            if (void* p = guarded(size, alignmentFor(align), kAlignedFamily))
                return p;
        return callOriginal<kAlignedMalloc, void*>(size, align);
    }

    static void* alignedResize(void* p, std::size_t size, std::size_t align, bool zero) {
        const std::size_t old = liveSize(p);
        if (qjd::hostBits(p) != kAlignedFamily) {
            reportMismatch(p, kByAlignedRealloc, qjd::hostBits(p));
            return nullptr;
        }
        void* grown = guarded(size, alignmentFor(align), kAlignedFamily);
        if (grown == nullptr)
            return nullptr;
        std::memcpy(grown, p, old < size ? old : size);
        if (zero && size > old)
            std::memset(static_cast<unsigned char*>(grown) + old, 0, size - old);
        keepFromLookingReleased(p, old);
        releaseGuarded(p);
        return grown;
    }

    static void* __cdecl alignedRealloc(void* p, std::size_t size, std::size_t align) {
        if (p == nullptr || liveSize(p) == 0 || size == 0 || (align & (align - 1)) != 0) {
            if (p == nullptr)
                return alignedMalloc(size, align);
            if (liveSize(p) != 0 && size == 0) {
                release<kAlignedFree, kByAlignedFree>(p);
                return nullptr;
            }
            if (liveSize(p) == 0 && alignedOwner(p, R) < 0 && guardsOn()) {
                releaseForReport(p);
                return nullptr;
            }
            return callOriginal<kAlignedRealloc, void*>(p, size, align);
        }
        return alignedResize(p, size, align, false);
    }

    static void* __cdecl alignedRecalloc(void* p, std::size_t count, std::size_t size,
                                         std::size_t align) {
        std::size_t bytes = 0;
        if (p != nullptr && liveSize(p) != 0 && !__builtin_mul_overflow(count, size, &bytes) &&
            bytes != 0 && (align & (align - 1)) == 0)
            return alignedResize(p, bytes, align, true);
        if (p == nullptr && !__builtin_mul_overflow(count, size, &bytes))
            if (void* q = alignedMalloc(bytes, align)) {
                std::memset(q, 0, bytes);
                return q;
            }
        return callOriginal<kAlignedRecalloc, void*>(p, count, size, align);
    }

    static void __cdecl alignedFree(void* p) { release<kAlignedFree, kByAlignedFree>(p); }

    static std::size_t __cdecl alignedMsize(void* p, std::size_t align, std::size_t offset) {
        if (p != nullptr)
            if (const std::size_t size = liveSize(p))
                return size;
        return callOriginal<kAlignedMsize, std::size_t>(p, align, offset);
    }

    // --- Strings the caller frees ---

    template <class Char, Function F> static Char* __cdecl duplicate(const Char* text) {
        if (text == nullptr)
            return callOriginal<F, Char*>(text);
        std::size_t length = 0;
        while (text[length] != 0)
            ++length;
        const std::size_t bytes = (length + 1) * sizeof(Char);
        if (void* p = guarded(bytes, 16, kMallocFamily))
            return static_cast<Char*>(std::memcpy(p, text, bytes));
        return callOriginal<F, Char*>(text);
    }

    // A block the runtime made for the caller, moved into a guarded block of its size.
    template <class T> static T* rehome(T* made) {
        if (made == nullptr)
            return made;
        const std::size_t size = ownerSize(R, made);
        void* p = size != 0 ? guarded(size, 16, kMallocFamily) : nullptr;
        if (p == nullptr)
            return made;
        std::memcpy(p, made, size);
        ownerRelease(R, made);
        return static_cast<T*>(p);
    }

    template <class Char, Function F>
    static Char* __cdecl currentDirectoryAs(Char* buffer, int size) {
        Char* made = callOriginal<F, Char*>(buffer, size);
        return buffer != nullptr ? made : rehome(made);
    }

    template <class Char, Function F>
    static Char* __cdecl fullPathAs(Char* buffer, const Char* path, std::size_t size) {
        Char* made = callOriginal<F, Char*>(buffer, path, size);
        return buffer != nullptr ? made : rehome(made);
    }

    template <class Char, Function F>
    static Char* __cdecl tempNameAs(const Char* dir, const Char* prefix) {
        return rehome(callOriginal<F, Char*>(dir, prefix));
    }

    template <class Char, Function F>
    static int __cdecl duplicateEnvironmentAs(Char** buffer, std::size_t* size, const Char* name) {
        const int error = callOriginal<F, int>(buffer, size, name);
        if (error == 0 && buffer != nullptr)
            *buffer = rehome(*buffer);
        return error;
    }

    // --- Operator new and delete ---

    template <Function F, Family Fam> static void* __cdecl newAs(std::size_t size) {
        if (void* p = guarded(size, 16, Fam))
            return p;
        return callOriginal<F, void*>(size);
    }
    template <Function F, Family Fam>
    static void* __cdecl newNothrowAs(std::size_t size, const std::nothrow_t& tag) {
        if (void* p = guarded(size, 16, Fam))
            return p;
        return callOriginal<F, void*, std::size_t, const std::nothrow_t&>(size, tag);
    }
    template <Function F, Family Fam>
    static void* __cdecl newAlignedAs(std::size_t size, std::align_val_t align) {
        if (void* p = guarded(size, alignmentFor(static_cast<std::size_t>(align)), Fam))
            return p;
        return callOriginal<F, void*>(size, align);
    }
    template <Function F, Family Fam>
    static void* __cdecl newAlignedNothrowAs(std::size_t size, std::align_val_t align,
                                             const std::nothrow_t& tag) {
        if (void* p = guarded(size, alignmentFor(static_cast<std::size_t>(align)), Fam))
            return p;
        return callOriginal<F, void*, std::size_t, std::align_val_t, const std::nothrow_t&>(
            size, align, tag);
    }
    template <Function F, Releaser How, class... Args>
    static void __cdecl deleteAs(void* p, Args... args) {
        release<F, How>(p, args...);
    }

    static void* table(Function f) {
        using std::size_t;
        switch (f) {
        case kMalloc:
            return reinterpret_cast<void*>(&mallocAs<kMalloc>);
        case kCalloc:
            return reinterpret_cast<void*>(&callocAs<kCalloc>);
        case kRealloc:
            return reinterpret_cast<void*>(&reallocAs<kRealloc>);
        case kFree:
            return reinterpret_cast<void*>(&freeAs<kFree>);
        case kMsize:
            return reinterpret_cast<void*>(&msizeAs<kMsize>);
        case kExpand:
            return reinterpret_cast<void*>(&expand);
        case kRecalloc:
            return reinterpret_cast<void*>(&recalloc);
        case kAlignedMalloc:
            return reinterpret_cast<void*>(&alignedMalloc);
        case kAlignedRealloc:
            return reinterpret_cast<void*>(&alignedRealloc);
        case kAlignedRecalloc:
            return reinterpret_cast<void*>(&alignedRecalloc);
        case kAlignedFree:
            return reinterpret_cast<void*>(&alignedFree);
        case kAlignedMsize:
            return reinterpret_cast<void*>(&alignedMsize);
        case kStrdup:
            return reinterpret_cast<void*>(&duplicate<char, kStrdup>);
        case kWcsdup:
            return reinterpret_cast<void*>(&duplicate<wchar_t, kWcsdup>);
        case kMbsdup:
            return reinterpret_cast<void*>(&duplicate<unsigned char, kMbsdup>);
        case kGetcwd:
            return reinterpret_cast<void*>(&currentDirectoryAs<char, kGetcwd>);
        case kWgetcwd:
            return reinterpret_cast<void*>(&currentDirectoryAs<wchar_t, kWgetcwd>);
        case kFullpath:
            return reinterpret_cast<void*>(&fullPathAs<char, kFullpath>);
        case kWfullpath:
            return reinterpret_cast<void*>(&fullPathAs<wchar_t, kWfullpath>);
        case kTempnam:
            return reinterpret_cast<void*>(&tempNameAs<char, kTempnam>);
        case kWtempnam:
            return reinterpret_cast<void*>(&tempNameAs<wchar_t, kWtempnam>);
        case kDupenv:
            return reinterpret_cast<void*>(&duplicateEnvironmentAs<char, kDupenv>);
        case kWdupenv:
            return reinterpret_cast<void*>(&duplicateEnvironmentAs<wchar_t, kWdupenv>);
        case kMallocBase:
            return reinterpret_cast<void*>(&mallocAs<kMallocBase>);
        case kCallocBase:
            return reinterpret_cast<void*>(&callocAs<kCallocBase>);
        case kReallocBase:
            return reinterpret_cast<void*>(&reallocAs<kReallocBase>);
        case kFreeBase:
            return reinterpret_cast<void*>(&freeAs<kFreeBase>);
        case kMsizeBase:
            return reinterpret_cast<void*>(&msizeAs<kMsizeBase>);
        case kNew:
            return reinterpret_cast<void*>(&newAs<kNew, kNewFamily>);
        case kNewArray:
            return reinterpret_cast<void*>(&newAs<kNewArray, kNewArrayFamily>);
        case kNewNothrow:
            return reinterpret_cast<void*>(&newNothrowAs<kNewNothrow, kNewFamily>);
        case kNewArrayNothrow:
            return reinterpret_cast<void*>(&newNothrowAs<kNewArrayNothrow, kNewArrayFamily>);
        case kNewAligned:
            return reinterpret_cast<void*>(&newAlignedAs<kNewAligned, kNewFamily>);
        case kNewArrayAligned:
            return reinterpret_cast<void*>(&newAlignedAs<kNewArrayAligned, kNewArrayFamily>);
        case kNewAlignedNothrow:
            return reinterpret_cast<void*>(&newAlignedNothrowAs<kNewAlignedNothrow, kNewFamily>);
        case kNewArrayAlignedNothrow:
            return reinterpret_cast<void*>(
                &newAlignedNothrowAs<kNewArrayAlignedNothrow, kNewArrayFamily>);
        case kDelete:
            return reinterpret_cast<void*>(&deleteAs<kDelete, kByDelete>);
        case kDeleteArray:
            return reinterpret_cast<void*>(&deleteAs<kDeleteArray, kByDeleteArray>);
        case kDeleteSized:
            return reinterpret_cast<void*>(&deleteAs<kDeleteSized, kByDelete, size_t>);
        case kDeleteArraySized:
            return reinterpret_cast<void*>(&deleteAs<kDeleteArraySized, kByDeleteArray, size_t>);
        case kDeleteNothrow:
            return reinterpret_cast<void*>(
                &deleteAs<kDeleteNothrow, kByDelete, const std::nothrow_t&>);
        case kDeleteArrayNothrow:
            return reinterpret_cast<void*>(
                &deleteAs<kDeleteArrayNothrow, kByDeleteArray, const std::nothrow_t&>);
        case kDeleteAligned:
            return reinterpret_cast<void*>(&deleteAs<kDeleteAligned, kByDelete, std::align_val_t>);
        case kDeleteArrayAligned:
            return reinterpret_cast<void*>(
                &deleteAs<kDeleteArrayAligned, kByDeleteArray, std::align_val_t>);
        case kDeleteSizedAligned:
            return reinterpret_cast<void*>(
                &deleteAs<kDeleteSizedAligned, kByDelete, size_t, std::align_val_t>);
        case kDeleteArraySizedAligned:
            return reinterpret_cast<void*>(
                &deleteAs<kDeleteArraySizedAligned, kByDeleteArray, size_t, std::align_val_t>);
        case kDeleteAlignedNothrow:
            return reinterpret_cast<void*>(&deleteAs<kDeleteAlignedNothrow, kByDelete,
                                                     std::align_val_t, const std::nothrow_t&>);
        case kDeleteArrayAlignedNothrow:
            return reinterpret_cast<void*>(&deleteAs<kDeleteArrayAlignedNothrow, kByDeleteArray,
                                                     std::align_val_t, const std::nothrow_t&>);
        case kMsNew:
            return reinterpret_cast<void*>(&newAs<kMsNew, kNewFamily>);
        case kMsNewArray:
            return reinterpret_cast<void*>(&newAs<kMsNewArray, kNewArrayFamily>);
        case kMsDelete:
            return reinterpret_cast<void*>(&deleteAs<kMsDelete, kByDelete>);
        case kMsDeleteArray:
            return reinterpret_cast<void*>(&deleteAs<kMsDeleteArray, kByDeleteArray>);
        case kFunctionCount:
            break;
        }
        return nullptr;
    }
};

template <std::size_t... I> void* replacementOf(int index, Function f, std::index_sequence<I...>) {
    void* found = nullptr;
    ((static_cast<int>(I) == index ? (found = Serve<static_cast<int>(I)>::table(f), 0) : 0), ...);
    return found;
}

} // namespace

void* replacement(int index, Function function) {
    if (index < 0 || index >= kMaxRuntimes || runtimes[index].original[function] == nullptr)
        return nullptr;
    return replacementOf(index, function, std::make_index_sequence<kMaxRuntimes>{});
}

} // namespace velt::zur::memory::launched
