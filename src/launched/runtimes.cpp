// The C runtime modules of a launched program: which modules they are, the addresses of
// their heap functions as they were before the take-over, and their heaps.
#include "launched/launched.h"

#include <cstdio>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace velt::zur::memory::launched {

Runtime runtimes[kMaxRuntimes];
int runtime_count = 0;

namespace {

constexpr bool k64 = sizeof(void*) == 8;

// The exported name of each function, in the order of Function. The C++ runtimes' names
// depend on the word size (std::size_t is "y" on 64-bit, "j" on 32-bit in the C++
// runtimes' names; "_K" and "I" in msvcrt.dll's).
const char* const kNames[kFunctionCount] = {
    "malloc",
    "calloc",
    "realloc",
    "free",
    "_msize",
    "_expand",
    "_recalloc",
    "_aligned_malloc",
    "_aligned_realloc",
    "_aligned_recalloc",
    "_aligned_free",
    "_aligned_msize",
    "_strdup",
    "_wcsdup",
    "_mbsdup",
    "_getcwd",
    "_wgetcwd",
    "_fullpath",
    "_wfullpath",
    "_tempnam",
    "_wtempnam",
    "_dupenv_s",
    "_wdupenv_s",
    "_malloc_base",
    "_calloc_base",
    "_realloc_base",
    "_free_base",
    "_msize_base",
    k64 ? "_Znwy" : "_Znwj",
    k64 ? "_Znay" : "_Znaj",
    k64 ? "_ZnwyRKSt9nothrow_t" : "_ZnwjRKSt9nothrow_t",
    k64 ? "_ZnayRKSt9nothrow_t" : "_ZnajRKSt9nothrow_t",
    k64 ? "_ZnwySt11align_val_t" : "_ZnwjSt11align_val_t",
    k64 ? "_ZnaySt11align_val_t" : "_ZnajSt11align_val_t",
    k64 ? "_ZnwySt11align_val_tRKSt9nothrow_t" : "_ZnwjSt11align_val_tRKSt9nothrow_t",
    k64 ? "_ZnaySt11align_val_tRKSt9nothrow_t" : "_ZnajSt11align_val_tRKSt9nothrow_t",
    "_ZdlPv",
    "_ZdaPv",
    k64 ? "_ZdlPvy" : "_ZdlPvj",
    k64 ? "_ZdaPvy" : "_ZdaPvj",
    "_ZdlPvRKSt9nothrow_t",
    "_ZdaPvRKSt9nothrow_t",
    "_ZdlPvSt11align_val_t",
    "_ZdaPvSt11align_val_t",
    k64 ? "_ZdlPvySt11align_val_t" : "_ZdlPvjSt11align_val_t",
    k64 ? "_ZdaPvySt11align_val_t" : "_ZdaPvjSt11align_val_t",
    "_ZdlPvSt11align_val_tRKSt9nothrow_t",
    "_ZdaPvSt11align_val_tRKSt9nothrow_t",
    k64 ? "??2@YAPEAX_K@Z" : "??2@YAPAXI@Z",
    k64 ? "??_U@YAPEAX_K@Z" : "??_U@YAPAXI@Z",
    k64 ? "??3@YAXPEAX@Z" : "??3@YAXPAX@Z",
    k64 ? "??_V@YAXPEAX@Z" : "??_V@YAXPAX@Z",
};

// Case-insensitive prefix and equality tests of ASCII file names.
bool startsWith(const char* name, const char* prefix) {
    for (; *prefix != '\0'; ++name, ++prefix)
        if ((*name | 0x20) != (*prefix | 0x20))
            return false;
    return true;
}

} // namespace

const char* functionName(Function function) { return kNames[function]; }

bool isRuntimeName(const char* name) {
    // ucrtbase.dll (and its debug form), msvcrt.dll and the versioned msvcr*.dll,
    // crtdll.dll, and the C++ runtimes of the GNU and LLVM toolchains.
    return startsWith(name, "ucrtbase") || startsWith(name, "msvcr") ||
           startsWith(name, "crtdll.") || startsWith(name, "libstdc++") ||
           startsWith(name, "libc++.");
}

int registerRuntime(std::uintptr_t base, const char* fileName) {
    if (!isRuntimeName(fileName))
        return -1;
    for (int i = 0; i < runtime_count; ++i)
        if (runtimes[i].base == base)
            return i;
    if (runtime_count == kMaxRuntimes)
        return -1;
    Runtime& r = runtimes[runtime_count];
    const auto module = reinterpret_cast<HMODULE>(base);
    bool any = false;
    for (int f = 0; f < kFunctionCount; ++f) {
        r.original[f] = reinterpret_cast<void*>(::GetProcAddress(module, kNames[f]));
        any = any || r.original[f] != nullptr;
    }
    if (!any)
        return -1;
    using HeapHandle = std::intptr_t(__cdecl*)();
    if (auto handle = reinterpret_cast<HeapHandle>(::GetProcAddress(module, "_get_heap_handle")))
        r.heap = reinterpret_cast<void*>(handle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    r.base = base;
    r.end = base + nt->OptionalHeader.SizeOfImage;
    std::snprintf(r.name, sizeof r.name, "%s", fileName);
    // Published once complete: the replacements read only entries below the count.
    ::MemoryBarrier();
    ++runtime_count;
    return runtime_count - 1;
}

namespace {
bool heapHolds(void* heap, const void* p) {
    return heap != nullptr && ::HeapValidate(static_cast<HANDLE>(heap), 0, p) != FALSE;
}
} // namespace

int owningRuntime(const void* p, int first) {
    if (first >= 0 && heapHolds(runtimes[first].heap, p))
        return first;
    for (int i = 0; i < runtime_count; ++i)
        if (i != first && runtimes[i].heap != (first >= 0 ? runtimes[first].heap : nullptr) &&
            heapHolds(runtimes[i].heap, p))
            return i;
    return -1;
}

} // namespace velt::zur::memory::launched
