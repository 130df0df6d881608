// Where the library's files and debugger lines go (outputs/outputs.h): the run folder of
// a launched program on POSIX systems.
#include "outputs/outputs.h"

#include "platform/platform.h"

#include <atomic>
#include <cstring>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velt::zur::memory::outputs {

namespace {

// Capacity of the run folder's path; setRunFolder keeps 64 bytes of it free for the
// "/<program>.<pid>" suffix.
constexpr std::size_t kPathCapacity = 4096;
char run_folder[kPathCapacity];
// Set with release only after run_folder holds its complete path; runFolderSet loads it with
// acquire.
std::atomic<bool> run_folder_set{false};

// The short name of the running program (after the last '/' of its first argument).
const char* programName() {
    // program_invocation_short_name is the GNU C library's short name of the program; when it is
    // missing or empty, "program" is used.
    const char* name = ::program_invocation_short_name;
    return name != nullptr && name[0] != '\0' ? name : "program";
}

// "<run folder>/<program>.<pid>" into out.
bool processFolder(char* out, std::size_t capacity) {
    // With run folder "/tmp/run", program "app" and pid 42 this gives "/tmp/run/app.42"; a cut
    // path returns false.
    const int length = std::snprintf(out, capacity, "%s/%s.%ld", run_folder, programName(),
                                     static_cast<long>(getpid()));
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

// Writes until every byte is out: it moves past partial writes, retries after EINTR, and gives up
// silently on any other error or on a zero-byte write.
void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// process.txt: what the process is, for the launcher and the report page.
void writeProcessFile(const char* folder) {
    char path[kPathCapacity + 16];
    std::snprintf(path, sizeof path, "%s/process.txt", folder);
    // O_TRUNC makes a rewrite replace the old contents, and O_CLOEXEC keeps the descriptor out of
    // programs the process execs; the 0666 mode is reduced by the umask.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char text[kPathCapacity + 256];
    char directory[kPathCapacity];
    if (getcwd(directory, sizeof directory) == nullptr)
        std::strcpy(directory, "?");
    // The text ends with "command" and no newline; the arguments read from /proc follow it
    // directly.
    int length = std::snprintf(
        text, sizeof text, "program %s\npid %ld\nparent %ld\ndirectory %s\ncommand", programName(),
        static_cast<long>(getpid()), static_cast<long>(getppid()), directory);
    if (length > 0)
        writeAll(fd, text,
                 static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length)
                                                                : sizeof text - 1);
    // The command line, its arguments separated by spaces.
    const int cmdline = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (cmdline >= 0) {
        char buffer[4096];
        ssize_t got = 0;
        // /proc/self/cmdline separates arguments with NUL bytes; NULs and newlines become spaces
        // so the command stays on one line, and each chunk read is preceded by a space, so
        // "app\0-v\0" read at once gives "command app -v \n".
        while ((got = read(cmdline, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < got; ++i)
                if (buffer[i] == '\0' || buffer[i] == '\n')
                    buffer[i] = ' ';
            writeAll(fd, " ", 1);
            writeAll(fd, buffer, static_cast<std::size_t>(got));
        }
        close(cmdline);
    }
    // The line is ended even when /proc/self/cmdline could not be opened.
    writeAll(fd, "\n", 1);
    close(fd);
}

// Makes this process's folder when it does not exist yet; the process that makes it
// writes its process.txt.
bool ensureProcessFolder(char* folder, std::size_t capacity) {
    if (!processFolder(folder, capacity))
        return false;
    // Only the call whose mkdir succeeds writes process.txt; EEXIST, from an earlier call, counts
    // as success, and any other error fails.
    if (mkdir(folder, 0777) == 0) {
        writeProcessFile(folder);
        return true;
    }
    return errno == EEXIST;
}

} // namespace

void setRunFolder(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return;
    int length = 0;
    // Only a path starting with '/' counts as absolute; anything else is joined to the current
    // directory.
    if (path[0] == '/') {
        length = std::snprintf(run_folder, sizeof run_folder, "%s", path);
    } else {
        char directory[kPathCapacity];
        if (getcwd(directory, sizeof directory) == nullptr)
            return;
        length = std::snprintf(run_folder, sizeof run_folder, "%s/%s", directory, path);
    }
    // A path that leaves fewer than 64 bytes spare is rejected and the flag stays false.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof run_folder - 64)
        return;
    struct stat info {};
    // stat follows symbolic links, so a link to a directory is accepted; nothing is created here.
    if (stat(run_folder, &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    run_folder_set.store(true, std::memory_order_release);
    char folder[kPathCapacity + 64];
    // The process folder is made at once and its result is ignored; placedPath retries it on each
    // later call.
    ensureProcessFolder(folder, sizeof folder);
}

bool runFolderSet() { return run_folder_set.load(std::memory_order_acquire); }

bool placedPath(const char* name, char* out, std::size_t capacity) {
    // Without a run folder, or for a name beginning with '/', the name is copied as it stands; an
    // empty name succeeds here but would fail below.
    if (!runFolderSet() || name[0] == '/') {
        const int length = std::snprintf(out, capacity, "%s", name);
        return length >= 0 && static_cast<std::size_t>(length) < capacity;
    }
    char folder[kPathCapacity + 64];
    if (!ensureProcessFolder(folder, sizeof folder))
        return false;
    const int length = std::snprintf(out, capacity, "%s/%s", folder, name);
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

void debugLine(const char* text) {
    if (!runFolderSet()) {
        platform::debugOutput(text);
        return;
    }
    char path[2 * kPathCapacity];
    if (!placedPath("log.txt", path, sizeof path))
        return;
    // log.txt is opened in append mode and closed for each line, so each text goes to the end of
    // the file; no newline is added to it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    writeAll(fd, text, std::strlen(text));
    close(fd);
}

} // namespace velt::zur::memory::outputs
