// quorrick-run.exe: runs an unmodified Windows program with its C runtime heap served by
// Quorrick.dll (src/launched/). It starts the program suspended, loads the DLL of its own
// word size (from its own folder) into it before any of the program's code runs, and
// resumes it; the program's standard handles, command line, current folder and exit code
// are its own. The files of the run go into a run folder, as under the Linux launcher.
//
//   quorrick-run.exe [-o DIR] [--follow-children] PROGRAM[.exe] [ARGS...]
#include "launched/launched.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

constexpr bool k64 = sizeof(void*) == 8;
constexpr int kUsage = 2;

std::string narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0));
    return out;
}

void say(const std::string& line) {
    std::fprintf(stderr, "quorrick-run: %s\n", line.c_str());
    std::fflush(stderr);
}

// The rest of the raw command line after `skip` arguments, as the system splits it: the
// program's own arguments stay exactly as they were typed.
const wchar_t* afterArguments(const wchar_t* line, int skip) {
    for (int i = 0; i < skip; ++i) {
        while (*line == L' ' || *line == L'\t')
            ++line;
        bool quoted = false;
        while (*line != 0 && (quoted || (*line != L' ' && *line != L'\t'))) {
            if (*line == L'\\') {
                int slashes = 0;
                while (*line == L'\\') {
                    ++slashes;
                    ++line;
                }
                if (*line == L'"' && slashes % 2 == 1)
                    ++line;
                continue;
            }
            if (*line == L'"')
                quoted = !quoted;
            ++line;
        }
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

// --- The program's file ---------------------------------------------------------------------

struct ProgramFile {
    WORD machine = 0;
    bool importsRuntime = false;
    bool readable = false;
};

bool runtimeImportName(const char* name) {
    auto starts = [name](const char* prefix) {
        return ::_strnicmp(name, prefix, std::strlen(prefix)) == 0;
    };
    return starts("msvcr") || starts("ucrtbase") || starts("api-ms-win-crt-") ||
           starts("libstdc++") || starts("libc++.") || starts("crtdll.");
}

// Reads the program's machine and whether its import table names a C runtime module.
ProgramFile readProgram(const std::wstring& path) {
    ProgramFile out;
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return out;
    LARGE_INTEGER size{};
    ::GetFileSizeEx(file, &size);
    std::vector<unsigned char> bytes(
        static_cast<std::size_t>(size.QuadPart > (256 << 20) ? 0 : size.QuadPart));
    DWORD got = 0;
    const bool read =
        !bytes.empty() &&
        ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
        got == bytes.size();
    ::CloseHandle(file);
    if (!read)
        return out;
    auto fits = [&](std::size_t at, std::size_t n) {
        return at <= bytes.size() && n <= bytes.size() - at;
    };
    IMAGE_DOS_HEADER dos;
    if (!fits(0, sizeof dos))
        return out;
    std::memcpy(&dos, bytes.data(), sizeof dos);
    const auto pe = static_cast<std::size_t>(dos.e_lfanew);
    IMAGE_FILE_HEADER header;
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || !fits(pe, 4 + sizeof header) ||
        std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0)
        return out;
    std::memcpy(&header, bytes.data() + pe + 4, sizeof header);
    out.machine = header.Machine;
    out.readable = true;
    const std::size_t optional = pe + 4 + sizeof header;
    WORD magic = 0;
    if (!fits(optional, 2))
        return out;
    std::memcpy(&magic, bytes.data() + optional, 2);
    // The import directory's RVA, from the optional header of the program's own kind.
    std::size_t directories = 0;
    if (magic == 0x10b)
        directories = optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
    else if (magic == 0x20b)
        directories = optional + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
    else
        return out;
    IMAGE_DATA_DIRECTORY imports;
    if (!fits(directories + IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof imports, sizeof imports))
        return out;
    std::memcpy(&imports,
                bytes.data() + directories + IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof imports,
                sizeof imports);
    const std::size_t sections = optional + header.SizeOfOptionalHeader;
    auto offsetOf = [&](DWORD rva, std::size_t& at) {
        for (WORD i = 0; i < header.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section;
            if (!fits(sections + i * sizeof section, sizeof section))
                return false;
            std::memcpy(&section, bytes.data() + sections + i * sizeof section, sizeof section);
            const DWORD span = section.Misc.VirtualSize > section.SizeOfRawData
                                   ? section.Misc.VirtualSize
                                   : section.SizeOfRawData;
            if (rva >= section.VirtualAddress && rva < section.VirtualAddress + span) {
                at = rva - section.VirtualAddress + section.PointerToRawData;
                return true;
            }
        }
        return false;
    };
    std::size_t at = 0;
    if (imports.VirtualAddress == 0 || !offsetOf(imports.VirtualAddress, at))
        return out;
    for (;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        if (!fits(at, sizeof descriptor))
            break;
        std::memcpy(&descriptor, bytes.data() + at, sizeof descriptor);
        if (descriptor.Name == 0)
            break;
        std::size_t name = 0;
        if (!offsetOf(descriptor.Name, name) || !fits(name, 1))
            continue;
        const std::string text(
            reinterpret_cast<const char*>(bytes.data() + name),
            ::strnlen(reinterpret_cast<const char*>(bytes.data() + name), bytes.size() - name));
        if (runtimeImportName(text.c_str()))
            out.importsRuntime = true;
    }
    return out;
}

// --- The run folder ---------------------------------------------------------------------

std::wstring fullPath(const std::wstring& path) {
    wchar_t buffer[4096];
    const DWORD length = ::GetFullPathNameW(path.c_str(), 4096, buffer, nullptr);
    return length != 0 && length < 4096 ? std::wstring(buffer) : path;
}

bool makeFolder(const std::wstring& path) {
    return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring newRunFolder(const std::wstring& name) {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    wchar_t stamp[64];
    std::swprintf(stamp, 64, L"%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    const std::wstring base = L"quorrick-run." + name + L"." + stamp;
    for (int n = 0; n < 1000; ++n) {
        const std::wstring candidate = n == 0 ? base : base + L"." + std::to_wstring(n);
        if (::CreateDirectoryW(candidate.c_str(), nullptr))
            return fullPath(candidate);
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return {};
}

void writeText(const std::wstring& path, const std::string& text) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

std::string readText(const std::wstring& path) {
    std::string text;
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    ::CloseHandle(file);
    return text;
}

// The settings text the program reads: MemorySettings.dat, a line end, QUORRICK_SETTINGS.
std::string settingsText() {
    std::string text = readText(L"MemorySettings.dat");
    text += "\n";
    if (const char* variable = std::getenv("QUORRICK_SETTINGS"))
        text += variable;
    return text + "\n";
}

// --- After the run ------------------------------------------------------------------------

struct Module {
    std::string name;
    unsigned long long base, size;
};

// An error report's block and sites, with each address's module and offset.
void showError(const std::string& text) {
    std::string program = "?", pid = "?", pointer;
    std::vector<Module> modules;
    std::vector<std::string> lines;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            first = false;
            continue;
        }
        char name[512];
        unsigned long long base = 0, size = 0;
        if (line.rfind("program ", 0) == 0) {
            const std::size_t at = line.rfind(" pid ");
            program = line.substr(8, at == std::string::npos ? std::string::npos : at - 8);
            if (at != std::string::npos)
                pid = line.substr(at + 5);
        } else if (line.rfind("pointer ", 0) == 0) {
            char address[64], bytes[64];
            if (std::sscanf(line.c_str(), "pointer %63s size %63s", address, bytes) == 2)
                pointer = std::string(address) + (std::strcmp(bytes, "unknown") == 0
                                                      ? " (size unknown)"
                                                      : " (" + std::string(bytes) + " bytes)");
        } else if (std::sscanf(line.c_str(), "module %511s 0x%llx 0x%llx", name, &base, &size) ==
                   3) {
            modules.push_back({name, base, size});
        } else if (line == "allocated at" || line == "released at") {
            lines.push_back("  " + line + ":");
        } else if (line.rfind("0x", 0) == 0) {
            const unsigned long long address = std::strtoull(line.c_str(), nullptr, 16);
            std::string where;
            for (const Module& m : modules)
                if (address >= m.base && address < m.base + m.size) {
                    const std::size_t slash = m.name.find_last_of("\\/");
                    char offset[32];
                    std::snprintf(offset, sizeof offset, "+0x%llx", address - m.base);
                    where = " [" + m.name.substr(slash == std::string::npos ? 0 : slash + 1) +
                            offset + "]";
                }
            char number[16];
            std::snprintf(number, sizeof number, "    #%zu ", lines.size() - 1);
            lines.push_back(number + line + where);
        }
    }
    std::string head = program + " (pid " + pid + ")";
    if (!pointer.empty())
        head += ": pointer " + pointer;
    say(head);
    for (const std::string& line : lines)
        std::fprintf(stderr, "%s\n", line.c_str());
}

// Whether the run left an error or leak report; shows each error report.
bool showReports(const std::wstring& run) {
    bool noteworthy = false;
    WIN32_FIND_DATAW folder;
    const HANDLE folders = ::FindFirstFileW((run + L"\\*.*").c_str(), &folder);
    if (folders == INVALID_HANDLE_VALUE)
        return false;
    do {
        if ((folder.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            folder.cFileName[0] == L'.')
            continue;
        const std::wstring path = run + L"\\" + folder.cFileName;
        const std::string error = readText(path + L"\\error.txt");
        if (!error.empty()) {
            noteworthy = true;
            showError(error);
        }
        WIN32_FIND_DATAW file;
        const HANDLE files = ::FindFirstFileW((path + L"\\*").c_str(), &file);
        if (files == INVALID_HANDLE_VALUE)
            continue;
        do {
            if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                continue;
            const std::string head = readText(path + L"\\" + file.cFileName).substr(0, 20);
            if (head == "# Leak report format")
                noteworthy = true;
        } while (::FindNextFileW(files, &file));
        ::FindClose(files);
    } while (::FindNextFileW(folders, &folder));
    ::FindClose(folders);
    return noteworthy;
}

void usage() {
    std::fprintf(stderr,
                 "usage: quorrick-run.exe [-o DIR] [--follow-children] PROGRAM[.exe] [ARGS...]\n"
                 "Runs PROGRAM with its C runtime heap guarded by Quorrick.dll (found beside this\n"
                 "launcher; this one is for %s programs). The run's files go into DIR (made if\n"
                 "missing), else into a new quorrick-run.PROGRAM.YYYYmmdd-HHMMSS here.\n"
                 "  --follow-children  the program's child processes are guarded too\n",
                 k64 ? "64-bit" : "32-bit");
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring output;
    bool follow = false;
    int index = 1;
    for (; index < argc; ++index) {
        const std::wstring arg = argv[index];
        if ((arg == L"-o" || arg == L"--output") && index + 1 < argc) {
            output = argv[++index];
        } else if (arg == L"-o" || arg == L"--output") {
            say(narrow(arg) + " needs a folder");
            return kUsage;
        } else if (arg == L"--follow-children") {
            follow = true;
        } else if (arg == L"-h" || arg == L"--help") {
            usage();
            return 0;
        } else if (arg == L"--") {
            ++index;
            break;
        } else if (arg.size() > 1 && arg[0] == L'-') {
            say("unknown option " + narrow(arg) + " (see --help)");
            return kUsage;
        } else {
            break;
        }
    }
    if (index >= argc) {
        usage();
        return kUsage;
    }
    const std::wstring program = argv[index];
    wchar_t found[4096];
    if (::SearchPathW(nullptr, program.c_str(), L".exe", 4096, found, nullptr) == 0) {
        say(narrow(program) + ": command not found");
        return 127;
    }
    const ProgramFile file = readProgram(found);
    const WORD own = k64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
    if (file.readable && file.machine != own) {
        const bool other64 = file.machine == IMAGE_FILE_MACHINE_AMD64;
        if (other64 || file.machine == IMAGE_FILE_MACHINE_I386) {
            say(narrow(program) + " is a " + (other64 ? "64-bit" : "32-bit") +
                " program: run it with the " + (other64 ? "64-bit" : "32-bit") +
                " quorrick-run.exe (this one is " + (k64 ? "64-bit" : "32-bit") + ")");
        } else {
            say(narrow(program) + " is not an x86 Windows program");
        }
        return kUsage;
    }
    std::wstring name = found;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    if (name.size() > 4 && ::_wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0)
        name.resize(name.size() - 4);
    if (file.readable && !file.importsRuntime)
        say(narrow(name) +
            ".exe imports no C runtime DLL (its runtime is linked in): its heap is not guarded");

    wchar_t self[4096];
    const DWORD selfLength = ::GetModuleFileNameW(nullptr, self, 4096);
    std::wstring dll(self, selfLength);
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"Quorrick.dll";
    if (::GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
        say("Quorrick.dll not found beside the launcher (" + narrow(dll) + ")");
        return 1;
    }

    std::wstring run;
    if (!output.empty()) {
        if (!makeFolder(output)) {
            say("cannot make the run folder " + narrow(output));
            return 1;
        }
        run = fullPath(output);
    } else {
        run = newRunFolder(name);
        if (run.empty()) {
            say("cannot make the run folder here (give one with -o DIR)");
            return 1;
        }
    }
    std::wstring command = afterArguments(::GetCommandLineW(), index);
    writeText(run + L"\\command.txt", narrow(command) + "\n");
    writeText(run + L"\\settings.txt", settingsText());

    namespace qjl = velt::zur::memory::launched;
    // Released blocks are held back (4 MiB in all) so that a write through a stale pointer
    // is found; a value in QUORRICK_SETTINGS wins, being read after this one.
    wchar_t given[8192];
    const DWORD givenLength = ::GetEnvironmentVariableW(L"QUORRICK_SETTINGS", given, 8192);
    const std::wstring settings =
        std::wstring(L"release_quarantine 4194304") +
        (givenLength > 0 && givenLength < 8192 ? L" " + std::wstring(given) : L"");
    ::SetEnvironmentVariableW(L"QUORRICK_SETTINGS", settings.c_str());
    ::SetEnvironmentVariableW(L"QUORRICK_RUN_DIR", run.c_str());
    ::SetEnvironmentVariableW(qjl::kLaunchVariable, L"1");
    if (follow)
        ::SetEnvironmentVariableW(qjl::kFollowVariable, L"1");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    if (!::CreateProcessW(found, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                          nullptr, &startup, &started)) {
        say("cannot start " + narrow(program) + " (error " + std::to_string(::GetLastError()) +
            ")");
        return 126;
    }
    ::SetEnvironmentVariableW(qjl::kLaunchVariable, nullptr);
    char error[256];
    if (!qjl::loadInto(started.hProcess, dll.c_str(), error, sizeof error)) {
        ::TerminateProcess(started.hProcess, 1);
        say("cannot load Quorrick.dll into " + narrow(name) + ": " + error);
        return 1;
    }
    // A Ctrl-C reaches the program, which decides; the launcher waits for it to end.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    ::ResumeThread(started.hThread);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    if (showReports(run))
        say("reports in " + narrow(run));
    return static_cast<int>(code);
}
