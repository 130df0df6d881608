// Where the library's files and debugger lines go (outputs/outputs.h): the run folder of
// a launched program, made through the platform's file functions.
#include "outputs/outputs.h"

#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace velt::zur::memory::outputs {

namespace {

// Capacity of the run folder's path; setRunFolder keeps the path at least 64 bytes below it so
// that the "<program>.<pid>" suffix still fits.
constexpr std::size_t kPathCapacity = 4096;
char run_folder[kPathCapacity];
// run_folder is written in full before this flag is stored with release, and readers load it with
// acquire, so a reader that sees true sees the whole path.
std::atomic<bool> run_folder_set{false};

// "<run folder>/<program>.<pid>" into out.
bool processFolder(char* out, std::size_t capacity) {
    // With run folder "/tmp/run", program "app" and pid 42 this gives "/tmp/run/app.42"; snprintf
    // returns the untruncated length, so a result of capacity or more means the path was cut and
    // false is returned.
    const int length =
        std::snprintf(out, capacity, "%s%c%s.%ld", run_folder, platform::kPathSeparator,
                      platform::programShortName(), platform::processId());
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

// process.txt: what the process is, for the launcher and the report page.
void writeProcessFile(const char* folder) {
    char path[kPathCapacity + 16];
    std::snprintf(path, sizeof path, "%s%cprocess.txt", folder, platform::kPathSeparator);
    char directory[kPathCapacity];
    // "?" stands for a current directory that could not be read.
    if (!platform::currentDirectory(directory, sizeof directory))
        std::strcpy(directory, "?");
    // Static storage keeps the command and text buffers, together over 12 KB, off the stack.
    static char command[8192];
    if (!platform::commandLineText(command, sizeof command))
        command[0] = '\0';
    static char text[kPathCapacity + sizeof command + 256];
    const int length = std::snprintf(text, sizeof text,
                                     "program %s\npid %ld\nparent %ld\ndirectory %s\ncommand %s\n",
                                     platform::programShortName(), platform::processId(),
                                     platform::parentProcessId(), directory, command);
    // snprintf counts the untruncated length, so the byte count is clamped to sizeof text - 1, the
    // most it can have stored.
    if (length > 0)
        platform::writeToFile(path, text,
                              static_cast<std::size_t>(length) < sizeof text
                                  ? static_cast<std::size_t>(length)
                                  : sizeof text - 1,
                              true);
}

// Makes this process's folder when it does not exist yet; the process that makes it
// writes its process.txt.
bool ensureProcessFolder(char* folder, std::size_t capacity) {
    if (!processFolder(folder, capacity))
        return false;
    // Only the call that creates the folder writes process.txt, so it is written once per folder;
    // a folder that already exists counts as success.
    switch (platform::makeDirectory(folder)) {
    case platform::MadeDirectory::kMade:
        writeProcessFile(folder);
        return true;
    case platform::MadeDirectory::kExisted:
        return true;
    case platform::MadeDirectory::kFailed:
        break;
    }
    return false;
}

} // namespace

// A null or empty path changes nothing; a relative path is resolved against the current directory
// at the time of the call.
void setRunFolder(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return;
    int length = 0;
    if (platform::isAbsolutePath(path)) {
        length = std::snprintf(run_folder, sizeof run_folder, "%s", path);
    } else {
        char directory[kPathCapacity];
        if (!platform::currentDirectory(directory, sizeof directory))
            return;
        length = std::snprintf(run_folder, sizeof run_folder, "%s%c%s", directory,
                               platform::kPathSeparator, path);
    }
    // A path that does not leave 64 bytes spare is rejected, and the flag stays false, so files
    // keep going to the current directory.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof run_folder - 64)
        return;
    // The folder must already exist as a directory; it is not created here.
    if (!platform::isDirectory(run_folder))
        return;
    run_folder_set.store(true, std::memory_order_release);
    char folder[kPathCapacity + 64];
    // The process folder is made right away and its result is ignored; placedPath tries again on
    // every later call.
    ensureProcessFolder(folder, sizeof folder);
}

bool runFolderSet() { return run_folder_set.load(std::memory_order_acquire); }

// With no run folder, or an absolute name, the name is copied unchanged; otherwise "error.txt"
// becomes "<run folder>/app.42/error.txt", making sure the folder exists first.
bool placedPath(const char* name, char* out, std::size_t capacity) {
    if (!runFolderSet() || platform::isAbsolutePath(name)) {
        const int length = std::snprintf(out, capacity, "%s", name);
        // An empty name succeeds on this branch, while on the run-folder branch a length of zero
        // fails.
        return length >= 0 && static_cast<std::size_t>(length) < capacity;
    }
    char folder[kPathCapacity + 64];
    if (!ensureProcessFolder(folder, sizeof folder))
        return false;
    const int length =
        std::snprintf(out, capacity, "%s%c%s", folder, platform::kPathSeparator, name);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

std::FILE* openForWriting(const char* name, const char* mode) {
    if (!runFolderSet())
        return std::fopen(name, mode);
    char path[2 * kPathCapacity];
    if (!placedPath(name, path, sizeof path))
        return nullptr;
    return std::fopen(path, mode);
}

// Without a run folder the text goes to the platform's debugger output; with one it goes to
// log.txt, and it is dropped when that path cannot be formed.
void debugLine(const char* text) {
    if (!runFolderSet()) {
        platform::debugOutput(text);
        return;
    }
    char path[2 * kPathCapacity];
    if (placedPath("log.txt", path, sizeof path))
        platform::writeToFile(path, text, std::strlen(text), false);
}

} // namespace velt::zur::memory::outputs
