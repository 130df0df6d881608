// Planted bugs for programs run by quorrick-run.exe: each mode makes one mistake, after
// printing the address the report will name on standard output. Built against each C
// runtime the toolchain offers (msvcrt.dll, and ucrtbase.dll through the api-ms-win-crt
// forwarders), with operator new and delete imported from the C++ runtime's DLL where
// the build links it dynamically.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace {

// Hides where a pointer came from, so that the compiler neither warns about nor removes
// the mismatched release.
template <class T> __attribute__((noinline)) T* launder(T* p) {
    asm volatile("" : "+r"(p));
    return p;
}

void show(const void* p) {
    std::printf("pointer 0x%llx\n",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    std::fflush(stdout);
}

__attribute__((noinline)) void* leakyFunction(std::size_t size) {
    return std::malloc(size); // site: leak
}

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "overrun") == 0) {
        char* p = launder(static_cast<char*>(std::malloc(13)));
        show(p);
        // Through volatile: a store just before the release is otherwise dropped.
        static_cast<volatile char*>(p)[13] = 'x';
        std::free(p);
    } else if (std::strcmp(mode, "double-free") == 0) {
        void* p = launder(std::malloc(24));
        show(p);
        std::free(p);
        std::free(launder(p));
    } else if (std::strcmp(mode, "foreign") == 0) {
        int local = 0;
        show(&local);
        std::free(launder(&local));
    } else if (std::strcmp(mode, "new-array-delete") == 0) {
        int* p = launder(new int[6]);
        show(p);
        delete launder(p);
    } else if (std::strcmp(mode, "malloc-delete") == 0) {
        int* p = launder(static_cast<int*>(std::malloc(sizeof(int))));
        show(p);
        delete launder(p);
    } else if (std::strcmp(mode, "aligned-free") == 0) {
        void* p = launder(_aligned_malloc(48, 64));
        show(p);
        std::free(p);
    } else if (std::strcmp(mode, "leak") == 0) {
        void* p = leakyFunction(100);
        show(p);
    } else if (std::strcmp(mode, "clean") == 0) {
        // Every family, aligned as the runtime promises, released by its own function;
        // _msize answers the requested size.
        char* c = static_cast<char*>(std::calloc(3, 7));
        void* a = _aligned_malloc(100, 256);
        int* n = new int(5);
        int* v = new int[9];
        char* s = _strdup("text");
        const bool fine = c != nullptr && c[20] == 0 && _msize(c) == 21 &&
                          reinterpret_cast<std::uintptr_t>(a) % 256 == 0 &&
                          reinterpret_cast<std::uintptr_t>(c) % (2 * sizeof(void*)) == 0 &&
                          std::strcmp(s, "text") == 0 && _msize(s) == 5;
        c = static_cast<char*>(std::realloc(c, 4000));
#if defined(_UCRT)
        c = static_cast<char*>(_recalloc(c, 2, 3000));
        const bool zeroed = c != nullptr && c[5999] == 0 && _msize(c) == 6000;
#else
        const bool zeroed = c != nullptr && _msize(c) == 4000;
#endif
        std::free(c);
        _aligned_free(a);
        delete n;
        delete[] v;
        std::free(s);
        std::printf("clean %s\n", fine && zeroed ? "ok" : "WRONG");
        return fine && zeroed ? 0 : 1;
    } else {
        std::fprintf(stderr, "planted: unknown mode '%s'\n", mode);
        return 2;
    }
    return 0;
}
