// The take-over of a launched program's heap (launched.h): every module's import address
// table, every runtime's export table, and the loader's notification for modules loaded
// later. A module's tables are read only where its headers say they lie within the image
// and the pages are readable: a table that cannot be read is skipped, with one line in the
// log, and never faults.
#include "launched/launched.h"

#include "outputs/outputs.h"

#include <cstdio>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

namespace velt::zur::memory::launched {

namespace {

std::uintptr_t self_base = 0;

// --- Reading an image ------------------------------------------------------------------

// A module as mapped: reads are allowed only inside [base, base + size) and on committed,
// readable pages.
class Image {
public:
    explicit Image(std::uintptr_t base) : base_(base) {
        IMAGE_DOS_HEADER dos;
        size_ = 4096;
        if (!copy(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0)
            return;
        if (!copy(static_cast<std::uint32_t>(dos.e_lfanew), &nt_, sizeof nt_) ||
            nt_.Signature != IMAGE_NT_SIGNATURE ||
            nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC)
            return;
        size_ = nt_.OptionalHeader.SizeOfImage;
        valid_ = size_ >= 4096;
    }
    bool valid() const { return valid_; }
    std::uintptr_t base() const { return base_; }
    std::uintptr_t size() const { return size_; }

    // The directory's RVA and size, false when it is absent or out of the image.
    bool directory(int index, std::uint32_t& rva, std::uint32_t& size) const {
        if (static_cast<DWORD>(index) >= nt_.OptionalHeader.NumberOfRvaAndSizes)
            return false;
        rva = nt_.OptionalHeader.DataDirectory[index].VirtualAddress;
        size = nt_.OptionalHeader.DataDirectory[index].Size;
        return rva != 0 && rva < size_ && size <= size_ - rva;
    }

    // Whether [rva, rva + bytes) lies in the image on readable pages.
    bool readable(std::uintptr_t rva, std::size_t bytes) const {
        if (bytes == 0 || rva >= size_ || bytes > size_ - rva)
            return false;
        std::uintptr_t at = base_ + rva;
        const std::uintptr_t end = at + bytes;
        while (at < end) {
            MEMORY_BASIC_INFORMATION info;
            if (::VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0 ||
                info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
                return false;
            at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        }
        return true;
    }

    bool copy(std::uintptr_t rva, void* out, std::size_t bytes) const {
        if (!readable(rva, bytes))
            return false;
        std::memcpy(out, reinterpret_cast<const void*>(base_ + rva), bytes);
        return true;
    }

    const IMAGE_NT_HEADERS& headers() const { return nt_; }

private:
    std::uintptr_t base_;
    std::uintptr_t size_ = 0;
    IMAGE_NT_HEADERS nt_{};
    bool valid_ = false;
};

// Writes one pointer-sized slot of a module's read-only table.
bool writeSlot(void* slot, const void* value, std::size_t bytes) {
    DWORD previous = 0;
    if (!::VirtualProtect(slot, bytes, PAGE_READWRITE, &previous))
        return false;
    std::memcpy(slot, value, bytes);
    ::VirtualProtect(slot, bytes, previous, &previous);
    ::FlushInstructionCache(::GetCurrentProcess(), slot, bytes);
    return true;
}

void logLine(const char* text) { outputs::debugLine(text); }

// The file name of a module (after its last folder separator).
void moduleFileName(std::uintptr_t base, char* out, std::size_t capacity, char* path = nullptr,
                    std::size_t pathCapacity = 0) {
    char full[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(reinterpret_cast<HMODULE>(base), full, sizeof full);
    if (length == 0 || length >= sizeof full) {
        std::snprintf(out, capacity, "module at 0x%llx", static_cast<unsigned long long>(base));
        if (path != nullptr)
            std::snprintf(path, pathCapacity, "%s", out);
        return;
    }
    const char* start = full;
    for (const char* c = full; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/')
            start = c + 1;
    std::snprintf(out, capacity, "%s", start);
    if (path != nullptr)
        std::snprintf(path, pathCapacity, "%s", full);
}

// --- Replacement lookup ---------------------------------------------------------------

// The replacement for an address an import slot holds: one of a runtime's original
// functions. Null when the address is none of them.
struct Redirect {
    void* from;
    void* to;
};
Redirect redirects[8];
int redirect_count = 0;

void* replacementFor(std::uintptr_t address) {
    for (int i = 0; i < redirect_count; ++i)
        if (reinterpret_cast<std::uintptr_t>(redirects[i].from) == address)
            return redirects[i].to;
    for (int r = 0; r < runtime_count; ++r) {
        if (address < runtimes[r].base || address >= runtimes[r].end)
            continue;
        for (int f = 0; f < kFunctionCount; ++f)
            if (reinterpret_cast<std::uintptr_t>(runtimes[r].original[f]) == address)
                return replacement(r, static_cast<Function>(f));
    }
    return nullptr;
}

// --- Import address tables ---------------------------------------------------------------

// Replaces every slot of the array at rva (ending at a null slot, or after `limit` bytes
// when limit is set) that holds a runtime's original function. False when the array
// could not be read.
bool patchSlots(const Image& image, std::uintptr_t rva, std::uint32_t limit) {
    for (std::uint32_t offset = 0;; offset += sizeof(std::uintptr_t)) {
        if (limit != 0 && offset + sizeof(std::uintptr_t) > limit)
            return true;
        std::uintptr_t value = 0;
        if (!image.copy(rva + offset, &value, sizeof value))
            return false;
        if (value == 0 && limit == 0)
            return true;
        if (void* replaced = replacementFor(value)) {
            void* slot = reinterpret_cast<void*>(image.base() + rva + offset);
            writeSlot(slot, &replaced, sizeof replaced);
        }
    }
}

// Patches the import address tables of the module at base: every import descriptor's
// table, then the whole import address directory (which also holds tables a descriptor
// may describe oddly). Forwarded and ordinal imports hold the resolved address like any
// other, and are found by it.
void patchImports(std::uintptr_t base) {
    if (base == self_base)
        return;
    const Image image(base);
    if (!image.valid())
        return;
    bool unreadable = false;
    std::uint32_t rva = 0, size = 0;
    if (image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT, rva, size)) {
        // At most as many descriptors as fit in the image; the table ends at an empty one.
        for (std::uintptr_t at = rva;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            IMAGE_IMPORT_DESCRIPTOR descriptor;
            if (!image.copy(at, &descriptor, sizeof descriptor)) {
                unreadable = true;
                break;
            }
            if (descriptor.Name == 0 && descriptor.FirstThunk == 0)
                break;
            if (descriptor.FirstThunk != 0 && !patchSlots(image, descriptor.FirstThunk, 0))
                unreadable = true;
        }
    }
    if (image.directory(IMAGE_DIRECTORY_ENTRY_IAT, rva, size) && !patchSlots(image, rva, size))
        unreadable = true;
    if (unreadable) {
        char name[MAX_PATH], line[MAX_PATH + 96];
        moduleFileName(base, name, sizeof name);
        std::snprintf(line, sizeof line,
                      "quorrick: the import table of %s cannot be read: its heap calls are not "
                      "guarded\n",
                      name);
        logLine(line);
    }
}

// --- Export tables ---------------------------------------------------------------------

// An export's RVA must lie above the module's base, within 4 GiB on x86-64: each
// replacement a runtime exports is reached through a jump placed just past its image.
struct Jump {
    unsigned char code[6]; // jmp [rip+2]: to `target`, past the two bytes of padding
    unsigned char pad[2];
    void* target;
};
static_assert(sizeof(void*) != 8 || sizeof(Jump) == 16, "one jump per 16 bytes");

void* jumpsNear(const Image& image, std::size_t count) {
    const std::size_t bytes = (count * sizeof(Jump) + 4095) & ~std::size_t{4095};
    constexpr std::uintptr_t kGranule = 64 * 1024;
    std::uintptr_t at = (image.base() + image.size() + kGranule - 1) & ~(kGranule - 1);
    for (int tries = 0; tries < 4096; ++tries, at += kGranule) {
        if (void* pages = ::VirtualAlloc(reinterpret_cast<void*>(at), bytes,
                                         MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
            return pages;
    }
    return nullptr;
}

// Points the runtime's exports of its heap functions at this DLL's replacements.
void patchExports(int index) {
    const Image image(runtimes[index].base);
    std::uint32_t rva = 0, size = 0;
    IMAGE_EXPORT_DIRECTORY exports;
    if (!image.valid() || !image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT, rva, size) ||
        !image.copy(rva, &exports, sizeof exports))
        return;
    const std::uint32_t functions = exports.AddressOfFunctions;
    if (!image.readable(functions, std::size_t{exports.NumberOfFunctions} * 4))
        return;
    auto* rvas = reinterpret_cast<std::uint32_t*>(image.base() + functions);
    Jump* jumps = nullptr;
    if (sizeof(void*) == 8) {
        jumps = static_cast<Jump*>(jumpsNear(image, kFunctionCount));
        if (jumps == nullptr)
            return;
    }
    for (int f = 0; f < kFunctionCount; ++f) {
        const auto originalAddress = reinterpret_cast<std::uintptr_t>(runtimes[index].original[f]);
        void* target = replacement(index, static_cast<Function>(f));
        if (originalAddress == 0 || target == nullptr)
            continue;
        std::uintptr_t destination = reinterpret_cast<std::uintptr_t>(target);
        if (jumps != nullptr) {
            Jump& jump = jumps[f];
            const unsigned char code[6] = {0xFF, 0x25, 2, 0, 0, 0};
            std::memcpy(jump.code, code, sizeof code);
            jump.pad[0] = jump.pad[1] = 0xCC;
            jump.target = target;
            destination = reinterpret_cast<std::uintptr_t>(&jump);
        }
        const auto newRva = static_cast<std::uint32_t>(destination - image.base());
        // Every export slot that names the original (one function may have several names).
        for (DWORD i = 0; i < exports.NumberOfFunctions; ++i)
            if (image.base() + rvas[i] == originalAddress)
                writeSlot(&rvas[i], &newRva, sizeof newRva);
    }
    if (jumps != nullptr) {
        DWORD previous = 0;
        ::VirtualProtect(jumps, kFunctionCount * sizeof(Jump), PAGE_EXECUTE_READ, &previous);
        ::FlushInstructionCache(::GetCurrentProcess(), jumps, kFunctionCount * sizeof(Jump));
    }
}

// --- Modules ----------------------------------------------------------------------------

// Registers the module at base when it is a runtime (its exports then name this DLL's
// functions), and patches its imports.
void takeOverModule(std::uintptr_t base) {
    if (base == self_base)
        return;
    char name[MAX_PATH];
    moduleFileName(base, name, sizeof name);
    const int known = runtime_count;
    const int index = registerRuntime(base, name);
    if (index >= known)
        patchExports(index);
    patchImports(base);
}

// The loader's notification of a DLL loaded later: sent once the DLL is mapped and its
// imports bound, before its entry point runs.
struct DllNotificationData {
    ULONG flags;
    const void* fullName;
    const void* baseName;
    PVOID base;
    ULONG size;
};
using DllNotification = VOID(CALLBACK*)(ULONG reason, const DllNotificationData* data, PVOID);
using RegisterNotification = LONG(NTAPI*)(ULONG, DllNotification, PVOID, PVOID*);
using UnregisterNotification = LONG(NTAPI*)(PVOID);
void* notification_cookie = nullptr;

VOID CALLBACK moduleLoaded(ULONG reason, const DllNotificationData* data, PVOID) {
    constexpr ULONG kLoaded = 1;
    if (reason == kLoaded && data != nullptr)
        takeOverModule(reinterpret_cast<std::uintptr_t>(data->base));
}

// --- System modules, for the leak report's filter -------------------------------------------

struct Span {
    std::uintptr_t base, end;
};
Span system_modules[512];
volatile long system_module_count = 0;
char system_folder[MAX_PATH];
std::size_t system_folder_length = 0;

void noteIfSystem(std::uintptr_t base) {
    char name[MAX_PATH], path[MAX_PATH];
    moduleFileName(base, name, sizeof name, path, sizeof path);
    const bool system = system_folder_length != 0 &&
                        ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path,
                                         static_cast<int>(system_folder_length), system_folder,
                                         static_cast<int>(system_folder_length)) == CSTR_EQUAL;
    if ((system || isRuntimeName(name) || base == self_base) && system_module_count < 512) {
        const Image image(base);
        system_modules[system_module_count] = {base, base + (image.valid() ? image.size() : 0)};
        ::InterlockedIncrement(&system_module_count);
    }
}

VOID CALLBACK moduleLoadedNoted(ULONG reason, const DllNotificationData* data, PVOID context) {
    moduleLoaded(reason, data, context);
    if (reason == 1 && data != nullptr)
        noteIfSystem(reinterpret_cast<std::uintptr_t>(data->base));
}

template <class Visit> void forEachModule(Visit&& visit) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Module32First(snapshot, &entry); more;
         more = ::Module32Next(snapshot, &entry))
        visit(reinterpret_cast<std::uintptr_t>(entry.modBaseAddr));
    ::CloseHandle(snapshot);
}

} // namespace

void takeOver(std::uintptr_t self) {
    self_base = self;
    // The Windows folder: its modules (the system's DLLs, and Wine's) are the system's.
    const UINT length = ::GetWindowsDirectoryA(system_folder, sizeof system_folder - 1);
    if (length != 0 && length < sizeof system_folder - 1) {
        system_folder[length] = '\\';
        system_folder_length = length + 1;
    }
    // Runtimes first, so that every module's imports of any of them are found.
    forEachModule([](std::uintptr_t base) {
        char name[MAX_PATH];
        moduleFileName(base, name, sizeof name);
        if (base != self_base && registerRuntime(base, name) >= 0)
            patchExports(runtime_count - 1);
        noteIfSystem(base);
    });
    forEachModule([](std::uintptr_t base) { patchImports(base); });
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    const auto registerNotification = reinterpret_cast<RegisterNotification>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    if (registerNotification != nullptr)
        registerNotification(0, &moduleLoadedNoted, nullptr, &notification_cookie);
}

void redirectImport(void* from, void* to) {
    if (from == nullptr || redirect_count == 8)
        return;
    redirects[redirect_count++] = {from, to};
    forEachModule([](std::uintptr_t base) { patchImports(base); });
}

void stopTakingOver() {
    if (notification_cookie == nullptr)
        return;
    const auto unregisterNotification =
        reinterpret_cast<UnregisterNotification>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "LdrUnregisterDllNotification")));
    if (unregisterNotification != nullptr)
        unregisterNotification(notification_cookie);
    notification_cookie = nullptr;
}

bool inSystemOrRuntime(std::uintptr_t address) {
    const long count = system_module_count;
    for (long i = 0; i < count; ++i)
        if (address >= system_modules[i].base && address < system_modules[i].end)
            return true;
    return false;
}

} // namespace velt::zur::memory::launched
