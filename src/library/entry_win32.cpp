// The library's load and unload entry on Windows: the loader's notifications to the DLL.
#include "library/library.h"
#include "platform/platform.h"

#include <windows.h>

// --- DLL entry -----------------------------------------------------------------------
// The runtime's DLL start-up constructs the library's static objects (the locks among
// them) before it calls DllMain for the process attach, and destroys them after DllMain
// has returned from the process detach: the handlers run between the two.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        velt::zur::memory::detail::startLibrary();
        break;
    case DLL_PROCESS_DETACH:
        velt::zur::memory::detail::stopLibrary();
        // The handler lives in this DLL's code, which may be unloaded now.
        velt::zur::memory::platform::removeProbeHandler();
        velt::zur::memory::platform::stopModuleNotifications();
        break;
    default: // thread attach and detach: nothing to do
        break;
    }
    return TRUE;
}
