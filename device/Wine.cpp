#include "Wine.h"

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace wine
{
    bool isRunning()
    {
       #if JUCE_WINDOWS
        // Wine's own system library names its version; Windows' has no such export.
        const auto ntdll = ::GetModuleHandleW (L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress (ntdll, "wine_get_version") != nullptr;
       #else
        return false;
       #endif
    }
}
