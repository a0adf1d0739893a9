#pragma once

#include "SettingsFile.h"

#include <juce_core/juce_core.h>

#include <optional>

/**
    What an upgrade of one interface keeps on disk until it has finished: the settings it owes the interface (a
    settings file, which `qxport restore` also takes) and how far it got with the flash. A rerun, of the command line
    or of the window, reads it to know whether the settings saved are still owed or the interface holds them itself.
    Both live in the user's application data folder, keyed by the interface's serial number.
*/
namespace upgraderecord
{
    /** How far an upgrade got, in the order it gets there. */
    enum class Stage
    {
        settingsSaved,  // nothing sent yet
        restarting,     // the interface was asked to restart into its bootloader: its firmware is unchanged
        programming,    // the bootloader was told to start: the flash may be erased or part written
        programmed,     // every block was written and the bootloader told to finish: the new firmware is there
        restoring       // the new firmware runs; the settings are being written back
    };

    struct Record
    {
        bool hasSettings = false;                   // a settings file is there
        settingsfile::ReadResult settings;          // what it holds, or why it cannot be read
        std::optional<Stage> stage;                 // none: no stage was kept (an older version saved the settings)
        juce::String fromVersion, toVersion;        // firmware before, and of the image programmed: "1.3", "1.4"

        /** Whether the new firmware may be on the interface now, so that the settings saved are owed to it. */
        bool mayHaveProgrammed() const    { return stage.has_value() && *stage >= Stage::programming; }
    };

    juce::File folder();

    /** The settings the upgrade of that interface owes it, a settings file. */
    juce::File settingsFile (const juce::String& serial);

    /** How far that upgrade got. */
    juce::File stageFile (const juce::String& serial);

    Record read (const juce::String& serial);

    /** Saves the settings, whole or not at all, and records the stage settingsSaved; fails with the reason. */
    juce::Result saveSettings (const juce::String& serial, const settingsfile::Settings& settings,
                               const juce::String& fromVersion, const juce::String& toVersion);

    /** Records how far the upgrade got, keeping the versions given last. */
    juce::Result setStage (const juce::String& serial, Stage stage, const juce::String& fromVersion, const juce::String& toVersion);

    /** Moves saved settings no one can tell are owed out of the way, so they are not overwritten; returns where. */
    juce::File setAside (const juce::String& serial);

    /** The upgrade finished, or its record is of no more use: both files go. */
    void forget (const juce::String& serial);

    const char* stageName (Stage stage);
}
