// The composition root: starts and stops every subsystem in the library's fixed order.
// Only the loader entries (entry_posix.cpp; on Windows the DLL's entry in launched/), the
// preloaded library and the sequence fuzzer call it.
#ifndef QJ_LIBRARY_LIBRARY_H
#define QJ_LIBRARY_LIBRARY_H

#include <cstddef>

namespace velt::zur::memory::detail {

// Starts the library on the calling thread, which becomes the main thread: the fault
// probe, the runtime heap's fault plan, the settings (their defaults, then the `length`
// bytes of `settingsText`, or MemorySettings.dat from the current directory when it is
// null, then QUORRICK_SETTINGS), the block layout, the counters, the chunk pools and the
// call stacks. The loader entry calls it once at load; the sequence fuzzer calls it for
// each input with a settings text.
void startLibrary(const char* settingsText = nullptr, std::size_t length = 0);
// Stops the library at unload: the histogram file, the pools, the leak report and the
// resource file. Called by the loader entry.
void stopLibrary();

// The error callback of a program run by a launcher (the preloaded library, the launched
// DLL): the report's line on standard error as always, then what the library knows of the
// block: the program and process, the pointer the program passed, its requested size and
// allocation site. With a run folder the details go to error.txt in the process's folder,
// from which the launcher prints them after the program ends; otherwise one line follows
// the report on standard error. A fatal report ends the process like abort().
void reportWithDetails(bool recoverable, const char* message);

} // namespace velt::zur::memory::detail

#endif // QJ_LIBRARY_LIBRARY_H
