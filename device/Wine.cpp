#include "Wine.h"

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <cstring>
#endif

namespace wine
{
   #if JUCE_WINDOWS
    namespace
    {
        FARPROC wineExport (const char* name)
        {
            // Wine's own system library has exports of its own; Windows' has none of them.
            const auto ntdll = ::GetModuleHandleW (L"ntdll.dll");
            return ntdll != nullptr ? ::GetProcAddress (ntdll, name) : nullptr;
        }

        bool hostIsLinux()
        {
            using HostVersion = void (*) (const char** sysname, const char** release);
            const auto hostVersion = reinterpret_cast<HostVersion> (reinterpret_cast<void*> (wineExport ("wine_get_host_version")));

            if (hostVersion == nullptr)
                return false;

            const char* sysname = nullptr;
            const char* release = nullptr;
            hostVersion (&sysname, &release);
            return sysname != nullptr && std::strcmp (sysname, "Linux") == 0;
        }
    }
   #endif

    bool isRunning()
    {
       #if JUCE_WINDOWS
        return wineExport ("wine_get_version") != nullptr;
       #else
        return false;
       #endif
    }

    void endProcessOnLinuxHost (int status)
    {
       #if JUCE_WINDOWS && defined (__x86_64__) && defined (__GNUC__)
        if (! isRunning() || ! hostIsLinux())
            return;

        // exit_group(2) on x86-64 Linux: every thread ends with the process, none is stopped on its own first.
        constexpr long exitGroup = 231;
        asm volatile ("syscall" : : "a" (exitGroup), "D" ((long) status) : "rcx", "r11", "memory");
        __builtin_unreachable();
       #else
        juce::ignoreUnused (status);
       #endif
    }
}
