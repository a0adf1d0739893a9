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

    /**
        What a command's arguments alone can refuse (a settings or firmware file that cannot be used, a catalogue address
        that is not allowed), checked before the MIDI service is asked for and any interface is looked for: -1 to go on,
        else the exit status of the refusal, already reported. The commands count on it having been called.
    */
    int checkBeforeInterfaces (const Options& options, const Console& console);

    /** The upgrade's part of checkBeforeInterfaces: the catalogue address, or that the file is readable Intel HEX. */
    int checkUpgradeSource (const Options& options, const Console& console);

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
