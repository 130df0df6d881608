// POSIX backend of the platform layer (Linux).
#if defined(_WIN32)
#error "platform_posix.cpp is the POSIX backend; build platform_win32.cpp on Windows"
#endif

#include "platform/platform.h"
#include "platform/thread_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velt::zur::memory::platform {

// The kernel's thread id from the gettid system call, which is not the same value as pthread_self.
ThreadId currentThreadId() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

// Wraps the pthread mutex so that platform.h can keep the type opaque.
struct Mutex {
    pthread_mutex_t mutex;
};

// The block comes from std::malloc and goes back through std::free in mutexDestroy; when
// pthread_mutex_init fails, the block is released at once and null is returned.
Mutex* mutexCreate() {
    auto* m = static_cast<Mutex*>(std::malloc(sizeof(Mutex)));
    if (m != nullptr && pthread_mutex_init(&m->mutex, nullptr) != 0) {
        std::free(m);
        m = nullptr;
    }
    return m;
}

// A null mutex is accepted and ignored, so a failed mutexCreate can be passed straight here.
void mutexDestroy(Mutex* m) {
    if (m == nullptr)
        return;
    pthread_mutex_destroy(&m->mutex);
    std::free(m);
}

// Both expect a mutex from mutexCreate that is not null; neither checks.
void mutexLock(Mutex* m) { pthread_mutex_lock(&m->mutex); }
void mutexUnlock(Mutex* m) { pthread_mutex_unlock(&m->mutex); }

// The whole mapping is released when the second page cannot be made inaccessible, so a caller
// never gets a pair without its guard. On success the first 4096 bytes are usable, and any access
// at pages + 4096 faults.
void* guardPagesCommit() {
    void* pages = ::mmap(nullptr, 2 * kGuardPageSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    if (::mprotect(static_cast<char*>(pages) + kGuardPageSize, kGuardPageSize, PROT_NONE) != 0) {
        ::munmap(pages, 2 * kGuardPageSize);
        return nullptr;
    }
    return pages;
}

// mmap reports failure as MAP_FAILED, not null, so it is turned into null here; anonymous pages
// start zero-filled.
void* pagesMap(std::size_t bytes) {
    void* pages =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

// The byte count must be the one given to pagesMap; munmap's result is ignored.
void pagesUnmap(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

// probeRead32 and the fault handler behind it: fault_probe_posix.cpp.

void debugOutput(const char* text) { std::fputs(text, stderr); }

// stderr is flushed so the message is out before abort ends the process.
void errorNotice(bool recoverable, const char* message) {
    std::fprintf(stderr, "QJ7 Memory Error: %s\n", message);
    std::fflush(stderr);
    if (!recoverable)
        std::abort();
}

// The attribute object is destroyed before `ok` is checked, so it is released on both paths;
// pthread_attr_getstack gives the lowest address, and the top is that plus the size.
bool currentStackBounds(std::uintptr_t& low, std::uintptr_t& high) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
    void* base = nullptr;
    std::size_t size = 0;
    const bool ok = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!ok)
        return false;
    low = reinterpret_cast<std::uintptr_t>(base);
    high = low + size;
    return true;
}

namespace {

// Carried through dl_iterate_phdr's data pointer: the output array, its capacity, and how many
// entries are filled.
struct ModuleScan {
    ModuleInfo* modules;
    int capacity;
    int count;
};

// Returning 1 stops dl_iterate_phdr once the array is full. The span covers the loadable segments
// only: with dlpi_addr 0x400000 and segments at 0 (0x1000 bytes) and 0x2000 (0x500 bytes), high is
// 0x402500 and size is 0x2500. A module without a loadable segment takes no slot.
int addModule(dl_phdr_info* info, std::size_t, void* data) {
    auto* scan = static_cast<ModuleScan*>(data);
    if (scan->count >= scan->capacity)
        return 1;
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < low)
            low = start;
        if (start + ph.p_memsz > high)
            high = start + ph.p_memsz;
    }
    if (high <= low)
        return 0;
    ModuleInfo& m = scan->modules[scan->count];
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0') {
        // The main program has no name here; its path is behind /proc/self/exe.
        static char exe[256];
        // readlink writes no terminator and returns -1 on failure, which leaves an empty name; the
        // static buffer is shared by every call.
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        name = exe;
    }
    // Names longer than 79 characters are cut to fit ModuleInfo::name.
    const std::size_t length = strnlen(name, sizeof m.name - 1);
    std::memcpy(m.name, name, length);
    m.name[length] = '\0';
    m.base = info->dlpi_addr;
    m.size = high - info->dlpi_addr;
    ++scan->count;
    return 0;
}

// The query returns a bitmask of supported commands; the private expedited barrier works only
// after the process has registered for it.
bool registerMembarrier() {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return false;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
}

} // namespace

// A null array or a capacity of zero or less returns 0 without scanning.
int enumerateModules(ModuleInfo* modules, int capacity) {
    ModuleScan scan{modules, capacity, 0};
    if (modules != nullptr && capacity > 0)
        dl_iterate_phdr(&addModule, &scan);
    return scan.count;
}

bool maskedByteStoresAvailable() {
#if defined(__x86_64__)
    // The compiler's processor model checks the system's saved register state as well.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0;
#else
    return false;
#endif
}

// The function-local static registers once, even when several threads call at the same time.
bool heavyBarrierAvailable() {
    static const bool available = registerMembarrier();
    return available;
}

// Meaningful only after heavyBarrierAvailable has returned true; the result is ignored.
void heavyBarrier() { ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0); }

void relax() { sched_yield(); }

// The initial-exec model reads the state at a fixed offset from the thread pointer, with no call
// to __tls_get_addr.
__thread ThreadState thread_state __attribute__((tls_model("initial-exec"))) = {};

void endAbnormally() { std::abort(); }

// --- The process and its files ----------------------------------------------------------

long processId() { return static_cast<long>(getpid()); }
long parentProcessId() { return static_cast<long>(getppid()); }

const char* programShortName() {
    const char* name = ::program_invocation_short_name;
    return name != nullptr && name[0] != '\0' ? name : "program";
}

// Arguments in /proc/self/cmdline end with NUL bytes; each becomes a space and trailing spaces are
// trimmed, so "ls\0-l\0" gives "ls -l". At most capacity - 1 bytes are read, leaving room for the
// terminator, and a longer command line is cut short without failing.
bool commandLineText(char* out, std::size_t capacity) {
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || capacity == 0)
        return false;
    std::size_t used = 0;
    ssize_t got = 0;
    while (used + 1 < capacity && (got = read(fd, out + used, capacity - 1 - used)) > 0)
        used += static_cast<std::size_t>(got);
    close(fd);
    for (std::size_t i = 0; i < used; ++i)
        if (out[i] == '\0' || out[i] == '\n')
            out[i] = ' ';
    while (used > 0 && out[used - 1] == ' ')
        --used;
    out[used] = '\0';
    return true;
}

// getcwd fails, and this returns false, when the path plus its terminator does not fit in
// capacity.
bool currentDirectory(char* out, std::size_t capacity) { return getcwd(out, capacity) != nullptr; }

bool isAbsolutePath(const char* path) { return path[0] == '/'; }

bool isDirectory(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The mode is reduced by the process umask. EEXIST means something exists at the path, not
// necessarily a directory.
MadeDirectory makeDirectory(const char* path) {
    if (mkdir(path, 0777) == 0)
        return MadeDirectory::kMade;
    return errno == EEXIST ? MadeDirectory::kExisted : MadeDirectory::kFailed;
}

// Partial writes continue from where they stopped and EINTR retries; any other error or a
// zero-byte write ends the loop, and failures are silent.
void writeToFile(const char* path, const char* text, std::size_t length, bool truncate) {
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0666);
    if (fd < 0)
        return;
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    close(fd);
}

} // namespace velt::zur::memory::platform
