#pragma once

#include "support/Process.h"
#include "support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace cli_testing
{
    /** What a run of the command line left: its exit status and what it wrote. */
    struct Ran
    {
        int exitStatus = -1;
        juce::String out, err;
        bool hung = false;

        /** One line for a failed assertion. */
        juce::String describe() const;
    };

    /** A run of a program that the test does not wait for at once; killed and reaped if the test ends first. */
    class Running
    {
    public:
        Running (std::unique_ptr<testing_support::Process> process, const juce::File& outFile, const juce::File& errFile);
        ~Running();

        int pid() const     { return process->pid(); }

        /** Waits until its standard output holds the text; false when it ended first (or a hang's deadline passed). */
        bool waitForOutput (const juce::String& text);

        /** Waits until it ends (only a hang reaches the deadline, then it is killed) and tells what it left. */
        Ran finish();

        /** Ends it without a word, as a crash would; it leaves testing_support::killedExitStatus. */
        void kill()         { process->kill(); }

        /** Ctrl-C as the user at its terminal gives it: SIGINT, or Ctrl-Break on Windows. */
        bool interrupt()    { return process->interrupt(); }

    private:
        std::unique_ptr<testing_support::Process> process;
        const juce::File out, err;

        JUCE_DECLARE_NON_COPYABLE (Running)
    };

    /**
        A folder of its own for one test: the runs' home and settings folders (where an upgrade keeps its saved settings)
        and the folder of their interface locks (XDG_RUNTIME_DIR; on Windows the temporary folder), files to restore,
        the state the simulated interfaces left. Removed with the fixture.
    */
    class CliTest : public ::testing::Test
    {
    protected:
        CliTest();
        ~CliTest() override;

        /**
            Runs qxport_simulated with those arguments, with the interfaces `sim` describes plugged in (see
            tests/cli/simulated/SimulatedMain.cpp), without a display and with HOME in the test's folder.
        */
        Ran qxport (const std::vector<std::string>& arguments, const juce::String& sim,
                    const std::map<std::string, std::string>& environment = {});

        /** As qxport, without waiting: its output and the state of its interfaces go to files named after it. */
        std::unique_ptr<Running> startQxport (const std::vector<std::string>& arguments, const juce::String& sim, const juce::String& name);

        /** Another program that holds the interface of that serial number until it is killed (ACTIVITY: using, writing, upgrading). */
        std::unique_ptr<Running> startLockHolder (const juce::String& serial, const juce::String& program, const juce::String& activity);

        /** The real `qxport`, on this machine's own MIDI service. */
        Ran realQxport (const std::vector<std::string>& arguments);

        /** What each simulated interface held at the end of the last run, as its JSON (see writeState); or of the run started with that name. */
        juce::var simulatedState (const juce::String& name = {}) const;

        /** The lock file of an interface, as the runs see it. */
        juce::File lockFile (const juce::String& serial) const;

        juce::File file (const juce::String& name) const    { return folder.getChildFile (name); }
        juce::File pendingRestoreFile (const juce::String& serial) const;

        juce::File folder;

    private:
        /** The environment of a run: this one's, with those variables set (an empty value removes one). */
        testing_support::Environment environmentFor (const std::map<std::string, std::string>& changes) const;

        Ran spawn (const std::string& executable, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment);

        std::unique_ptr<Running> start (const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment, const juce::String& name);

        juce::File stateFile (const juce::String& name) const;
    };

    /** The numbers of a JSON list, as the state of a simulated interface gives its tables. */
    std::vector<int> ints (const juce::var& list);

    /** What a simulated interface was sent, "command:sub-command" each ("1:0" asks who it is); empty when the run left no state. */
    juce::StringArray commandsOf (const juce::var& device);

    /** The firmware files the project ships, one per model. */
    juce::File firmwareFile (const juce::String& name);

    /** The FNV-1a the simulated interface gives its application area, for an image of that HEX file on that model. */
    juce::String imageHash (const juce::File& hexFile, int productKind);

    constexpr const char* serialA = "0000012A00003F4100000007";
    constexpr const char* serialB = "0000012A00003F4100020007";
}
