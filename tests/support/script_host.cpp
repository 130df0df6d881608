// A small host program that the tests drive: it loads the library the way a real host
// does (linked against it, settings read from its working directory) and runs a script
// of commands, one per line, printing what it sees on standard output.
//
// Blocks are named; "ptr NAME 0x..." reports each user pointer so that a test can build
// the exact texts it expects. Commands prefixed with "t " run on a second thread.
#include "Quorrick.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "debug_echo.h"

#include <windows.h>
#else
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace qj = velt::zur::memory;

namespace {

// Named pointers of the script; a name may hold null when an allocation failed.
std::map<std::string, void*> blocks;
std::map<std::string, std::vector<void*>> series; // the blocks of each mallocn
// Trace ids by name; a name used for the first time starts at -1.
std::map<std::string, std::int32_t> cells;
// Freed pointers are never removed, so "freeedge" sees every block handed out so far.
std::vector<std::uintptr_t> guarded; // every non-null pointer qj_malloc handed out
// Serializes output from the main thread, the worker and the error callback so their lines never
// interleave.
std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so that everything printed before a fault or an _exit is already in
    // the file the harness reads.
    std::fflush(stdout);
}

// Same format as qjtest::hex, so a test's expected text matches the host's "ptr" lines.
std::string hex(std::uintptr_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

void recordingCallback(bool recoverable, const char* message) {
    // The flag as "1 " or "0 " keeps the prefix six characters long, which HostRun::errors relies
    // on.
    say(std::string("ERR ") + (recoverable ? "1 " : "0 ") + message);
}

std::int32_t& cell(const std::string& name) {
    auto it = cells.find(name);
    if (it == cells.end())
        it = cells.emplace(name, -1).first;
    return it->second;
}

#if defined(_WIN32)
// An inaccessible page at the top of the free address space, above every block to come.
// MEM_TOP_DOWN alone is a hint that an emulated Wine (qemu-user) may place low, so the
// highest free region is looked up and the page placed at its end.
void* highestNoAccessPage() {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const auto top = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    constexpr std::uintptr_t kGranule = 0x10000;
    // The walk starts at the 64 KiB granule and climbs region by region, so the last free region
    // that qualifies is the highest one.
    std::uintptr_t at = 0x10000, best = 0;
    MEMORY_BASIC_INFORMATION info;
    while (at < top &&
           ::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == sizeof info) {
        const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        const std::uintptr_t end = base + info.RegionSize;
        // The last whole granule of the region: a free region at 0x7ffe0000 of size 0x20000 ends
        // at 0x80000000 and gives 0x7fff0000, which is kept because it is not below the base.
        const std::uintptr_t start = (end & ~(kGranule - 1)) - kGranule;
        if (info.State == MEM_FREE && end >= kGranule && start >= base)
            best = start;
        at = end;
    }
    void* page = best != 0 ? ::VirtualAlloc(reinterpret_cast<void*>(best), 4096,
                                            MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS)
                           : nullptr;
    // If no free region qualified or the placed allocation failed, falls back to the top-down
    // hint.
    return page != nullptr ? page
                           : ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN,
                                            PAGE_NOACCESS);
}
#endif

// The lowest page-aligned address strictly between `low` and `high` (plus 0x800) whose page
// cannot be read (no mapping covers it; on Windows also reserved and not committed), or 0.
std::uintptr_t unmappedBetween(std::uintptr_t low, std::uintptr_t high) {
#if defined(_WIN32)
    std::uintptr_t at = low;
    MEMORY_BASIC_INFORMATION info;
    while (at < high &&
           ::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == sizeof info) {
        const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        // Free, or reserved and not committed (a heap's room to grow): either faults when
        // read. Under emulation the space between two blocks may hold no free region.
        const bool unreadable = info.State == MEM_FREE || info.State == MEM_RESERVE;
        // The region must start above low, with its whole first page below high; the result points
        // into the middle of that page.
        if (unreadable && base > low && base + 0x1000 <= high)
            return base + 0x800;
        at = base + info.RegionSize;
    }
    return 0;
#else
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return 0;
    std::uintptr_t previousEnd = 0, found = 0;
    unsigned long long start = 0, end = 0;
    char line[512];
    // The maps lines are sorted by address; a gap is the space between one mapping's end and the
    // next mapping's start, and the first gap that fits ends the loop.
    while (found == 0 && std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::sscanf(line, "%llx-%llx", &start, &end) != 2)
            continue;
        // With blocks at 0x10000 and 0x30000 and a mapping ending at 0x12000 followed by one at
        // 0x20000, the result is 0x12800.
        if (previousEnd > low && previousEnd < start && previousEnd + 0x1000 <= high)
            found = previousEnd + 0x800;
        previousEnd = static_cast<std::uintptr_t>(end);
    }
    std::fclose(maps);
    return found;
#endif
}

bool readable(std::uintptr_t at) {
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) != sizeof info)
        return false;
    return info.State == MEM_COMMIT && (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
#else
    std::uint32_t word = 0;
    iovec local{&word, sizeof word};
    iovec remote{reinterpret_cast<void*>(at), sizeof word};
    // process_vm_readv on its own process reports a failed read for an unreadable address instead
    // of raising a fault, so the probe cannot end the host.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) ==
           static_cast<ssize_t>(sizeof word);
#endif
}

unsigned char* at(const std::string& name, long offset) {
    // blocks.at throws for an unknown name; nothing catches it, so a wrong name ends the host.
    return static_cast<unsigned char*>(blocks.at(name)) + offset;
}

// Read in text mode, like the library writes its reports: on Windows the line ends of
// the file become "\n" again.
std::string readFile(const char* path) {
    std::string text;
    // Text mode matches how the library writes its reports; a file that cannot be opened gives an
    // empty string.
    if (std::FILE* f = std::fopen(path, "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

#if !defined(_WIN32)
void onFault(int, siginfo_t* info, void*) {
    char text[64];
    // Only snprintf into a stack buffer, write and _exit, without stdio; exit code 3 lets the
    // harness tell a caught fault from a crash.
    int n = std::snprintf(
        text, sizeof text, "fault 0x%llx\n",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
    (void)!::write(1, text, static_cast<std::size_t>(n));
    ::_exit(3);
}

// Without SA_SIGINFO no address is available, so only the signal number is printed, and the exit
// code 4 sets this handler apart.
void onFaultPlain(int signal) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "plain fault %d\n", signal);
    (void)!::write(1, text, static_cast<std::size_t>(n));
    ::_exit(4);
}
#else
LONG WINAPI onFault(EXCEPTION_POINTERS* info) {
    // ExceptionInformation[1] of an access violation is the address touched; other exceptions are
    // passed on to the next handler.
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        std::printf("fault 0x%llx\n", static_cast<unsigned long long>(
                                          info->ExceptionRecord->ExceptionInformation[1]));
        std::fflush(stdout);
        ::ExitProcess(3);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

void run(const std::string& line);

// A second thread that runs commands handed to it, one at a time.
class Worker {
public:
    // thread_ is the last member, so the mutex, condition variables and flags are built before
    // loop() starts using them.
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    void runAndWait(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = line;
        pending_ = true;
        ready_.notify_all();
        // The caller blocks until the job is done, so commands on the second thread still run
        // strictly in script order.
        done_.wait(lock, [this] { return !pending_; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Stop is checked first; since runAndWait waits for each job, no job is pending when
            // the destructor sets it.
            ready_.wait(lock, [this] { return pending_ || stop_; });
            if (stop_)
                return;
            std::string job = job_;
            // Unlocked during the job so that say() and the error callback can run while the mutex
            // is free.
            lock.unlock();
            run(job);
            lock.lock();
            pending_ = false;
            done_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_, done_;
    std::string job_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Created on the first "t" command; the same thread runs every later one and is joined by main
// before "done".
Worker* worker = nullptr;

void run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    // Blank lines and lines starting with '#' are skipped.
    if (!(in >> cmd) || cmd[0] == '#')
        return;
    if (cmd == "t") {
        std::string rest;
        // The rest keeps its leading space, which the nested run's >> skips.
        std::getline(in, rest);
        if (worker == nullptr)
            worker = new Worker;
        worker->runAndWait(rest);
    } else if (cmd == "cb") {
        qj::register_err_callback(&recordingCallback);
    } else if (cmd == "cbdefault") {
        qj::register_err_callback(nullptr);
    } else if (cmd == "malloc") {
        std::string name;
        unsigned long long size = 0;
        long memoryName = 0;
        in >> name >> size >> memoryName;
        // Size and memory name are cut to the library's 32-bit types; a null result is still
        // stored and reported as "0x0".
        void* p =
            qj::qj_malloc(static_cast<std::uint32_t>(size), static_cast<std::int32_t>(memoryName));
        blocks[name] = p;
        if (p != nullptr)
            guarded.push_back(reinterpret_cast<std::uintptr_t>(p));
        say("ptr " + name + " " + hex(reinterpret_cast<std::uintptr_t>(p)));
    } else if (cmd == "mallocn") { // COUNT blocks of SIZE; NAME is the first, NAME.last the last
        std::string name;
        unsigned long long size = 0;
        long count = 0;
        in >> name >> size >> count;
        std::vector<void*>& all = series[name];
        for (long i = 0; i < count; ++i) {
            void* p = qj::qj_malloc(static_cast<std::uint32_t>(size), 0);
            all.push_back(p);
            // With a count of 1 the single block is reported only under NAME, without NAME.last.
            if (i == 0 || i == count - 1) {
                const std::string key = i == 0 ? name : name + ".last";
                blocks[key] = p;
                say("ptr " + key + " " + hex(reinterpret_cast<std::uintptr_t>(p)));
            }
            if (p != nullptr)
                guarded.push_back(reinterpret_cast<std::uintptr_t>(p));
        }
    } else if (cmd == "freen") { // every block of a mallocn series, in the order made
        std::string name;
        in >> name;
        // Frees every block of the series, null ones included; an unknown name throws.
        for (void* p : series.at(name))
            qj::qj_free(p);
    } else if (cmd == "hole") { // a pointer into unmapped address space between two blocks
        std::string a, b;
        in >> a >> b;
        const auto x = reinterpret_cast<std::uintptr_t>(blocks.at(a));
        const auto y = reinterpret_cast<std::uintptr_t>(blocks.at(b));
        // Reported as "0x0" when the maps show no gap between the two blocks.
        const std::uintptr_t hole = unmappedBetween(std::min(x, y), std::max(x, y));
        blocks["hole"] = reinterpret_cast<void*>(hole);
        say("ptr hole " + hex(hole));
    } else if (cmd == "readable") { // whether the word at a block's pointer can be read
        std::string name;
        in >> name;
        say("readable " + name + " " +
            (readable(reinterpret_cast<std::uintptr_t>(blocks.at(name))) ? "1" : "0"));
    } else if (cmd == "freeedge") { // one byte below the lowest or above the highest block
        std::string side;
        in >> side;
        std::uintptr_t p = 0;
        // For a lowest block at 0x10010 "below" gives 0x1000f; with no blocks handed out the
        // pointer is 0, and that null is what gets freed.
        if (!guarded.empty())
            p = side == "below" ? *std::min_element(guarded.begin(), guarded.end()) - 1
                                : *std::max_element(guarded.begin(), guarded.end()) + 1;
        say("ptr edge " + hex(p));
        qj::qj_free(reinterpret_cast<void*>(p));
    } else if (cmd == "runtime") { // a zeroed block of the runtime heap, kept by name
        std::string name;
        unsigned long long size = 0;
        in >> name >> size;
        void* p = std::calloc(1, static_cast<std::size_t>(size));
        blocks[name] = p;
        say("ptr " + name + " " + hex(reinterpret_cast<std::uintptr_t>(p)));
    } else if (cmd == "noaccess") { // a pointer into a fresh inaccessible page
        std::string name;
        in >> name;
#if defined(_WIN32)
        void* page = highestNoAccessPage();
#else
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            page = nullptr;
#endif
        // Points 64 bytes into the page, not at its start.
        blocks[name] = page != nullptr ? static_cast<unsigned char*>(page) + 64 : nullptr;
        say("ptr " + name + " " + hex(reinterpret_cast<std::uintptr_t>(blocks[name])));
    } else if (cmd == "reserve") { // whether SIZE bytes of address space are free in one piece
        unsigned long long size = 0;
        in >> size;
#if defined(_WIN32)
        void* space =
            ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_NOACCESS);
        if (space != nullptr)
            ::VirtualFree(space, 0, MEM_RELEASE);
#else
        // MAP_NORESERVE with PROT_NONE only tests that the range fits; the mapping is released at
        // once.
        void* space = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (space != MAP_FAILED)
            ::munmap(space, static_cast<std::size_t>(size));
        else
            space = nullptr;
#endif
        say(std::string("reserve ") + (space != nullptr ? "ok" : "failed"));
    } else if (cmd == "sum") { // FNV-1a of the bytes from one block offset to another
        std::string label, from, to;
        long fromOffset = 0, toOffset = 0;
        in >> label >> from >> fromOffset >> to >> toOffset;
        const unsigned char* begin = at(from, fromOffset);
        const unsigned char* end = at(to, toOffset);
        // Refuses a backwards range or one over 64 MiB.
        if (end < begin || end - begin > (64L << 20)) {
            say("sum " + label + " invalid");
            return;
        }
        // With an empty range the output is "sum L 0 0x811c9dc5", the FNV offset basis itself.
        std::uint32_t hash = 2166136261u;
        for (const unsigned char* b = begin; b < end; ++b)
            hash = (hash ^ *b) * 16777619u;
        say("sum " + label + " " + std::to_string(end - begin) + " " + hex(hash));
    } else if (cmd == "mkdir") { // a directory where the library expects to write a file
        std::string path;
        in >> path;
#if defined(_WIN32)
        ::CreateDirectoryA(path.c_str(), nullptr);
#else
        ::mkdir(path.c_str(), 0755);
#endif
    } else if (cmd == "free") {
        std::string name;
        in >> name;
        qj::qj_free(blocks.at(name));
    } else if (cmd == "racefree") { // THREADS threads released at once release one block
        std::string name;
        int count = 0;
        in >> name >> count;
        void* p = blocks.at(name);
        std::atomic<int> waiting{count};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                qj::qj_free(p);
            });
        for (std::thread& t : threads)
            t.join();
    } else if (cmd == "freeaddr") {
        std::string text;
        in >> text;
        // Base 0 accepts "0x..." as well as decimal.
        qj::qj_free(
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::stoull(text, nullptr, 0))));
    } else if (cmd == "freeoffset") { // release an interior or shifted pointer
        std::string name;
        long offset = 0;
        in >> name >> offset;
        qj::qj_free(at(name, offset));
    } else if (cmd == "freeinterior") { // a pointer inside the lower of two blocks
        std::string a, b;
        long offset = 0;
        in >> a >> b >> offset;
        // The lower of the two pointers, so an offset short of the gap stays inside that block.
        unsigned char* low = std::min(at(a, 0), at(b, 0));
        say("ptr interior " + hex(reinterpret_cast<std::uintptr_t>(low + offset)));
        qj::qj_free(low + offset);
    } else if (cmd == "freestack") {
        // A pointer into this function's own stack frame.
        char local[64] = {};
        say("ptr stack " + hex(reinterpret_cast<std::uintptr_t>(local + 16)));
        qj::qj_free(local + 16);
    } else if (cmd == "freeruntime") { // release a block of the runtime heap
        // This block is never given back to the runtime heap.
        void* p = std::malloc(64);
        say("ptr runtime " + hex(reinterpret_cast<std::uintptr_t>(p)));
        qj::qj_free(p);
    } else if (cmd == "rawfree") { // hand a block back to the runtime heap directly
        std::string name;
        in >> name;
        std::free(blocks.at(name));
    } else if (cmd == "tid") {
#if defined(_WIN32)
        say("tid " + std::to_string(static_cast<long>(::GetCurrentThreadId())));
#else
        say("tid " + std::to_string(static_cast<long>(::gettid())));
#endif
    } else if (cmd == "sizeaddr") {
        std::string text;
        in >> text;
        say("size " + text + " " +
            std::to_string(qj::getSizeOfAllocation(reinterpret_cast<void*>(
                static_cast<std::uintptr_t>(std::stoull(text, nullptr, 0))))));
    } else if (cmd ==
               "siterecord") { // the record a block's AllocInfo word, BACK bytes below it, names
        std::string name;
        long back = 0;
        in >> name >> back;
        std::uint32_t word = 0;
        // Copies 32 bits from BACK bytes below the user pointer, whatever the pointer size.
        std::memcpy(&word, static_cast<const unsigned char*>(blocks.at(name)) - back, sizeof word);
        if (sizeof(void*) != 4 || word == 0) { // a handle: nothing a host can follow
            say("siterecord handle " + std::to_string(word));
            return;
        }
        // On 32-bit targets the word is the record's address: seventeen 32-bit fields.
        static const char* const kFields[17] = {"depth",
                                                "frames",
                                                "hash",
                                                "traceId",
                                                "peakSize",
                                                "peakNumAllocs",
                                                "currentNumAllocs",
                                                "currentTotalSize",
                                                "minAllocSize",
                                                "maxAllocSize",
                                                "physicFrameAllocs",
                                                "physicFramePeakAllocs",
                                                "physicFrame",
                                                "visualFrameAllocs",
                                                "visualFramePeakAllocs",
                                                "visualFrame",
                                                "next"};
        std::uint32_t fields[17];
        std::memcpy(fields, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(word)),
                    sizeof fields);
        std::string text = "siterecord";
        for (int i = 0; i < 17; ++i) {
            // frames, hash and next are printed in hex, the others as signed decimal.
            const bool pointer = i == 1 || i == 2 || i == 16;
            text +=
                std::string(" ") + kFields[i] + "=" +
                (pointer ? hex(fields[i]) : std::to_string(static_cast<std::int32_t>(fields[i])));
        }
        const auto* frames =
            reinterpret_cast<const std::uint32_t*>(static_cast<std::uintptr_t>(fields[1]));
        text += " frames:";
        // At most 128 frame words are printed, however large depth is.
        for (std::uint32_t i = 0; i < fields[0] && i < 128; ++i)
            text += " " + hex(frames[i]);
        say(text);
    } else if (cmd == "size") {
        std::string name;
        in >> name;
        say("size " + name + " " + std::to_string(qj::getSizeOfAllocation(blocks.at(name))));
    } else if (cmd == "peek") {
        std::string name;
        long offset = 0, length = 0;
        in >> name >> offset >> length;
        std::string text = "peek " + name + " " + std::to_string(offset) + ":";
        for (long i = 0; i < length; ++i) {
            char byte[4];
            // Two hex digits per byte, so three bytes at an offset print as "peek a 0: 41 42 43".
            std::snprintf(byte, sizeof byte, " %02x", at(name, offset)[i]);
            text += byte;
        }
        say(text);
    } else if (cmd == "poke") {
        std::string name;
        long offset = 0;
        in >> name >> offset;
        unsigned value;
        unsigned char* p = at(name, offset);
        // Reads hex values until the line ends, each cut to one byte and stored at consecutive
        // addresses.
        while (in >> std::hex >> value)
            *p++ = static_cast<unsigned char>(value);
    } else if (cmd == "read") { // a single read that may fault
        std::string name;
        long offset = 0;
        in >> name >> offset;
        // The volatile read makes sure the access happens and can fault.
        say("read " + std::to_string(*static_cast<volatile unsigned char*>(at(name, offset))));
    } else if (cmd == "counters") {
        // Formatted without the runtime heap: a test may read the counters between two
        // releases of a block that the heap must not hand to anyone in between.
        char text[128];
        // The text already ends in '\n', so it is written with fputs under the output mutex
        // instead of through say().
        std::snprintf(text, sizeof text, "counters %ld %lld %ld %ld\n",
                      static_cast<long>(qj::get_total_bytes_allocated()),
                      static_cast<long long>(qj::get_accumulated_bytes_allocated()),
                      static_cast<long>(qj::get_total_allocation_call_count()),
                      static_cast<long>(qj::get_accumulated_allocation_call_count()));
        std::lock_guard<std::mutex> lock(output_mutex);
        std::fputs(text, stdout);
        std::fflush(stdout);
    } else if (cmd == "setmax") {
        unsigned long long limit = 0;
        in >> limit;
        // The limit is cut to 32 bits.
        qj::set_max_alloc_size(static_cast<std::uint32_t>(limit));
    } else if (cmd == "getmax") {
        say("max " + std::to_string(qj::get_max_alloc_size()));
    } else if (cmd == "resetmax") {
        qj::reset_max_alloc_size();
    } else if (cmd == "catchfaults") {
#if defined(_WIN32)
        ::AddVectoredExceptionHandler(1, &onFault);
#else
        struct sigaction action = {};
        action.sa_sigaction = &onFault;
        // SA_SIGINFO gives the handler the faulting address through si_addr.
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        sigaction(SIGBUS, &action, nullptr);
#endif
#if !defined(_WIN32)
    } else if (cmd == "catchfaultsplain") { // a handler without SA_SIGINFO, through signal()
        std::signal(SIGSEGV, &onFaultPlain);
        std::signal(SIGBUS, &onFaultPlain);
    } else if (cmd == "ignorefaults") {
        // With SIGSEGV ignored, only a signal sent by the process itself is discarded.
        std::signal(SIGSEGV, SIG_IGN);
        std::signal(SIGBUS, SIG_IGN);
    } else if (cmd == "sendsegv") { // a SIGSEGV sent by the process itself, not a fault
        ::raise(SIGSEGV);
        // Printed only when the raised signal did not end the process.
        say("survived sendsegv");
    } else if (cmd == "busmap") { // a file mapping's page past the file's end, between two blocks
        std::string name, a, b;
        in >> name >> a >> b;
        const auto x = reinterpret_cast<std::uintptr_t>(blocks.at(a));
        const auto y = reinterpret_cast<std::uintptr_t>(blocks.at(b));
        const std::uintptr_t hole =
            unmappedBetween(std::min(x, y), std::max(x, y)) & ~std::uintptr_t{0xFFF};
        void* pages = MAP_FAILED;
        const int fd = ::memfd_create("qjtest", 0);
        // A one-page file mapped as two pages: the second lies past the file's end, so reading it
        // raises SIGBUS.
        if (hole != 0 && fd >= 0 && ::ftruncate(fd, 4096) == 0)
            pages = ::mmap(reinterpret_cast<void*>(hole), 2 * 4096, PROT_READ,
                           MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (fd >= 0)
            ::close(fd);
        blocks[name] =
            pages == MAP_FAILED ? nullptr : static_cast<unsigned char*>(pages) + 4096 + 0x800;
        say("ptr " + name + " " + hex(reinterpret_cast<std::uintptr_t>(blocks[name])));
#endif
    } else if (cmd == "pageafterlower") { // OFFSET into the page after the lower block's
        std::string name, a, b;
        long offset = 0;
        in >> name >> a >> b >> offset;
        const auto low = std::min(reinterpret_cast<std::uintptr_t>(blocks.at(a)),
                                  reinterpret_cast<std::uintptr_t>(blocks.at(b)));
        blocks[name] =
            reinterpret_cast<void*>((low | 0xFFF) + 1 + static_cast<std::uintptr_t>(offset));
        say("ptr " + name + " " + hex(reinterpret_cast<std::uintptr_t>(blocks[name])));
    } else if (cmd == "ptroffset") { // NEW names the pointer OFFSET bytes from NAME's
        std::string name, base;
        long offset = 0;
        in >> name >> base >> offset;
        blocks[name] = at(base, offset);
        say("ptr " + name + " " + hex(reinterpret_cast<std::uintptr_t>(blocks[name])));
    } else if (cmd == "histcurrent") {
        say("histcurrent " + std::to_string(qj::histogramCurrentUsedMemory()));
    } else if (cmd == "histpeak") {
        say("histpeak " + std::to_string(qj::histogramPeakUsedMemory()));
    } else if (cmd == "histdump") {
        std::string path;
        in >> path;
        qj::histogramDumpToFile(path.c_str());
    } else if (cmd == "histclearpeaks") {
        qj::histogramClearPeaks();
    } else if (cmd == "histclearcurrent") {
        qj::histogramClearCurrent();
    } else if (cmd == "addname") {
        std::string name;
        in >> name;
        say("name " + name + " " + std::to_string(qj::addMemoryName(name.c_str())));
    } else if (cmd == "start") {
        std::string c, name;
        in >> c >> name;
        qj::startMemoryTrace(cell(c), name.c_str());
        // The cell is printed after the call, with the value it holds then.
        say("cell " + c + " " + std::to_string(cell(c)));
    } else if (cmd == "end") {
        std::string c;
        in >> c;
        qj::endMemoryTrace(cell(c));
    } else if (cmd == "endid") {
        long id = 0;
        in >> id;
        // Takes a literal id instead of a named cell.
        qj::endMemoryTrace(static_cast<std::int32_t>(id));
    } else if (cmd == "setcell") {
        std::string c;
        long v = 0;
        in >> c >> v;
        cell(c) = static_cast<std::int32_t>(v);
    } else if (cmd == "visual") {
        qj::nextVisualFrame();
    } else if (cmd == "physic") {
        qj::nextPhysicFrame();
    } else if (cmd == "resalloc" || cmd == "resfree") {
        std::string c, name;
        long size = 0;
        in >> c >> name >> size;
        if (cmd == "resalloc")
            qj::resourceTraceAllocate(cell(c), name.c_str(), static_cast<std::int32_t>(size));
        else
            qj::resourceTraceFree(cell(c), name.c_str(), static_cast<std::int32_t>(size));
        say("cell " + c + " " + std::to_string(cell(c)));
    } else if (cmd == "tracereport") {
        // Wrapped in BEGIN and END lines; say adds the final "\n" that HostRun::section looks for
        // after END.
        say(std::string("BEGIN\n") + qj::memoryTraceReport() + "\nEND");
    } else if (cmd == "tracereportfile") {
        std::string path;
        in >> path;
        qj::memoryTraceReportToFile(path.c_str());
    } else if (cmd == "status") {
        std::string path;
        in >> path;
        // With no path argument the string is empty and null is passed.
        const char* text = qj::getStatus(path.empty() ? nullptr : path.c_str());
        say(std::string("BEGIN\n") + text + "\nEND");
    } else if (cmd == "dumpall") {
        std::string path;
        // The id stays -1 when the line gives none.
        long id = -1;
        in >> path >> id;
        say(std::string("dump ") +
            qj::dump_allocations_to_file(path.c_str(), static_cast<std::int32_t>(id)));
    } else if (cmd == "dumpactive") {
        std::string path;
        in >> path;
        say(std::string("dump ") + qj::dump_active_allocations_to_file(path.c_str()));
    } else if (cmd == "churn") { // the frame churn export: PATH COUNT
        std::string path;
        long count = 0;
        in >> path >> count;
        say(std::string("dump ") +
            qj::dump_frame_churn_to_file(path.c_str(), static_cast<std::int32_t>(count)));
    } else if (cmd == "modules") {
        qj::memory_update_modules(nullptr);
    } else if (cmd == "zero") {
        qj::set_all_allocations_to_zero();
    } else if (cmd == "tracereset") {
        qj::memoryTraceReset();
    } else if (cmd == "debugstr") {
        char buffer[64];
        // Filled with 'x' first, so any byte the call leaves untouched shows as 'x' in the printed
        // text.
        std::memset(buffer, 'x', sizeof buffer);
        qj::get_callstack_debug_str(buffer, 1, 2);
        say(std::string("debugstr ") + buffer + " " + std::to_string(std::strlen(buffer)));
    } else if (cmd == "cat") {
        std::string path;
        in >> path;
        say("BEGIN\n" + readFile(path.c_str()) + "\nEND");
    } else if (cmd == "say") {
        std::string rest;
        std::getline(in, rest);
        // Drops only the single space that follows "say".
        say(rest.empty() ? rest : rest.substr(1));
    } else if (cmd == "exit") {
        int code = 0;
        in >> code;
        std::fflush(stdout);
        // Ends without printing "done", so HostRun::finished is false for the run.
        std::exit(code);
    } else {
        say("unknown command " + cmd);
        // An unknown command ends the host with code 2 before "done" is printed.
        std::exit(2);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Exit code 2 for a missing script argument.
    if (argc < 2) {
        std::fprintf(stderr, "usage: script_host SCRIPT\n");
        return 2;
    }
#if defined(_WIN32)
    if (!qjtest::debugEchoActive())
        std::fprintf(stderr, "script_host: the debugger output is not copied to stderr\n");
#endif
    std::string script = readFile(argv[1]);
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        // Strips '\r' so scripts with Windows line ends parse the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        run(line);
    }
    // Joins the worker thread before "done" is printed, so none of its output can come after that
    // line.
    delete worker;
    say("done");
    return 0;
}
