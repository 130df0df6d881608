// Child-process plumbing for the host tests: fork/exec on Linux, CreateProcess on Windows.
#include "host_harness.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qjtest {

namespace {

// Reads a text file that the child wrote: its output and the library's reports. Windows
// programs end their text lines with "\r\n"; they are read back as "\n", as the text-mode
// reading of the runtime would.
std::string readAll(const fs::path& path) {
    // Opened in binary mode so every byte comes back as written; the Windows branch then drops
    // only the '\r' of each "\r\n" pair.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
#if defined(_WIN32)
    std::string lines = text.str();
    std::string result;
    result.reserve(lines.size());
    // A '\r' is skipped only when a '\n' follows it, so "a\r\nb" becomes "a\nb" while a lone '\r'
    // stays.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!(lines[i] == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n'))
            result += lines[i];
    return result;
#else
    return text.str();
#endif
}

void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

fs::path makeScratchDir() {
    std::random_device seed;
    // The random seed is mixed with the steady clock so that test processes started together draw
    // different names.
    std::mt19937_64 random(seed() ^
                           static_cast<unsigned long long>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    // create_directory returns false when the name already exists, so a clash with another run
    // just draws a new name.
    for (;;) {
        fs::path dir =
            fs::temp_directory_path() / ("qjhost-" + std::to_string(random() % 1000000000));
        std::error_code ec;
        if (fs::create_directory(dir, ec))
            return dir;
    }
}

fs::path selfDirectory() {
#if defined(_WIN32)
    char path[MAX_PATH];
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
#else
    // /proc/self/exe links to the running executable, so its parent is the directory the test
    // programs are built into.
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

} // namespace

// Only the Windows branch appends ".exe"; on Linux the program name is used as it stands.
std::string siblingProgram(const std::string& name) {
#if defined(_WIN32)
    return (selfDirectory() / (name + ".exe")).string();
#else
    return (selfDirectory() / name).string();
#endif
}

std::string hex(std::uintptr_t value) {
    char text[32];
    // Lowercase with a "0x" prefix, for example 255 gives "0xff", the same form script_host uses
    // in its "ptr" lines.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

HostRun::HostRun(HostRun&& other) noexcept
    : exitCode(other.exitCode), crashed(other.crashed), timedOut(other.timedOut),
      out(std::move(other.out)), err(std::move(other.err)), dir(std::move(other.dir)) {
    // A moved-from string has no guaranteed value, so it is cleared to stop the old object's
    // destructor from deleting the directory the new one now owns.
    other.dir.clear();
}

HostRun::~HostRun() {
    if (!dir.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
}

std::vector<std::string> HostRun::lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Strips a trailing '\r' as well, so a line reads the same whether or not readAll already
        // removed it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> HostRun::errors() const {
    std::vector<std::string> result;
    for (const std::string& line : lines())
        if (line.rfind("ERR ", 0) == 0)
            result.push_back(line.substr(6));
    return result;
}

std::uintptr_t HostRun::ptr(const std::string& name) const {
    const std::string prefix = "ptr " + name + " ";
    for (const std::string& line : lines())
        if (line.rfind(prefix, 0) == 0)
            return static_cast<std::uintptr_t>(std::stoull(line.substr(prefix.size()), nullptr, 0));
    // Unlike value(), a missing pointer throws, because a test cannot build expected texts without
    // it.
    throw std::runtime_error("no pointer named " + name);
}

std::string HostRun::value(const std::string& prefix) const {
    for (const std::string& line : lines())
        if (line.rfind(prefix + " ", 0) == 0)
            return line.substr(prefix.size() + 1);
    // A visible placeholder instead of an exception, so a comparison in the test fails and shows
    // what was missing.
    return "<missing " + prefix + ">";
}

std::string HostRun::section(int index) const {
    std::size_t pos = 0;
    for (int i = 0;; ++i) {
        // "BEGIN\n" is six characters and "\nEND\n" five, hence the offsets below; with index 1
        // the first section is skipped by restarting the search just after its END line.
        std::size_t begin = out.find("BEGIN\n", pos);
        if (begin == std::string::npos)
            return "<missing section>";
        begin += 6;
        std::size_t end = out.find("\nEND\n", begin);
        if (end == std::string::npos)
            return "<unterminated section>";
        if (i == index)
            return out.substr(begin, end - begin);
        pos = end + 5;
    }
}

bool HostRun::hasFile(const std::string& name) const { return fs::exists(fs::path(dir) / name); }

std::string HostRun::file(const std::string& name) const { return readAll(fs::path(dir) / name); }

bool HostRun::finished() const {
    const std::vector<std::string> all = lines();
    // script_host prints "done" only after the whole script has run, so an "exit" command, a crash
    // or a timeout leaves this false.
    return !all.empty() && all.back() == "done";
}

HostRun runHost(const std::optional<std::string>& settings, const std::string& script,
                int timeoutSeconds) {
    return runProgram("script_host", settings, "script.txt", script, timeoutSeconds);
}

namespace {
// Read by runProgram as it starts the child; runHostWithEnvironment sets it only for the length of
// one run.
std::string child_variable; // "NAME=value" for the next child, or empty
} // namespace

HostRun runHostWithEnvironment(const std::optional<std::string>& settings,
                               const std::string& script, const std::string& variable,
                               int timeoutSeconds) {
    child_variable = variable;
    HostRun run = runHost(settings, script, timeoutSeconds);
    // Cleared so that later runs start their children without the variable.
    child_variable.clear();
    return run;
}

HostRun runProgram(const std::string& name, const std::optional<std::string>& settings,
                   const std::string& argument, const std::string& script, int timeoutSeconds) {
    HostRun run;
    const fs::path dir = makeScratchDir();
    run.dir = dir.string();
    // With nullopt no settings file exists, and the child sees the library with no settings of its
    // own.
    if (settings)
        writeAll(dir / "MemorySettings.dat", *settings);
    // Always written; runHost passes the name "script.txt", which the child resolves against its
    // working directory, the scratch directory.
    writeAll(dir / "script.txt", script);
    const fs::path outPath = dir / "stdout.txt";
    const fs::path errPath = dir / "stderr.txt";
    const std::string program = siblingProgram(name);

#if defined(_WIN32)
    // Inheritable handles, together with bInheritHandles TRUE below, give the child these files as
    // its standard output and standard error.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outFile = ::CreateFileA(outPath.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE errFile = ::CreateFileA(errPath.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outFile;
    startup.hStdError = errFile;
    PROCESS_INFORMATION process{};
    std::string variableName, previousValue;
    bool hadPrevious = false;
    // lpEnvironment is null below, so the child copies the parent's environment: the variable is
    // set in this process for the start and restored afterwards.
    if (!child_variable.empty()) {
        variableName = child_variable.substr(0, child_variable.find('='));
        char buffer[1024];
        hadPrevious = ::GetEnvironmentVariableA(variableName.c_str(), buffer, sizeof buffer) > 0;
        previousValue = hadPrevious ? buffer : "";
        ::SetEnvironmentVariableA(variableName.c_str(),
                                  child_variable.substr(child_variable.find('=') + 1).c_str());
    }
    // The program path is quoted so that a directory with spaces stays one argument;
    // command.data() supplies the writable buffer CreateProcessA takes.
    std::string command = "\"" + program + "\" " + argument;
    // A start can fail for want of a resource of the moment (Wine on a loaded machine): it
    // is tried again a few times before the run counts as not started.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0)
            ::Sleep(200);
        started = ::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, run.dir.c_str(), &startup, &process);
        if (!started)
            startError = ::GetLastError();
    }
    ::CloseHandle(outFile);
    ::CloseHandle(errFile);
    // A null value deletes the variable again when it did not exist before the run.
    if (!variableName.empty())
        ::SetEnvironmentVariableA(variableName.c_str(),
                                  hadPrevious ? previousValue.c_str() : nullptr);
    if (!started)
        throw std::runtime_error("cannot start " + program + " (error " +
                                 std::to_string(startError) + ")");
    // After a kill the second wait makes sure the process has ended before its exit code is read,
    // so the code is 0xDEAD.
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) ==
        WAIT_TIMEOUT) {
        ::TerminateProcess(process.hProcess, 0xDEAD);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        run.timedOut = true;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // 0xC0000005 has both top bits set and counts as crashed; the abort code 3 and the timeout
    // code 0xDEAD do not.
    run.exitCode = static_cast<int>(code);
    // abort() ends with 3; an unhandled fault with an NTSTATUS such as 0xC0000005.
    run.crashed = (code & 0xC0000000u) == 0xC0000000u;
#else
    // Flushes pending stdio output, so buffered text is not copied into the child and written
    // twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // 126 and 127 mark a failed change of directory and a failed exec; _exit skips the atexit
        // handlers and stdio flushes copied from the parent.
        if (::chdir(run.dir.c_str()) != 0)
            ::_exit(126);
        // putenv runs in the child only, and execl passes the child's environment on to the
        // program.
        if (!child_variable.empty())
            ::putenv(const_cast<char*>(child_variable.c_str()));
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // WNOHANG polls every 2 ms, so the deadline can be checked between polls.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status)) {
        run.crashed = true;
        run.exitCode = WTERMSIG(status);
    } else {
        run.exitCode = WEXITSTATUS(status);
    }
#endif
    // Read only after the child has ended, so both files are complete.
    run.out = readAll(outPath);
    run.err = readAll(errPath);
    return run;
}

} // namespace qjtest
