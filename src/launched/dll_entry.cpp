// The DLL's load and unload entry on Windows, for linked hosts and launched programs alike:
// the loader's notifications to the DLL. A program started by quorrick-run.exe has
// QUORRICK_LAUNCHED in its environment: the library then starts for it (aligned blocks,
// the launcher's texts and run folder, the error details) and takes over its heap.
#include "launched/launched.h"

#include "Quorrick.h"
#include "alloc/aligned.h"
#include "alloc/alloc.h"
#include "frame/settings.h"
#include "library/library.h"
#include "outputs/outputs.h"
#include "platform/platform.h"
#include "tracking/alloc_info_table.h"

#include <cstdlib>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace velt::zur::memory::launched {
namespace {

// Whether the launcher asked for the take-over; the variable is removed, so that the
// program's children start plain (followed children are given it again).
bool launchRequested() {
    wchar_t value[8];
    if (::GetEnvironmentVariableW(kLaunchVariable, value, 8) == 0)
        return false;
    ::SetEnvironmentVariableW(kLaunchVariable, nullptr);
    return true;
}

// The leak report's filter: a site is listed when one of its frames lies outside the
// runtimes, the system and this DLL (the program's own code made the request).
bool listedSite(const detail::AllocInfo& site) {
    for (std::int32_t i = 0; i < site.depth; ++i)
        if (!inSystemOrRuntime(site.frames[i]))
            return true;
    return site.depth == 0;
}

bool launched = false;

} // namespace
} // namespace velt::zur::memory::launched

namespace qjl = velt::zur::memory::launched;
namespace qjd = velt::zur::memory::detail;

// The runtime's DLL start-up constructs the library's static objects (the locks among
// them) before it calls DllMain for the process attach, and destroys them after DllMain
// has returned from the process detach: the handlers run between the two.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        qjl::launched = qjl::launchRequested();
        if (qjl::launched) {
            qjd::aligned_blocks = true;
            qjd::launcher_texts = true;
            velt::zur::memory::outputs::setRunFolder(std::getenv("QUORRICK_RUN_DIR"));
            velt::zur::memory::register_err_callback(&qjd::reportWithDetails);
        }
        qjd::startLibrary();
        if (qjl::launched) {
            if (!qjd::settings.leakreport_runtime)
                qjd::leak_site_listed = &qjl::listedSite;
            qjl::takeOver(reinterpret_cast<std::uintptr_t>(instance));
            wchar_t value[8];
            if (::GetEnvironmentVariableW(qjl::kFollowVariable, value, 8) != 0)
                qjl::followChildren();
        }
        break;
    case DLL_PROCESS_DETACH:
        if (qjl::launched) {
            qjl::stopTakingOver();
            // The leak report's module section: the modules loaded now.
            qjd::moduleTableRefresh();
        }
        qjd::stopLibrary();
        // The handler lives in this DLL's code, which may be unloaded now.
        velt::zur::memory::platform::removeProbeHandler();
        velt::zur::memory::platform::stopModuleNotifications();
        break;
    default: // thread attach and detach: nothing to do
        break;
    }
    return TRUE;
}
