// Loading the DLL into a process started suspended: the launcher's step, and the one for a
// followed child. Built into quorrick-run.exe as well as the DLL.
#include "launched/launched.h"

#include <cstdio>
#include <cwchar>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace velt::zur::memory::launched {

bool loadInto(void* process, const wchar_t* dllPath, char* error, std::size_t errorCapacity) {
    const std::size_t bytes = (std::wcslen(dllPath) + 1) * sizeof(wchar_t);
    void* remote =
        ::VirtualAllocEx(process, nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (remote == nullptr) {
        std::snprintf(error, errorCapacity, "no memory in the process (error %lu)",
                      ::GetLastError());
        return false;
    }
    // The system's DLLs lie at the same address in every process of one word size.
    auto* load = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    HANDLE thread = nullptr;
    if (::WriteProcessMemory(process, remote, dllPath, bytes, nullptr))
        thread = ::CreateRemoteThread(process, nullptr, 0, load, remote, 0, nullptr);
    if (thread == nullptr) {
        std::snprintf(error, errorCapacity, "no thread in the process (error %lu)",
                      ::GetLastError());
        ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
        return false;
    }
    ::WaitForSingleObject(thread, INFINITE);
    DWORD loaded = 0;
    ::GetExitCodeThread(thread, &loaded);
    ::CloseHandle(thread);
    ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    if (loaded == 0) {
        std::snprintf(error, errorCapacity, "the DLL did not load");
        return false;
    }
    return true;
}

} // namespace velt::zur::memory::launched
