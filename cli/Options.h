#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace qxcli
{
    enum class ProgressStyle { automatic, bar, lines, none };

    /** A command line as parsed: the sub-command and everything given with it. */
    struct Options
    {
        juce::String command;           // list, info, show, backup, restore, route, filter, reset, upgrade, check-update

        // Global
        juce::String device;            // --device SERIAL|INDEX
        bool all = false;               // --all: every interface found (list, info, show, backup, check-update, upgrade)
        bool json = false;
        bool quiet = false;
        bool verbose = false;

        // show, reset
        juce::String part;              // "routing", "filters" or empty for both

        // backup, restore, upgrade
        juce::String file;
        bool dryRun = false;

        // route
        juce::String input, output;
        bool routeOn = false;

        // filter: (channels "1,2" or "all", on) and (kind "Note On" or "all", on), in the order given
        std::vector<std::pair<juce::String, bool>> channelEdits, messageEdits;

        // upgrade, check-update
        bool latest = false;
        bool force = false;
        bool allowOlder = false;
        bool noRestore = false;
        ProgressStyle progress = ProgressStyle::automatic;
        juce::String catalogueUrl;
    };

    /** Whether to run a command, or the run is over already (help, version, usage error) with that status. */
    struct ParseOutcome
    {
        bool runCommand = false;
        int exitStatus = 0;
    };

    /** Parses the arguments with CLI11; prints the help, the version or a usage error itself. */
    ParseOutcome parseOptions (int argc, char** argv, Options& options);

    /** "3.6": the tool's version, from the project's. */
    juce::String versionText();
}
