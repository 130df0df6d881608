// Loads late_library.dll late and frees in each module what the other allocated. Prints
// "late ok" when the blocks the DLL made (in its start-up code too) are guarded ones, as
// the library's getSizeOfAllocation tells, and every release went back where it belongs.
// The two blocks early_library.dll made before the take-over go back to msvcrt.dll's heap,
// one released by msvcrt.dll's free, one by ucrtbase.dll's: the heap stays sound. Then
// leaves one block made wholly in the runtime and the system (for the leak report's
// filter).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <windows.h>

extern "C" __declspec(dllimport) void* earlyBlock(int i);

namespace {
template <class Fn> Fn function(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}
} // namespace

int main() {
    HMODULE library = ::LoadLibraryA("late_library.dll");
    HMODULE quorrick = ::GetModuleHandleA("Quorrick.dll");
    if (library == nullptr || quorrick == nullptr) {
        std::printf("late: library %p, Quorrick.dll %p\n", static_cast<void*>(library),
                    static_cast<void*>(quorrick));
        return 2;
    }
    auto allocate = function<void* (*)(std::size_t)>(library, "libraryAllocate");
    auto release = function<void (*)(void*)>(library, "libraryRelease");
    auto startBlock = function<void* (*)()>(library, "startBlock");
    auto guardedSize =
        function<int (*)(void*)>(quorrick, "_ZN4velt3zur6memory19getSizeOfAllocationEPv");
    // A block of the program released by the DLL, and one of the DLL released here.
    void* mine = std::malloc(40);
    const int mineSize = guardedSize(mine);
    release(mine);
    void* theirs = allocate(50);
    const int theirSize = guardedSize(theirs);
    std::free(theirs);
    const int startSize = guardedSize(startBlock());
    // A block made with every frame in the runtime and the system: a thread whose start
    // routine is the runtime's malloc itself (64 bytes, never released).
    using Start = LPTHREAD_START_ROUTINE;
    auto runtimeMalloc = function<Start>(::GetModuleHandleA("msvcrt.dll"), "malloc");
    HANDLE thread =
        ::CreateThread(nullptr, 0, runtimeMalloc, reinterpret_cast<void*>(64), 0, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    // Blocks of the runtime from before the take-over, released through each runtime.
    void* early[2] = {earlyBlock(0), earlyBlock(1)};
    const bool earlyUnguarded = guardedSize(early[0]) == 0 && guardedSize(early[1]) == 0;
    auto ucrtFree = function<void (*)(void*)>(::LoadLibraryA("ucrtbase.dll"), "free");
    std::free(early[0]);
    ucrtFree(early[1]);
    auto heapHandle =
        function<std::intptr_t (*)()>(::GetModuleHandleA("msvcrt.dll"), "_get_heap_handle");
    const bool heapSound =
        ::HeapValidate(reinterpret_cast<HANDLE>(heapHandle()), 0, nullptr) != FALSE;
    const bool ok =
        mineSize != 0 && theirSize != 0 && startSize != 0 && earlyUnguarded && heapSound;
    std::printf("late %s\n", ok ? "ok" : "WRONG");
    return 0;
}
