// A program that links no C runtime DLL (as one that links its runtime statically): it
// writes one line through the system and ends. Its entry is the one the linker names.
#include <windows.h>

extern "C" void mainCRTStartup() {
    static const char text[] = "no runtime\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
    ExitProcess(0);
}
