// A planted-bug program as the platform's own compiler builds one (clang in its mode,
// lld-link, a PDB beside it) against msvcrt.dll, with no start-up code of a C runtime:
// "double-free" releases a block twice, "leak" leaves one from leakyFunction.
using size_t = decltype(sizeof 0);

extern "C" {
void* __cdecl malloc(size_t size);
void __cdecl free(void* p);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
}

namespace {

bool endsWith(const char* text, const char* tail) {
    size_t n = 0, m = 0;
    while (text[n] != 0)
        ++n;
    while (tail[m] != 0)
        ++m;
    if (m > n)
        return false;
    for (size_t i = 0; i < m; ++i)
        if (text[n - m + i] != tail[i])
            return false;
    return true;
}

// "pointer 0x..." on standard output, as the other planted programs print it.
void show(const void* p) {
    char text[32] = "pointer 0x";
    size_t at = 10;
    auto value = reinterpret_cast<unsigned long long>(p);
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (count > 0)
        text[at++] = digits[--count];
    text[at++] = '\n';
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, static_cast<unsigned long>(at),
              &written, nullptr);
}

__declspec(noinline) void* leakyFunction(size_t size) {
    return malloc(size); // site: platform leak
}

} // namespace

extern "C" void plantedEntry() {
    const char* line = GetCommandLineA();
    if (endsWith(line, "double-free")) {
        void* p = malloc(24);
        show(p);
        free(p);
        free(p);
    } else if (endsWith(line, "leak")) {
        show(leakyFunction(100));
    }
    ExitProcess(0);
}
