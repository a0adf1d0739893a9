/*
 * Keeps, per device serial number, the settings saved before a firmware upgrade and a small JSON
 * record of how far the upgrade got, as two files in a per-user folder. saveSettings writes the
 * settings and then the first stage, and setStage rewrites the stage record as the upgrade goes
 * on. read gives back both, trusting the stage file only when its format and serial match.
 * setAside moves unrestored settings to a timestamped file and drops the stage record, while
 * forget deletes both files.
 */
#include "UpgradeRecord.h"
#include "StrictJsonVar.h"
#include "WholeFile.h"

namespace upgraderecord
{
    namespace
    {
        constexpr const char* formatName = "QxPORT Tools upgrade";
        // stageOf searches only this array, so a stage left out of it would be written by setStage
        // but read back as none.
        constexpr Stage stages[] = { Stage::settingsSaved, Stage::restarting, Stage::programming, Stage::programmed, Stage::restoring };

        // Unknown text, and the empty text read gives for a missing or non-text value, yields no
        // stage.
        std::optional<Stage> stageOf (const juce::String& name)
        {
            for (auto stage : stages)
                if (name == stageName (stage))
                    return stage;

            return std::nullopt;
        }

        juce::Result writeText (const juce::File& file, const juce::String& text)
        {
            // The parent folder is created first, and a failure there is returned in place of the
            // write.
            const auto created = file.getParentDirectory().createDirectory();
            return created.failed() ? created : writeWholeFile (file, text);
        }
    }

    const char* stageName (Stage stage)
    {
        switch (stage)
        {
            case Stage::settingsSaved:  return "settings saved";
            case Stage::restarting:     return "restarting";
            case Stage::programming:    return "programming";
            case Stage::programmed:     return "programmed";
            case Stage::restoring:      return "restoring";
        }

        // Reached only for a value outside the named stages.
        return "";
    }

    juce::File folder()
    {
        auto settings = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);

       #if JUCE_WINDOWS
        // The roaming folder as this user's environment names it, as HOME names ~/.config elsewhere.
        const auto roaming = juce::SystemStats::getEnvironmentVariable ("APPDATA", {});

        // A relative or empty APPDATA is ignored, and JUCE's application data folder is kept.
        if (juce::File::isAbsolutePath (roaming))
            settings = juce::File (roaming);
       #endif

        return settings.getChildFile ("QxPORT Tools").getChildFile ("upgrade-backups");
    }

    juce::File settingsFile (const juce::String& serial)
    {
        return folder().getChildFile ("pending-restore-" + serial + ".json");
    }

    juce::File stageFile (const juce::String& serial)
    {
        return folder().getChildFile ("upgrade-" + serial + ".json");
    }

    Record read (const juce::String& serial)
    {
        Record record;
        const auto settings = settingsFile (serial);
        record.hasSettings = settings.existsAsFile();

        // The settings are read whenever their file exists, even when the stage file is absent or
        // refused.
        if (record.hasSettings)
            record.settings = settingsfile::readFile (settings);

        const auto stage = stageFile (serial);

        // Written only by this tool, small and flat, every value a text: anything else in its place tells nothing.
        juce::MemoryBlock bytes;

        // A file of 4096 bytes or more, or one that cannot be loaded, is ignored and the record
        // has no stage.
        if (stage.existsAsFile() && stage.getSize() < 4096 && stage.loadFileAsData (bytes))
        {
            // Depth limit 4 and no digit limit; a refused text leaves the root null, so find gives
            // nullptr and every key reads as empty text.
            const auto json = strictjson::parse ({ static_cast<const char*> (bytes.getData()), bytes.getSize() }, { 4, 0 });
            const auto text = [&json] (const char* key)
            {
                const auto* value = json.value.find (key);
                // asString gives empty text for a value of another type, so a number or an object
                // reads as empty.
                return value != nullptr ? strictjson::toText (value->asString()) : juce::String();
            };

            // A file in another format or for another serial leaves stage and versions empty.
            if (text ("format") == formatName && text ("serialNumber") == serial)
            {
                record.stage = stageOf (text ("stage"));
                record.fromVersion = text ("fromVersion");
                record.toVersion = text ("toVersion");
            }
        }

        return record;
    }

    juce::Result saveSettings (const juce::String& serial, const settingsfile::Settings& settings,
                               const juce::String& fromVersion, const juce::String& toVersion)
    {
        const auto created = folder().createDirectory();
        // A failure to create the folder becomes the result, and the settings are not written.
        const auto written = created.wasOk() ? settingsfile::writeFile (settingsFile (serial), settings) : created;

        if (written.failed())
            return written;

        // The stage is recorded only after the settings file is written, so a failed settings
        // write leaves no new settingsSaved record.
        return setStage (serial, Stage::settingsSaved, fromVersion, toVersion);
    }

    juce::Result setStage (const juce::String& serial, Stage stage, const juce::String& fromVersion, const juce::String& toVersion)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("format", formatName);
        object->setProperty ("serialNumber", serial);
        object->setProperty ("stage", stageName (stage));
        object->setProperty ("fromVersion", fromVersion);
        object->setProperty ("toVersion", toVersion);
        // Writes the same keys read checks, so the record passes read's format and serial test for
        // this serial.
        return writeText (stageFile (serial), juce::JSON::toString (juce::var (object)));
    }

    juce::File setAside (const juce::String& serial)
    {
        const auto settings = settingsFile (serial);
        // Named after the settings file's modification time, as year, month, day, hour, minute and
        // second; getNonexistentSibling picks another name if that one is taken.
        const auto kept = settings.getSiblingFile ("unrestored-" + serial + "-"
                                                   + settings.getLastModificationTime().formatted ("%Y%m%d-%H%M%S") + ".json")
                              .getNonexistentSibling();

        // If the move fails, an empty File is returned and the stage file is kept.
        if (! settings.moveFileTo (kept))
            return {};

        stageFile (serial).deleteFile();
        return kept;
    }

    void forget (const juce::String& serial)
    {
        // The results of the deletions are not checked.
        settingsFile (serial).deleteFile();
        stageFile (serial).deleteFile();
    }
}
