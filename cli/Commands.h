#pragma once

#include "Session.h"

#include "device/SettingsFile.h"
#include "firmware/FirmwareEntry.h"

#include <map>
#include <optional>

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

    /** A command on every interface found (--all): each on its own link, then a table of how each ended. */
    int allInterfacesCommand (const Options& options, const Console& console);

    //==============================================================================
    /** What one interface's run of a command leaves beside its exit status. */
    struct InterfaceReport
    {
        juce::String json;      // with --json, the command's data for that interface, as the command alone prints it
        juce::String done;      // on success, what was done, in one sentence
    };

    /** How one interface's part in a command on every interface ended. */
    struct InterfaceOutcome
    {
        int status = exitcode::ok;
        juce::String sentence;      // its failure, or on success what was done
        InterfaceReport report;
        juce::String file;          // the file written for it, if any
        juce::String result;        // the table's word for a success, when "ok" says too little
        bool skipped = false;       // nothing needed doing: a success
    };

    /**
        `upgrade --all`: every interface found that needs it upgraded at the same time, each on its own link, as
        `qxport upgrade` upgrades one. `labels` names each interface at the start of its lines ("#2 Q4PORT Pro 0000..."),
        `naming` each failure's sentence. Fills one outcome per interface found.
    */
    void upgradeEach (std::vector<FoundInterface>& found, const Options& options, const Console& console,
                      const std::vector<juce::String>& labels, const std::function<juce::String (size_t, const juce::String&)>& naming,
                      std::vector<InterfaceOutcome>& outcomes);

    /*
        One interface's run of a read command, on an interface found, whether it answered or not: 0, or the exit status
        of a failure already told on the console. In text each prints its result; with --json it prints none and leaves
        its data in the report. The command on one interface and the one on every interface both run these.
    */
    int listOn (FoundInterface& found, const Console& console, InterfaceReport& report);
    int infoOn (FoundInterface& found, const Options& options, const Console& console, InterfaceReport& report);
    int showOn (FoundInterface& found, const Options& options, const Console& console, InterfaceReport& report);

    /** `shownName` is the file as sentences name it: as the user gave it, or its path within the folder of --all. */
    int backupOn (FoundInterface& found, const juce::File& file, const juce::String& shownName, const Console& console,
                  InterfaceReport& report);

    /** What the catalogue offers each model, asked once per model however many interfaces of it there are. */
    struct CatalogueOffers
    {
        juce::String address;
        std::map<int, std::optional<FirmwareEntry>> byKind;     // none: the catalogue could not be read, or offers nothing for it
        bool unreachable = false;                               // nothing whole came from the address
    };

    /** The catalogue address of the command, refused unless it is allowed: -1 to go on, else the exit status, already reported. */
    int prepareCatalogue (const Options& options, const Console& console, CatalogueOffers& offers);

    int checkUpdateOn (FoundInterface& found, CatalogueOffers& offers, const Options& options, const Console& console,
                       InterfaceReport& report);

    /** Columns padded to their widest cell, two spaces apart. */
    juce::StringArray formatTable (const std::vector<juce::StringArray>& rows);

    /** Who an interface is, as `list --json` gives it: its number, model, serial number, firmware, mode and ports. */
    juce::var identityOf (const FoundInterface& found);

    /** "Q4PORT_Pro-0000012A00003F4100000007.json": the file `backup --all` writes for that interface, safe on every file system. */
    juce::String backupFileName (const InterfaceLink& interface);

    /**
        What a command's arguments alone can refuse (a settings or firmware file that cannot be used, a catalogue address
        that is not allowed), checked before the MIDI service is asked for and any interface is looked for: -1 to go on,
        else the exit status of the refusal, already reported. The commands count on it having been called.
    */
    int checkBeforeInterfaces (const Options& options, const Console& console);

    /** The folder of `backup --all`: -1 when it is a folder that may be written into, else status 1, already reported. */
    int checkBackupFolder (const Options& options, const Console& console);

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
