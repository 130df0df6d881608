// The launched DLL: Quorrick.dll loaded by quorrick-run.exe into a program that was not
// written against it, serving the program's C runtime heap with guarded blocks.
//
// The launcher starts the program suspended, with QUORRICK_LAUNCHED in its environment,
// and loads the DLL into it before any of the program's own code runs. The DLL's entry
// sees the variable (and removes it, so the program's children start plain), starts the
// library with aligned blocks and the launcher's report texts, and takes over:
//  - every C runtime module of the process (ucrtbase.dll, msvcrt.dll, the versioned
//    msvcr*.dll, and the C++ runtimes libstdc++-6.dll and libc++.dll) is registered with
//    the addresses of its heap functions;
//  - every module's import address table has those addresses replaced by this DLL's
//    functions for that runtime (imports through the api-ms-win-crt forwarders resolve
//    to ucrtbase.dll's addresses, so they are found too);
//  - each runtime's export table names this DLL's functions from then on, so that a
//    module loaded later has its imports bound to them by the loader, before its own
//    start-up code runs, and GetProcAddress answers them too;
//  - the loader's DLL notification registers a runtime loaded later and patches every
//    module loaded later.
// A pointer that is no guarded block goes back to the runtime whose heap holds it (the
// blocks made before the take-over, and those a runtime makes for itself); one that no
// heap holds meets qj_free's own tests and reports.
//
// Its files:
//   launched.h        this header: the runtimes, their functions and the take-over
//   dll_entry.cpp     the DLL's entry (linked hosts and launched programs alike)
//   runtimes.cpp      the runtime modules, their heaps and the originals of their functions
//   functions.cpp     the replacements, one set per runtime
//   patching.cpp      reading and patching import and export tables, the DLL notification
//   load_into.cpp     loading the DLL into a process started suspended (also in the launcher)
//   children.cpp      the children of a launched program (--follow-children)
#ifndef QJ_LAUNCHED_LAUNCHED_H
#define QJ_LAUNCHED_LAUNCHED_H

#include <cstddef>
#include <cstdint>

namespace velt::zur::memory::launched {

// The environment variable that asks the DLL to take over, and the one that asks it to
// start the program's children the same way (--follow-children).
constexpr const wchar_t* kLaunchVariable = L"QUORRICK_LAUNCHED";
constexpr const wchar_t* kFollowVariable = L"QUORRICK_FOLLOW_CHILDREN";

// The heap functions a runtime may export, served by this DLL.
enum Function : int {
    kMalloc,
    kCalloc,
    kRealloc,
    kFree,
    kMsize,
    kExpand,
    kRecalloc,
    kAlignedMalloc,
    kAlignedRealloc,
    kAlignedRecalloc,
    kAlignedFree,
    kAlignedMsize,
    kStrdup,
    kWcsdup,
    kMbsdup,
    kGetcwd,
    kWgetcwd,
    kFullpath,
    kWfullpath,
    kTempnam,
    kWtempnam,
    kDupenv,
    kWdupenv,
    kMallocBase,
    kCallocBase,
    kReallocBase,
    kFreeBase,
    kMsizeBase,
    kNew,
    kNewArray,
    kNewNothrow,
    kNewArrayNothrow,
    kNewAligned,
    kNewArrayAligned,
    kNewAlignedNothrow,
    kNewArrayAlignedNothrow,
    kDelete,
    kDeleteArray,
    kDeleteSized,
    kDeleteArraySized,
    kDeleteNothrow,
    kDeleteArrayNothrow,
    kDeleteAligned,
    kDeleteArrayAligned,
    kDeleteSizedAligned,
    kDeleteArraySizedAligned,
    kDeleteAlignedNothrow,
    kDeleteArrayAlignedNothrow,
    // msvcrt.dll's own operator new and delete (the platform compiler's names).
    kMsNew,
    kMsNewArray,
    kMsDelete,
    kMsDeleteArray,
    kFunctionCount
};

// The exported names of each function (a function may have none on a word size).
const char* functionName(Function function);

constexpr int kMaxRuntimes = 12;

struct Runtime {
    std::uintptr_t base = 0;
    std::uintptr_t end = 0;
    void* heap = nullptr; // the runtime's heap (_get_heap_handle), null for a C++ runtime
    void* original[kFunctionCount] = {};
    char name[64] = {};
};

extern Runtime runtimes[kMaxRuntimes];
extern int runtime_count;

// Registers the runtime module at `base` when its file name is a runtime's and it is not
// registered yet; returns its index, or -1.
int registerRuntime(std::uintptr_t base, const char* fileName);
// The index of the runtime whose heap holds the block at p (the runtime `first` is asked
// first), -1 when none does.
int owningRuntime(const void* p, int first);
// Whether the module with this file name is one of the runtimes.
bool isRuntimeName(const char* fileName);

// The replacement of `function` for runtime `index`, null when there is none.
void* replacement(int index, Function function);

// Takes over the heap of every module loaded now and later (the DLL's entry, once the
// library has started). `self` is this DLL's base.
void takeOver(std::uintptr_t self);
// Stops the loader's notifications (process detach).
void stopTakingOver();
// Adds a redirection of one import (any module's slot holding `from` then holds `to`),
// applied to the modules loaded now and later.
void redirectImport(void* from, void* to);

// Whether an address lies in a module of the system or a runtime (or this DLL), for the
// leak report's filter.
bool inSystemOrRuntime(std::uintptr_t address);

// Loads the DLL at `dllPath` into `process`, a process started suspended that has not run
// any of its own code yet: a thread of the process loads it, which first completes the
// process's start (its statically linked DLLs), then runs the DLL's entry. False, with a
// message in `error`, when the DLL could not be loaded.
bool loadInto(void* process, const wchar_t* dllPath, char* error, std::size_t errorCapacity);
// Hooks CreateProcessA/W in every module (followed children start with the DLL).
void followChildren();

} // namespace velt::zur::memory::launched

#endif // QJ_LAUNCHED_LAUNCHED_H
