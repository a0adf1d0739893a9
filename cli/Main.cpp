// `qxport`: the command line of QxPORT Tools on the system's own MIDI ports.
#include "Cli.h"
#include "MidiService.h"
#include "device/Wine.h"

#if JUCE_WINDOWS
 #include <windows.h>
 #include <cstdio>
#endif

namespace
{
    class SystemPlatform final : public qxcli::Platform
    {
    public:
        bool hasMidiService (juce::String& whyNot) override     { return qxcli::systemHasMidiService (whyNot); }
    };

   #if JUCE_WINDOWS
    /**
        Under Wine, a program that has used Wine's ALSA MIDI driver crashes on its way out (the driver's notification
        thread outlives the process's shut-down), so the shell sees a segmentation fault instead of the command's exit
        status. Everything of ours is closed and written by now: under Wine the process ends here, at once, with its
        own status. On Windows it ends as usual.
    */
    void endAtOnceUnderWine (int status)
    {
        if (! wine::isRunning())
            return;

        std::fflush (stdout);
        std::fflush (stderr);
        ::TerminateProcess (::GetCurrentProcess(), (UINT) status);
    }
   #endif
}

int main (int argc, char** argv)
{
    int status = 0;

    {
        SystemPlatform platform;
        status = qxcli::run (argc, argv, platform);
    }

   #if JUCE_WINDOWS
    endAtOnceUnderWine (status);
   #endif
    return status;
}
