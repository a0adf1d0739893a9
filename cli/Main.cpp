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
        Under Wine, a program that has used Wine's ALSA MIDI driver crashes on its way out: Wine stops the process's
        other threads first, and one of the driver's, caught on its way back from a system call, takes the process
        down with a segmentation fault, which the shell sees instead of the command's exit status. Everything of ours
        is closed and written by now: under Wine the process ends here, at once, with its own status (on a Linux host
        through the kernel itself, which stops no thread on its own). On Windows it ends as usual.
    */
    void endAtOnceUnderWine (int status)
    {
        if (! wine::isRunning())
            return;

        std::fflush (stdout);
        std::fflush (stderr);
        wine::endProcessOnLinuxHost (status);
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
