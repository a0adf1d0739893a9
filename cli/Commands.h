#pragma once

#include "Session.h"

#include "device/SettingsFile.h"

namespace qxcli
{
    int listCommand (const Options& options, const Console& console);
    int infoCommand (const Options& options, const Console& console);
    int showCommand (const Options& options, const Console& console);
    int backupCommand (const Options& options, const Console& console);
    int restoreCommand (const Options& options, const Console& console);
    int routeCommand (const Options& options, const Console& console);
    int filterCommand (const Options& options, const Console& console);
    int resetCommand (const Options& options, const Console& console);
    int upgradeCommand (const Options& options, const Console& console);
    int checkUpdateCommand (const Options& options, const Console& console);

    /** The settings the link holds for every input of its interface. */
    settingsfile::Settings settingsOf (const InterfaceLink& interface);

    /**
        Shows what the settings change on the interface, writes only that, then reads the interface again and compares.
        `source` names them in sentences: "the settings of studio.json"; `finish` is the command that finishes the job
        when it stops midway. Returns 0 or the exit status of a failure, already reported; the link is closed when it returns.
    */
    int restoreSettings (std::unique_ptr<InterfaceLink>& interface, const settingsfile::Settings& wanted, bool dryRun,
                         const juce::String& source, const juce::String& finish, const Console& console);
}
