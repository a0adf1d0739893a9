#pragma once

#include <juce_core/juce_core.h>

/** The command line, `qxport`: one entry shared by the real tool and the test build that runs it on simulated interfaces. */
namespace qxcli
{
    /** The exit status of a run; these numbers are documented in the man page and must not change. */
    namespace exitcode
    {
        enum : int
        {
            ok = 0,
            failure = 1,            // anything not listed below: network, interrupted, cannot write a file
            usage = 2,
            noInterface = 3,        // none found, the one asked for is not there, or no MIDI service at all
            severalInterfaces = 4,  // several found and the command needs one chosen with --device
            device = 5,             // time-out, protocol error, unplugged, settings not as written
            badFile = 6,            // settings or firmware file refused
            upgradeFailed = 7
        };
    }

    /** What differs between the real tool and the test build: the MIDI service and what runs before and after a command. */
    class Platform
    {
    public:
        virtual ~Platform() = default;

        /** Whether the system has a MIDI service at all; if not, one sentence saying what is missing and what to do. */
        virtual bool hasMidiService (juce::String& whyNot) = 0;

        /** Called once JUCE runs, before the command. */
        virtual void start() {}

        /** Called after the command, while JUCE still runs. */
        virtual void stop() {}
    };

    /** Parses the arguments and runs the command, with JUCE's message loop on the calling thread; returns the exit status. */
    int run (int argc, char** argv, Platform& platform);
}
