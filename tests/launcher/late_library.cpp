// A DLL loaded late (LoadLibrary) by late_host.cpp: its start-up code allocates, and it
// hands out and takes back blocks across the module boundary.
#include <cstdlib>

namespace {
// Made by the DLL's static initialiser, before its DllMain: the take-over must already
// serve it.
void* made_at_start = std::malloc(77);
} // namespace

extern "C" __declspec(dllexport) void* libraryAllocate(std::size_t size) {
    return std::malloc(size);
}
extern "C" __declspec(dllexport) void libraryRelease(void* p) { std::free(p); }
extern "C" __declspec(dllexport) void* startBlock() { return made_at_start; }
