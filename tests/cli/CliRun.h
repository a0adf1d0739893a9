#pragma once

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

    /**
        A folder of its own for one test: HOME for the runs (where an upgrade keeps its saved settings), files to
        restore, the state the simulated interfaces left. Removed with the fixture.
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

        /** The real `qxport`, on this machine's own MIDI service. */
        Ran realQxport (const std::vector<std::string>& arguments);

        /** What each simulated interface held at the end of the last run, as its JSON (see writeState). */
        juce::var simulatedState() const;

        juce::File file (const juce::String& name) const    { return folder.getChildFile (name); }
        juce::File pendingRestoreFile (const juce::String& serial) const;

        juce::File folder;

    private:
        Ran spawn (const std::string& executable, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment);
    };

    /** The firmware files the project ships, one per model. */
    juce::File firmwareFile (const juce::String& name);

    /** The FNV-1a the simulated interface gives its application area, for an image of that HEX file on that model. */
    juce::String imageHash (const juce::File& hexFile, int productKind);

    constexpr const char* serialA = "0000012A00003F4100000007";
    constexpr const char* serialB = "0000012A00003F4100020007";
}
