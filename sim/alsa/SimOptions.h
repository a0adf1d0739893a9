#pragma once

#include "sim/SimulatedInterface.h"

#include <optional>
#include <ostream>

/** qxport-sim's command line and the commands it reads on standard input while it runs. */
namespace qxsim
{
    namespace exitcode
    {
        constexpr int ok = 0, failure = 1, usage = 2, noSequencer = 3, badStateFile = 6;
    }

    struct Options
    {
        int productKind = 2;                                    // --model: 1..4 for q2, q4, q6, q8
        SimulatedInterface::SerialNumber serial { 0x0000012A, 0x00003F41, 0x00000007 };
        SimulatedInterface::Version firmware { 1, 3 };
        int count = 1;
        bool bootloader = false;

        // Misbehaviour, on every interface.
        int drop = 0, corrupt = 0, otherInput = 0, delayMs = 0;
        bool silent = false;

        int unplugAfterMs = -1, replugAfterMs = -1;             // -1: never
        int restartDelayMs = 200;
        int eventSize = 256;
        juce::String stateFile;
        bool verbose = false;

        /** Which of --model, --serial, --firmware and --count were given: a state file that exists overrides them. */
        bool describesInterfaces = false;
    };

    /** Whether to run, or the run is over already (help, version, usage error) with that status. */
    struct ParseOutcome
    {
        bool run = false;
        int exitStatus = exitcode::ok;
    };

    /** Parses the arguments with CLI11; prints the help or the version on `out`, a usage error on `err`. */
    ParseOutcome parseOptions (int argc, const char* const* argv, Options& options, std::ostream& out, std::ostream& err);

    /** "3.6": the program's version, the project's. */
    juce::String versionText();

    /** The serial number of the n-th interface (0-based) of --count: the last word counts up from the one given. */
    SimulatedInterface::SerialNumber serialOf (const Options& options, int index);

    //==============================================================================
    /** A line of standard input: "unplug 2", "drop 3", "silent on 1", "state", ... */
    struct Command
    {
        enum class Kind { plug, unplug, drop, corrupt, otherInput, delay, silent, behave, state, status, quit, help };

        Kind kind = Kind::help;
        int value = 0;          // the count, the milliseconds, or 1/0 for silent on/off
        int interface = 0;      // 1..count, or 0 for every interface
    };

    /** The command of a line, or nothing with `error` set; an empty line or a comment (#) gives nothing and no error. */
    std::optional<Command> parseCommand (const juce::String& line, int interfaceCount, juce::String& error);

    /** The commands, one a line, for `help` and the --help footer. */
    extern const char* const commandHelpText;
}
