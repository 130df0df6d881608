// Where the library's files and debugger lines go (outputs/outputs.h) where no launcher
// sets a run folder (Windows): the current directory and the debugger.
#include "outputs/outputs.h"

#include "platform/platform.h"

#include <cstdio>

namespace velt::zur::memory::outputs {

void setRunFolder(const char*) {}
bool runFolderSet() { return false; }
bool placedPath(const char* name, char* out, std::size_t capacity) {
    const int length = std::snprintf(out, capacity, "%s", name);
    return length >= 0 && static_cast<std::size_t>(length) < capacity;
}
std::FILE* openForWriting(const char* name, const char* mode) { return std::fopen(name, mode); }
void debugLine(const char* text) { platform::debugOutput(text); }

} // namespace velt::zur::memory::outputs
