// A DLL late_host.exe imports: its blocks are made by its static initialiser while the
// process starts, before the launched DLL takes over, so they are the C runtime's own.
#include <cstdlib>

namespace {
void* made_before[2] = {std::malloc(33), std::malloc(44)};
} // namespace

extern "C" __declspec(dllexport) void* earlyBlock(int i) { return made_before[i]; }
