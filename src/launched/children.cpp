// The children of a launched program, started with the DLL loaded like the program
// itself, when the launcher was asked to follow them (--follow-children).
#include "launched/launched.h"

#include "outputs/outputs.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace velt::zur::memory::launched {

namespace {

wchar_t self_path[MAX_PATH];

using CreateW = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                              DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
using CreateA = BOOL(WINAPI*)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                              DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);
CreateW create_w = nullptr;
CreateA create_a = nullptr;

// An environment block with QUORRICK_LAUNCHED=1 added at its end (null: the process's own
// environment, which holds the variable while the child is made).
template <class Char> Char* withLaunchVariable(const Char* block) {
    static const char kEntry[] = "QUORRICK_LAUNCHED=1";
    std::size_t length = 0;
    while (block[length] != 0 || block[length + 1] != 0)
        ++length;
    const std::size_t total = length + 1 + sizeof kEntry + 1;
    auto* copy = static_cast<Char*>(::HeapAlloc(::GetProcessHeap(), 0, total * sizeof(Char)));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, block, (length + 1) * sizeof(Char));
    for (std::size_t i = 0; i < sizeof kEntry; ++i)
        copy[length + 1 + i] = static_cast<Char>(kEntry[i]);
    copy[total - 1] = 0;
    return copy;
}

// Whether a child of this word size: the DLL of this word size can be loaded only there.
bool sameWordSize(HANDLE process) {
    BOOL child = FALSE, self = FALSE;
    ::IsWow64Process(process, &child);
    ::IsWow64Process(::GetCurrentProcess(), &self);
    return child == self;
}

template <class Create, class... Args>
BOOL startFollowed(Create create, void* environment, bool unicode, DWORD flags,
                   LPPROCESS_INFORMATION info, Args... args) {
    void* given = environment;
    if (environment != nullptr)
        given =
            unicode
                ? static_cast<void*>(withLaunchVariable(static_cast<const wchar_t*>(environment)))
                : static_cast<void*>(withLaunchVariable(static_cast<const char*>(environment)));
    else
        ::SetEnvironmentVariableW(kLaunchVariable, L"1");
    const BOOL made =
        create(args..., flags | CREATE_SUSPENDED, given != nullptr ? given : environment, info);
    if (environment == nullptr)
        ::SetEnvironmentVariableW(kLaunchVariable, nullptr);
    else if (given != nullptr)
        ::HeapFree(::GetProcessHeap(), 0, given);
    if (!made)
        return made;
    char error[128];
    if (!sameWordSize(info->hProcess) || !loadInto(info->hProcess, self_path, error, sizeof error))
        outputs::debugLine("quorrick: a child process runs without the guarded heap\n");
    if ((flags & CREATE_SUSPENDED) == 0)
        ::ResumeThread(info->hThread);
    return made;
}

// CreateProcessW and CreateProcessA as the launched program calls them.
BOOL WINAPI createProcessW(LPCWSTR application, LPWSTR command, LPSECURITY_ATTRIBUTES process,
                           LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                           LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                           LPPROCESS_INFORMATION info) {
    const bool unicode = (flags & CREATE_UNICODE_ENVIRONMENT) != 0;
    return startFollowed(
        [&](LPCWSTR a, LPWSTR c, DWORD f, LPVOID e, LPPROCESS_INFORMATION i) {
            return create_w(a, c, process, thread, inherit, f, e, directory, startup, i);
        },
        environment, unicode, flags, info, application, command);
}

BOOL WINAPI createProcessA(LPCSTR application, LPSTR command, LPSECURITY_ATTRIBUTES process,
                           LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                           LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                           LPPROCESS_INFORMATION info) {
    const bool unicode = (flags & CREATE_UNICODE_ENVIRONMENT) != 0;
    return startFollowed(
        [&](LPCSTR a, LPSTR c, DWORD f, LPVOID e, LPPROCESS_INFORMATION i) {
            return create_a(a, c, process, thread, inherit, f, e, directory, startup, i);
        },
        environment, unicode, flags, info, application, command);
}

} // namespace

void followChildren() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&followChildren), &self);
    if (::GetModuleFileNameW(self, self_path, MAX_PATH) == 0)
        return;
    // Each of kernelbase.dll's (where the api sets lead) and kernel32.dll's exports; the
    // innermost, kernelbase.dll's, makes the process (kernel32.dll's may call it through
    // its own import, which then leads here).
    for (const wchar_t* name : {L"kernelbase.dll", L"kernel32.dll"}) {
        const HMODULE module = ::GetModuleHandleW(name);
        if (module == nullptr)
            continue;
        auto* w = reinterpret_cast<void*>(::GetProcAddress(module, "CreateProcessW"));
        auto* a = reinterpret_cast<void*>(::GetProcAddress(module, "CreateProcessA"));
        if (create_w == nullptr)
            create_w = reinterpret_cast<CreateW>(w);
        if (create_a == nullptr)
            create_a = reinterpret_cast<CreateA>(a);
        redirectImport(w, reinterpret_cast<void*>(&createProcessW));
        redirectImport(a, reinterpret_cast<void*>(&createProcessA));
    }
}

} // namespace velt::zur::memory::launched
