// The firmware commands: the catalogue check and the upgrade with its progress display.
#include "Commands.h"

#include "firmware/FileDownloadThread.h"
#include "firmware/FirmwareVersion.h"
#include "firmware/ImageFacts.h"
#include "firmware/HexFileParser.h"
#include "device/UpgradeRecord.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace qxcli
{
    namespace
    {
        juce::String catalogueAddress (const Options& options)
        {
            if (options.catalogueUrl.isNotEmpty())
                return options.catalogueUrl;

            const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("QXPORT_CATALOGUE_URL", {});
            return fromEnvironment.isNotEmpty() ? fromEnvironment : juce::String (QX_CATALOGUE_URL);
        }

        int checkCatalogueAddress (const juce::String& address, const Console& console)
        {
            if (FileDownloadThread::isAllowedAddress (address))
                return -1;

            return console.fail (exitcode::usage, "The catalogue address " + address.quoted() + " is refused: firmware is fetched only "
                                                  "over https://, or plain http:// from this computer itself.");
        }

        /** One download on its own thread, waited for on the message loop. */
        struct Fetched
        {
            bool ok = false;
            bool unreachable = false;       // nothing whole came, rather than nothing for the product
            FirmwareEntry entry;
            juce::String text;
        };

        Wait fetch (const juce::String& address, DownloadMode mode, int productKind, Fetched& fetched)
        {
            auto result = std::make_shared<std::pair<std::mutex, std::optional<FileDownloadThread::Result>>>();
            FileDownloadThread thread ("qxport download");

            thread.setup (juce::URL (address), mode, productKind, 1, [result] (const FileDownloadThread::Result& r)
            {
                const std::lock_guard<std::mutex> lock (result->first);
                result->second = r;
            });

            thread.startThread();

            const auto delivered = [result]
            {
                const std::lock_guard<std::mutex> lock (result->first);
                return result->second.has_value();
            };

            // The thread marks itself done once it has delivered, or found nothing to deliver.
            const auto outcome = waitFor ([&] { return delivered() || thread.threadShouldExit(); }, 120 * 1000);

            if (delivered())
            {
                const std::lock_guard<std::mutex> lock (result->first);
                fetched.ok = result->second->isUsable();
                fetched.unreachable = result->second->failure == FileDownloadThread::Failure::unreachable;
                fetched.entry = result->second->entry;
                fetched.text = result->second->text;
            }

            return outcome;
        }

        /** The version the image's product marker names, "1.4", or empty. */
        juce::String imageVersion (const hexfile::Image& image, std::uint32_t length)
        {
            const auto facts = hexfile::factsOf (image, length);
            return facts.hasVersion() ? facts.versionText().substring (1) : juce::String();
        }

        juce::String timeText (double seconds)
        {
            const auto s = juce::roundToInt (seconds);
            return juce::String (s / 60) + ":" + juce::String (s % 60).paddedLeft ('0', 2);
        }

        /** The programming's progress: a bar redrawn in place on a terminal, a line every tenth elsewhere. */
        class ProgressDisplay
        {
        public:
            ProgressDisplay (ProgressStyle s, const Console& c) : style (s), console (c)
            {
                if (style == ProgressStyle::automatic)
                    style = stdoutIsTerminal() ? ProgressStyle::bar : ProgressStyle::lines;

                if (console.quiet)
                    style = ProgressStyle::none;
            }

            void update (std::uint32_t done, std::uint32_t total)
            {
                if (total == 0 || style == ProgressStyle::none)
                    return;

                const auto now = juce::Time::getMillisecondCounterHiRes();

                if (startMs < 0)
                    startMs = now;

                const auto percent = (int) ((std::uint64_t) done * 100 / total);
                const auto elapsed = (now - startMs) / 1000.0;
                const auto left = done > 0 && elapsed > 0 ? juce::String ("about ") + timeText ((total - done) * elapsed / done) + " left"
                                                          : juce::String ("time left not known yet");

                if (style == ProgressStyle::bar)
                {
                    if (percent == lastShown)
                        return;

                    if (board != nullptr)
                    {
                        constexpr int shortWidth = 20;
                        const auto shortFilled = percent * shortWidth / 100;
                        boardText = "[" + juce::String::repeatedString ("#", shortFilled) + juce::String::repeatedString ("-", shortWidth - shortFilled)
                                  + "] " + juce::String (percent).paddedLeft (' ', 3) + " %";
                        board (boardText + "  " + left);
                        lastShown = percent;
                        return;
                    }

                    constexpr int width = 30;
                    const auto filled = percent * width / 100;
                    console.rewrite ("Programming [" + juce::String::repeatedString ("#", filled)
                                     + juce::String::repeatedString ("-", width - filled) + "] " + juce::String (percent).paddedLeft (' ', 3)
                                     + " %  " + juce::String (done) + " / " + juce::String (total) + " bytes  " + left);
                    drawn = true;
                }
                else
                {
                    if (percent / 10 == lastShown / 10 && lastShown >= 0)
                        return;

                    console.out ("Programming: " + juce::String (percent) + " % (" + juce::String (done) + " of " + juce::String (total)
                                 + " bytes), " + left);
                }

                lastShown = percent;
            }

            void finish (std::uint32_t total)
            {
                if (style == ProgressStyle::none)
                    return;

                lastShown = -1;
                startMs = startMs < 0 ? juce::Time::getMillisecondCounterHiRes() : startMs;

                if (style == ProgressStyle::bar && board != nullptr)
                {
                    board ("[" + juce::String::repeatedString ("#", 20) + "] 100 %  " + juce::String (total) + " bytes, done");
                }
                else if (style == ProgressStyle::bar)
                {
                    console.rewrite ("Programming [" + juce::String::repeatedString ("#", 30) + "] 100 %  " + juce::String (total)
                                     + " / " + juce::String (total) + " bytes  done");
                    console.out ("");
                    drawn = false;
                }
                else
                {
                    console.out ("Programming: 100 % (" + juce::String (total) + " of " + juce::String (total) + " bytes), done");
                }
            }

            /** Ends a bar's line, so that what follows starts on its own. */
            void abandon()
            {
                if (board != nullptr && boardText.isNotEmpty())
                    board (boardText + "  stopped");

                if (drawn)
                    console.out ("");

                drawn = false;
            }

            /** With several interfaces at once on a terminal, where the bar goes instead: a line of its own among theirs. */
            std::function<void (const juce::String&)> board;

        private:
            ProgressStyle style;
            const Console& console;
            juce::String boardText;
            double startMs = -1;
            int lastShown = -1;
            bool drawn = false;
        };

        juce::String hexCode (int code)
        {
            return juce::String::toHexString (code).toUpperCase() + "h";
        }
    }

    //==============================================================================
    int prepareCatalogue (const Options& options, const Console& console, CatalogueOffers& offers)
    {
        offers.address = catalogueAddress (options);
        return checkCatalogueAddress (offers.address, console);
    }

    int checkUpdateCommand (const Options& options, const Console& console)
    {
        CatalogueOffers offers;

        if (const auto refused = prepareCatalogue (options, console, offers); refused >= 0)
            return refused;

        FoundInterface chosen;

        if (const auto status = chooseInterface (options, console, chosen); status >= 0)
            return status;

        InterfaceReport report;
        const auto status = checkUpdateOn (chosen, offers, options, console, report);

        if (status == exitcode::ok && options.json)
            console.out (report.json);

        return status;
    }

    int checkUpdateOn (FoundInterface& chosen, CatalogueOffers& offers, const Options& options, const Console& console,
                       InterfaceReport& report)
    {
        if (const auto refused = checkUsable (chosen, console); refused >= 0)
            return refused;

        const auto& interface = *chosen.link;

        if (! interface.isKnownProduct())
            return console.fail (exitcode::device, "The interface answered as a product that QxPORT Tools does not know, "
                                                   "so no catalogue entry fits it.");

        const auto kind = interface.kind();
        const auto& address = offers.address;

        // Several interfaces of one model ask the catalogue once, and none asks again one that could not be reached.
        if (offers.byKind.count (kind) == 0 && ! offers.unreachable)
        {
            Fetched catalogue;

            if (fetch (address, DownloadMode::Catalogue, kind, catalogue) == Wait::interrupted)
                return console.fail (exitcode::failure, "Interrupted.");

            offers.byKind[kind] = catalogue.ok ? std::optional<FirmwareEntry> (catalogue.entry) : std::nullopt;
            offers.unreachable = catalogue.unreachable;
        }

        if (offers.unreachable || ! offers.byKind[kind].has_value())
            return console.fail (exitcode::failure, "The firmware catalogue at " + address + " could not be read, or offers nothing for the "
                                                    + interface.model() + ": check the network connection and try again.");

        const auto entry = *offers.byKind[kind];
        const auto order = firmwareversion::compare (entry.version, interface.firmware());
        const auto offered = order != 0 || interface.isBootloader();
        const auto who = interface.describe();
        const auto release = "V" + entry.version + " (" + entry.date + ")";

        if (interface.isBootloader())
            report.done = "The " + who + " runs its bootloader; the catalogue offers firmware " + release
                        + ": `qxport upgrade --latest` installs it.";
        else if (order == 0)
            report.done = "The " + who + " runs V" + interface.firmware() + ", the firmware the catalogue offers: nothing to do.";
        else if (order > 0)
            report.done = "A new firmware is available: " + release + "; the " + who + " runs V" + interface.firmware()
                        + ". `qxport upgrade --latest` installs it.";
        else
            report.done = "The catalogue offers " + release + ", older than the V" + interface.firmware() + " the " + who
                        + " runs; `qxport upgrade --latest --allow-older` installs it if you want to go back.";

        if (options.json)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("model", interface.model());
            object->setProperty ("serialNumber", interface.serial());
            object->setProperty ("mode", interface.isBootloader() ? "bootloader" : "application");
            object->setProperty ("firmwareVersion", interface.firmware());
            object->setProperty ("offeredVersion", entry.version);
            object->setProperty ("date", entry.date);
            object->setProperty ("url", entry.url);
            object->setProperty ("updateOffered", offered);
            report.json = juce::JSON::toString (juce::var (object));
        }
        else
        {
            console.out (report.done);
        }

        return exitcode::ok;
    }

    //==============================================================================
    int checkUpgradeSource (const Options& options, const Console& console)
    {
        if (options.latest)
            return checkCatalogueAddress (catalogueAddress (options), console);

        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (options.file));

        if (! file.existsAsFile())
            return console.fail (exitcode::badFile, options.file + (file.isDirectory() ? " is a folder" : " does not exist")
                                                    + ": give the path of an Intel HEX firmware file.");

        if (! file.hasReadAccess())
            return console.fail (exitcode::badFile, options.file + " cannot be read: check its permissions.");

        // Read into the largest flash of any model, for no model: what fails there fits none. The model's checks come
        // once the interface has answered.
        std::uint32_t flashEnd = 0;

        for (int kind = 1; products::isProduct (kind); ++kind)
            flashEnd = std::max (flashEnd, (std::uint32_t) products::flashKBOf (kind) * 1024u);

        auto image = std::make_unique<hexfile::Image>();
        const auto parsed = hexfile::parseFile (file.getFullPathName(), { flashEnd, flashEnd - products::applicationStart },
                                                hexfile::noProductId, *image);

        if (! parsed.isLoaded() && ! parsed.isForAnotherProduct())
            return console.fail (exitcode::badFile, options.file + " is no usable firmware: " + parsed.error + ".");

        return -1;
    }

    namespace
    {
        /** Where an upgrade that stopped leaves the interface, in words, with the command that finishes the job. */
        struct Standing
        {
            juce::String again;             // the command to run again
            juce::String settingsNote;      // "; its settings are saved in ...", or empty
            bool fromBootloader = false;    // the upgrade began on the bootloader: the firmware was not whole before

            juce::String unchanged() const
            {
                return fromBootloader ? juce::String ("the interface waits in its bootloader; run `" + again + "` to program it")
                                      : juce::String ("the interface waits in its bootloader with its firmware unchanged: run `" + again
                                                      + "` to upgrade it, or unplug it and plug it back in to go on with its present firmware");
            }

            juce::String incomplete() const
            {
                return "the interface waits in its bootloader with its firmware incomplete; run `" + again + "` to finish (it finds the bootloader)";
            }

            juce::String programmed (bool restoreOwed) const
            {
                return restoreOwed ? "the new firmware is programmed; run `" + again + "` to finish: it writes back the settings saved before "
                                     "the upgrade"
                                   : juce::String ("the new firmware is programmed; `qxport info` shows it once the interface has started it");
            }
        };

        const char* const interruptedWord = "Interrupted";
    }

    namespace
    {
        /** What --latest fetched for each model: asked once however many interfaces of it are upgraded. */
        struct LatestFirmware
        {
            std::map<int, Fetched> catalogues, files;
            bool unreachable = false;       // nothing whole came from the catalogue's address: it is not asked again
        };

        /**
            One interface's whole upgrade, in steps that may run beside those of other interfaces: made ready (its
            settings saved, its image checked), started, advanced as its link's events arrive, and finished once the
            programming is over (the new firmware awaited, the settings written back). Each step returns -1 to go on,
            or the exit status the upgrade ended with, already reported.
        */
        class InterfaceUpgrade
        {
        public:
            InterfaceUpgrade (FoundInterface& c, const Options& o, const Console& con, LatestFirmware& l, bool oneOfSeveral)
                : chosen (c), options (o), console (con), latest (l), several (oneOfSeveral)
            {
            }

            int prepare();
            int start();

            /** Stops before the start: the interface keeps its settings, so none are owed. */
            int abandon();

            /** Lets the interface go, link and lock, once nothing more is done to it. */
            void letGo()
            {
                interface = nullptr;
                chosen.link.reset();
                hold.release();
            }
            bool isProgramming() const      { return programming; }

            /** Notes how far the programming got; true once it is over, whichever way. */
            bool advance();

            /** The programming is over, or the wait for it ended so: -1 when the new firmware is programmed. */
            int programmingEnded (Wait outcome);

            /** Waits for the new firmware and writes the settings back. */
            int finish();

            juce::String serialNumber() const   { return serial; }
            juce::String versionProgrammed() const  { return newVersion; }

            /** This run programmed the flash: the interface is to start its new firmware by itself. */
            bool wasProgrammed() const          { return ! alreadyProgrammed && restarted == nullptr; }

            // Nothing was to be done: the interface runs the firmware offered already, or the file is for another model.
            bool skipped = false;
            bool otherModel = false;
            juce::String done;      // on success, what became of the interface, in one sentence

            // With several at once on a terminal, where this one's bar is drawn among the others.
            std::function<void (const juce::String&)> board;

        private:
            void keepStage (upgraderecord::Stage stage);
            int fetchLatest (Fetched& catalogue, Fetched& firmware);

            FoundInterface& chosen;
            const Options& options;
            const Console& console;
            LatestFirmware& latest;
            const bool several;

            InterfaceLink* interface = nullptr;
            int kind = products::noKind;
            juce::String serial, model, fromVersion;
            bool fromBootloader = false;

            // Held for the whole upgrade, across the links it makes (the bootloader, the new firmware): no other program
            // comes in between.
            InterfaceLock hold { InterfaceLock::Activity::upgrading };

            upgraderecord::Record record;
            juce::File backup;
            std::optional<settingsfile::Settings> owed, restoreAfter;
            std::unique_ptr<hexfile::Image> image;
            std::uint32_t length = 0;
            juce::String source, newVersion, versionBefore;
            Standing standing;
            bool alreadyProgrammed = false;
            std::optional<upgraderecord::Stage> stageKept;
            std::unique_ptr<ProgressDisplay> progress;
            bool programming = false, announcedProgramming = false;
            std::unique_ptr<InterfaceLink> restarted;
        };

        int InterfaceUpgrade::fetchLatest (Fetched& catalogue, Fetched& firmware)
        {
            const auto address = catalogueAddress (options);

            // Several interfaces of one model ask the catalogue and fetch the file once; none asks again an address
            // that could not be reached.
            if (latest.catalogues.count (kind) == 0)
            {
                if (latest.unreachable)
                    latest.catalogues[kind] = {};
                else if (fetch (address, DownloadMode::Catalogue, kind, latest.catalogues[kind]) == Wait::interrupted)
                    return console.fail (exitcode::failure, "Interrupted before the interface was changed.");

                latest.unreachable = latest.unreachable || latest.catalogues[kind].unreachable;
            }

            catalogue = latest.catalogues[kind];

            if (! catalogue.ok)
                return console.fail (exitcode::failure, "The firmware catalogue at " + address + " could not be read, or offers nothing for the "
                                                        + model + ": check the network connection and try again.");

            const auto order = firmwareversion::compare (catalogue.entry.version, interface->firmware());

            if (order == 0 && ! fromBootloader && ! options.force && ! owed.has_value())
            {
                skipped = true;
                done = "The " + interface->describe() + " already runs V" + interface->firmware()
                     + ", the firmware the catalogue offers: nothing to do (--force programs it again).";
                console.out (done);
                return exitcode::ok;
            }

            // Going back is the user's choice alone; a bootloader runs no firmware to go back from.
            if (order < 0 && ! interface->isBootloader() && ! options.allowOlder)
            {
                skipped = true;
                done = "The catalogue offers V" + catalogue.entry.version + ", older than the V" + interface->firmware() + " the "
                     + interface->describe() + " runs: nothing installed (--allow-older installs it).";
                console.out (done);
                return exitcode::ok;
            }

            if (latest.files.count (kind) == 0)
            {
                console.note ("Downloading firmware V" + catalogue.entry.version + " from " + catalogue.entry.url + "...");

                if (fetch (catalogue.entry.url, DownloadMode::FirmwareFile, kind, latest.files[kind]) == Wait::interrupted)
                {
                    latest.files.erase (kind);
                    return console.fail (exitcode::failure, "Interrupted before the interface was changed.");
                }
            }

            firmware = latest.files[kind];

            if (! firmware.ok)
                return console.fail (exitcode::failure, "The firmware file " + catalogue.entry.url + " could not be downloaded whole: "
                                                        "check the network connection and try again.");

            return -1;
        }

        int InterfaceUpgrade::prepare()
        {
            const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (options.file));
            interface = chosen.link.get();
            auto& link = interface->link;
            kind = link.productKind();
            serial = interface->serial();
            model = interface->model();
            fromBootloader = interface->isBootloader();
            fromVersion = fromBootloader ? juce::String() : interface->firmware();

            if (! hold.take (serial))
                return console.fail (exitcode::failure, refusalSentence (hold.refusal()));

            if (! interface->isKnownProduct())
                return console.fail (exitcode::device, "The interface answered as a product that QxPORT Tools does not know: "
                                                       "it cannot tell which firmware fits.");

            if (! fromBootloader)
                if (const auto read = waitForSettings (*interface, console); read != 0)
                    return read;

            //==============================================================================
            // What an earlier upgrade of this interface left: settings it still owes, or settings the interface holds itself.
            record = upgraderecord::read (serial);
            backup = upgraderecord::settingsFile (serial);

            if (record.hasSettings && ! options.noRestore)
            {
                const auto usable = record.settings.wasRead()
                                 && settingsfile::checkFit (record.settings.settings, kind, link.serialNumber()).refusal.isEmpty();
                // New firmware may be on it: the earlier upgrade got that far, or the interface runs another version than before.
                const auto mayBeProgrammed = record.mayHaveProgrammed()
                                          || (record.fromVersion.isNotEmpty() && fromVersion.isNotEmpty() && fromVersion != record.fromVersion);

                if (fromBootloader || mayBeProgrammed)
                {
                    if (usable)
                    {
                        owed = record.settings.settings;
                        console.note ("The settings saved by an earlier upgrade (" + backup.getFullPathName() + ") are written back after this one.");
                    }
                    else
                    {
                        console.warn ("the settings saved by an earlier upgrade in " + backup.getFullPathName() + " cannot be used ("
                                      + (record.settings.wasRead() ? juce::String ("another model") : record.settings.error)
                                      + "); they are left where they are.");
                    }
                }
                else if (record.stage.has_value())
                {
                    // It stopped before the flash changed: the interface kept its settings, which are saved again below.
                    console.note ("An earlier upgrade of the " + interface->describe() + " stopped before it changed the firmware; "
                                  "the settings it holds now are saved in place of the ones that upgrade saved.");
                }
                else
                {
                    const auto kept = upgraderecord::setAside (serial);

                    if (kept != juce::File())
                        console.warn ("settings saved by an earlier upgrade were never written back; they are kept in " + kept.getFullPathName()
                                      + " (`qxport restore` takes them).");
                }
            }

            //==============================================================================
            // The image, checked against the model before anything is sent.
            image = std::make_unique<hexfile::Image>();
            const auto flashEnd = (std::uint32_t) products::flashKBOf (kind) * 1024u;
            const hexfile::FlashGeometry geometry { flashEnd, flashEnd - products::applicationStart };
            hexfile::Result parsed;
            juce::String offeredVersion;

            if (options.latest)
            {
                Fetched catalogue, firmware;

                if (const auto status = fetchLatest (catalogue, firmware); status >= 0)
                    return status;

                offeredVersion = catalogue.entry.version;
                source = "the firmware V" + catalogue.entry.version + " from the catalogue";
                parsed = hexfile::parseText (firmware.text, geometry, products::codeOf (kind), *image);
            }
            else
            {
                source = options.file;
                parsed = hexfile::parseFile (file.getFullPathName(), geometry, products::codeOf (kind), *image);
            }

            if (parsed.isForAnotherProduct())
            {
                if (several && ! options.force)
                {
                    // Among several interfaces, a file fits some models and not others: the others are left as they are.
                    skipped = otherModel = true;
                    done = source + " is firmware for another model, not for the " + interface->describe() + ": left as it is.";
                    console.out (done);
                    return exitcode::ok;
                }

                if (! options.force)
                    return console.fail (exitcode::badFile, source + " is firmware for another model, not for the " + model + " ("
                                                            + parsed.error + "); programming it could leave the interface unusable: "
                                                            "use a file made for the " + model + ", or --force if you are certain.");

                console.warn (source + " is firmware for another model; programming it anyway (--force).");
            }
            else if (! parsed.isLoaded())
            {
                return console.fail (exitcode::badFile, source + " is no usable firmware for the " + model + ": " + parsed.error + ".");
            }

            length = parsed.length;
            newVersion = imageVersion (*image, length);

            if (newVersion.isEmpty())
                newVersion = offeredVersion;

            // Among several, the command that finishes the job names this interface.
            standing.again = "qxport upgrade " + (options.latest ? juce::String ("--latest") : options.file.quoted())
                           + (several ? " --device " + serial : deviceOption (options, *interface));
            standing.fromBootloader = fromBootloader;

            //==============================================================================
            // The settings: saved before, written back after, from a file so that an interrupted upgrade loses none.
            restoreAfter = owed;
            // The version the interface ran before the first try, which tells a rerun whether the firmware changed since.
            versionBefore = owed.has_value() ? record.fromVersion : fromVersion;

            // The earlier upgrade programmed this very firmware and stopped before the settings went back: only they are left.
            alreadyProgrammed = owed.has_value() && ! fromBootloader && ! options.force && newVersion.isNotEmpty()
                             && newVersion == interface->firmware();

            if (! restoreAfter.has_value() && ! options.noRestore && ! fromBootloader)
            {
                const auto settings = settingsOf (*interface);

                if (const auto saved = upgraderecord::saveSettings (serial, settings, fromVersion, newVersion); saved.failed())
                    return console.fail (exitcode::failure, "The settings could not be saved before the upgrade (" + saved.getErrorMessage()
                                                            + "): free some space, or upgrade with --no-restore to lose them.");

                restoreAfter = settings;
                console.note ("Saved the settings to " + backup.getFullPathName() + "; they are written back after the upgrade.");
            }
            else if (! restoreAfter.has_value() && fromBootloader)
            {
                console.note ("The " + interface->describe() + " runs its bootloader: there are no settings to save.");
            }

            standing.settingsNote = restoreAfter.has_value() ? "; its settings are saved in " + backup.getFullPathName() : juce::String();

            // How far the upgrade got, kept beside the settings it owes, so that a rerun knows whether they are still owed.
            stageKept = owed.has_value() ? record.stage : std::optional<upgraderecord::Stage> (upgraderecord::Stage::settingsSaved);

            if (alreadyProgrammed)
            {
                console.note ("The " + interface->describe() + " runs V" + newVersion + " already: an earlier upgrade programmed it and stopped "
                              "before its settings were written back.");
                restarted = std::move (chosen.link);
                interface = nullptr;
                return -1;
            }

            if (! link.loadImage (*image, length))
                return console.fail (exitcode::upgradeFailed, "The image could not be handed to the link: run the command again.");

            return -1;
        }

        void InterfaceUpgrade::keepStage (upgraderecord::Stage stage)
        {
            // Only forward: settings once owed stay owed until they are written back.
            if (! restoreAfter.has_value() || (stageKept.has_value() && *stageKept >= stage))
                return;

            stageKept = stage;
            if (const auto kept = upgraderecord::setStage (serial, stage, versionBefore, newVersion); kept.failed())
                console.warn ("how far the upgrade got could not be noted (" + kept.getErrorMessage() + ")");
        }

        int InterfaceUpgrade::start()
        {
            if (alreadyProgrammed)
                return -1;

            //==============================================================================
            // Restart into the bootloader, program, finish.
            auto& link = interface->link;
            progress = std::make_unique<ProgressDisplay> (options.progress, console);
            progress->board = board;
            interface->onProgress = [this] (std::uint32_t sent, std::uint32_t total) { progress->update (sent, total); };

            console.note ("Upgrading the " + interface->describe() + " with " + source + (newVersion.isNotEmpty() ? " (V" + newVersion + ")" : "")
                          + ", " + juce::String (length) + " bytes.");

            if (! fromBootloader)
                keepStage (upgraderecord::Stage::restarting);

            // Silence is counted from the start: among several, others' preparations may have taken longer than an answer may.
            interface->lastActivityMs = linkclock::nowMs();
            link.startUpgrade();

            if (! link.isUpgrading())
            {
                // Nothing was sent: the interface still holds its settings, so none are owed.
                if (restoreAfter.has_value() && ! owed.has_value())
                    upgraderecord::forget (serial);

                return console.fail (exitcode::upgradeFailed, "The upgrade could not start ("
                                                              + (interface->upgradeRefusal.isNotEmpty() ? interface->upgradeRefusal
                                                                                                        : juce::String ("the interface's MIDI ports cannot be opened"))
                                                              + "): close any other program that uses the interface and run the command again.");
            }

            if (link.isAwaitingBootloader())
                console.note ("Restarting the interface into its bootloader...");

            programming = true;
            return -1;
        }

        int InterfaceUpgrade::abandon()
        {
            if (restoreAfter.has_value() && ! owed.has_value())
                upgraderecord::forget (serial);

            return console.fail (exitcode::failure, "Interrupted before the interface was changed.");
        }

        bool InterfaceUpgrade::advance()
        {
            if (! programming)
                return true;

            auto& link = interface->link;

            if (! announcedProgramming && link.isUpgrading() && ! link.isAwaitingBootloader())
            {
                announcedProgramming = true;
                console.note ("Bootloader connected; erasing and programming the flash...");
            }

            if (link.flashState() == MidiController::FlashState::incomplete)
                keepStage (upgraderecord::Stage::programming);
            else if (link.flashState() == MidiController::FlashState::programmed)
                keepStage (upgraderecord::Stage::programmed);

            // The link gives up on a missing bootloader or an unanswered step itself; this only catches one that says nothing.
            return interface->upgradeResult.has_value() || interface->upgradeRefusal.isNotEmpty() || ! link.isUpgrading()
                || (! link.isAwaitingBootloader() && linkclock::nowMs() - interface->lastActivityMs > answerDeadlineMs);
        }

        int InterfaceUpgrade::programmingEnded (Wait outcome)
        {
            if (! programming)
                return -1;

            programming = false;
            auto& link = interface->link;
            const auto flash = link.flashState();
            const auto wasAwaiting = link.isAwaitingBootloader();
            const auto result = interface->upgradeResult;
            const auto lost = interface->isLost();
            const auto programmed = flash == MidiController::FlashState::programmed;

            if (programmed)
                keepStage (upgraderecord::Stage::programmed);

            if (outcome == Wait::interrupted)
            {
                // A reply's chain sends the next step by itself, FINISH included, until the input is closed: how far
                // the flash got is read once nothing more can go out.
                link.closeInput();
                const auto flashNow = link.flashState();

                if (flashNow == MidiController::FlashState::programmed)
                    keepStage (upgraderecord::Stage::programmed);

                progress->abandon();
                interface = nullptr;
                chosen.link.reset();

                if (wasAwaiting)
                    return console.fail (exitcode::upgradeFailed, juce::String (interruptedWord) + " while the interface restarted into its "
                                                                  "bootloader; its firmware is unchanged: run `" + standing.again + "` to finish, "
                                                                  "or unplug it and plug it back in to go on with its present firmware"
                                                                  + standing.settingsNote + ".");

                if (flashNow == MidiController::FlashState::untouched)
                    return console.fail (exitcode::upgradeFailed, juce::String (interruptedWord) + " before the flash was changed: "
                                                                  + standing.unchanged() + standing.settingsNote + ".");

                if (flashNow != MidiController::FlashState::programmed)
                    return console.fail (exitcode::upgradeFailed, juce::String (interruptedWord) + " while programming: "
                                                                  + standing.incomplete() + standing.settingsNote + ".");

                return console.fail (exitcode::upgradeFailed, juce::String (interruptedWord) + " after the firmware was programmed: "
                                                              + standing.programmed (restoreAfter.has_value()) + standing.settingsNote + ".");
            }

            const auto finished = result.has_value() && (*result == SYSX_OK || *result == MidiController::finishUnconfirmed);

            if (! finished)
            {
                progress->abandon();

                if (result == MidiController::bootloaderNotFound)
                {
                    const auto others = link.bootloadersPassedOver();
                    return console.fail (exitcode::upgradeFailed, "The " + link.upgradeTargetName() + " did not come back as its bootloader within "
                                                                  + juce::String (MidiController::bootloaderWaitMs / 1000) + " s and nothing "
                                                                  "was programmed"
                                                                  + (others.isNotEmpty() ? "; the bootloader of another interface (" + others
                                                                                               + ") answered and was left alone" : juce::String())
                                                                  + ": if `qxport list` shows it in its bootloader, run `" + standing.again
                                                                  + "`; if not, unplug it and plug it back in" + standing.settingsNote + ".");
                }

                if (! result.has_value() && ! link.isUpgrading() && flash == MidiController::FlashState::untouched)
                    return console.fail (exitcode::upgradeFailed, "The interface came back running its application rather than its bootloader, "
                                                                  "so nothing was programmed: unplug it and plug it back in, then run `"
                                                                  + standing.again + "`" + standing.settingsNote + ".");

                const auto what = lost ? juce::String ("The interface went away")
                                       : result.has_value() && *result != SYSX_ERR_TIMEOUT
                                           ? "The upgrade failed with error " + hexCode (*result)
                                           : juce::String ("The bootloader stopped answering");
                const auto plug = lost ? juce::String ("plug it back in; ") : juce::String();

                if (flash == MidiController::FlashState::untouched)
                    return console.fail (exitcode::upgradeFailed, what + " before the flash was changed: " + plug + standing.unchanged()
                                                                  + standing.settingsNote + ".");

                return console.fail (exitcode::upgradeFailed, what + " while programming: " + plug + standing.incomplete()
                                                              + standing.settingsNote + ".");
            }

            progress->finish (length);
            interface = nullptr;
            chosen.link.reset();
            return -1;
        }

        int InterfaceUpgrade::finish()
        {
            if (restarted == nullptr)
            {
                //==============================================================================
                // The new firmware starts by itself; then the settings go back.
                console.note ("Programmed; waiting for the interface to start its new firmware...");
                Wait found;
                restarted = findAgain (serial, false, 30000, console, found);

                if (found == Wait::interrupted)
                    return console.fail (exitcode::failure, juce::String (interruptedWord) + " while the interface started its new firmware: "
                                                            + standing.programmed (restoreAfter.has_value()) + standing.settingsNote + ".");

                if (restarted == nullptr)
                    return console.fail (exitcode::upgradeFailed, "The firmware was programmed, but the interface did not come back running it: "
                                                                  "unplug it and plug it back in, then run `" + standing.again + "` to finish"
                                                                  + standing.settingsNote + ".");

                console.note ("The " + restarted->describe() + " runs firmware V" + restarted->firmware() + ".");
            }

            done = "The " + restarted->describe() + " runs firmware V" + restarted->firmware()
                 + (restoreAfter.has_value() ? " and holds the settings it had before." : ".");

            if (! restoreAfter.has_value())
            {
                restarted.reset();
                upgraderecord::forget (serial);
                return exitcode::ok;
            }

            keepStage (upgraderecord::Stage::restoring);
            ReadingSettings reading;
            reading.interrupted = juce::String (interruptedWord) + " before the settings were written back: the interface runs its new "
                                  "firmware; run `" + standing.again + "` to write them back" + standing.settingsNote + ".";
            reading.during = "while its settings were read, after its new firmware was programmed";
            reading.finish = standing.again;
            auto status = restarted->settingsRead() ? 0 : waitForSettings (*restarted, console, reading);

            if (status == 0)
                status = restoreSettings (restarted, *restoreAfter, false, "the settings saved before the upgrade", standing.again, console);

            restarted.reset();

            if (status != 0)
            {
                console.note ("The settings are still in " + backup.getFullPathName() + ": `" + standing.again + "` or `qxport restore \""
                              + backup.getFullPathName() + "\"` writes them.");
                return status;
            }

            upgraderecord::forget (serial);
            return exitcode::ok;
        }
    }

    int upgradeCommand (const Options& options, const Console& console)
    {
        // checkBeforeInterfaces refused what the arguments alone can refuse; the model's own checks follow its answer.
        FoundInterface chosen;

        if (const auto status = chooseInterface (options, console, chosen); status >= 0)
            return status;

        LatestFirmware latest;
        InterfaceUpgrade upgrade (chosen, options, console, latest, false);

        if (const auto status = upgrade.prepare(); status >= 0)
            return status;

        if (const auto status = upgrade.start(); status >= 0)
            return status;

        const auto outcome = waitFor ([&upgrade] { return upgrade.advance(); }, 60 * 60 * 1000);

        if (const auto status = upgrade.programmingEnded (outcome); status >= 0)
            return status;

        return upgrade.finish();
    }

    //==============================================================================
    namespace
    {
        /** Several bars at once, one line each, redrawn in place below what is said meanwhile. */
        class ProgressBoard
        {
        public:
            explicit ProgressBoard (size_t count) : rows (count) {}

            void set (size_t row, const juce::String& text)
            {
                rows[row] = text;
                draw();
            }

            /** Says something above the bars, which are drawn again below it. */
            void above (const std::function<void()>& say)
            {
                erase();
                say();
                draw();
            }

            /** Leaves the bars as they stand; what follows goes below them. */
            void release()
            {
                drawnLines = 0;
                live = false;
            }

        private:
            void erase()
            {
                if (drawnLines > 0)
                    std::cout << "\x1b[" << drawnLines << "A\r\x1b[J" << std::flush;

                drawnLines = 0;
            }

            void draw()
            {
                if (! live)
                    return;

                erase();

                for (const auto& row : rows)
                {
                    if (row.isEmpty())
                        continue;

                    std::cout << row << "\x1b[K\n";
                    ++drawnLines;
                }

                std::cout << std::flush;
            }

            std::vector<juce::String> rows;
            int drawnLines = 0;
            bool live = true;
        };
    }

    namespace
    {
        /** Looks again and again until every interface of those serial numbers runs its application, or the time is up. */
        void waitUntilBack (const juce::StringArray& serials, int timeoutMs, const Console& console)
        {
            const auto deadline = linkclock::nowMs() + timeoutMs;

            for (;;)
            {
                Wait outcome;
                const auto found = discoverInterfaces (console, outcome);
                const auto back = std::count_if (found.begin(), found.end(), [&serials] (const FoundInterface& f)
                {
                    return f.answered() && ! f.link->isBootloader() && serials.contains (f.link->serial());
                });

                if (outcome == Wait::interrupted || back >= serials.size() || linkclock::nowMs() >= deadline || pause (500) == Wait::interrupted)
                    return;
            }
        }
    }

    void upgradeEach (std::vector<FoundInterface>& found, const Options& options, const Console& console,
                      const std::vector<juce::String>& labels, const std::function<juce::String (size_t, const juce::String&)>& naming,
                      std::vector<InterfaceOutcome>& outcomes)
    {
        const auto count = found.size();
        outcomes.assign (count, {});

        // One bar per interface, redrawn in place, only where escape sequences are understood; plain lines elsewhere.
        Options each = options;

        if (each.progress == ProgressStyle::automatic)
            each.progress = stdoutIsTerminal() ? ProgressStyle::bar : ProgressStyle::lines;

        if (console.quiet)
            each.progress = ProgressStyle::none;

        const auto onBoard = each.progress == ProgressStyle::bar && ! console.json && consoleTakesEscapes();

        if (each.progress == ProgressStyle::bar && ! onBoard)
            each.progress = ProgressStyle::lines;

        ProgressBoard board (count);

        const auto say = [&] (const std::function<void()>& print)
        {
            if (onBoard)
                board.above (print);
            else
                print();
        };

        // Each interface speaks through a console of its own, which names it in every line and failure.
        std::vector<std::unique_ptr<Console>> consoles;

        for (size_t i = 0; i < count; ++i)
            consoles.push_back (std::make_unique<Console> (console, [&, i] (int status, const juce::String& sentence)
            {
                outcomes[i].sentence = sentence;
                say ([&] { console.fail (status, naming (i, sentence)); });
            },
            [&, i] (const juce::String& text, bool toError)
            {
                if (text.isNotEmpty())
                    say ([&] { (toError ? std::cerr : std::cout) << labels[i] << ": " << text << std::endl; });
            }));

        constexpr int goingOn = -1;
        LatestFirmware latest;
        std::vector<std::unique_ptr<InterfaceUpgrade>> upgrades (count);
        std::set<juce::String> serials;

        //==============================================================================
        // Made ready one after the other: every link has begun to read its settings on its own, so that waiting for
        // one lets the others go on meanwhile.
        for (size_t i = 0; i < count; ++i)
        {
            auto& f = found[i];
            const auto& c = *consoles[i];
            auto& status = outcomes[i].status;

            if (wasInterrupted())
                status = c.fail (exitcode::failure, "Interrupted before this interface was changed.");
            else if (const auto refused = checkUsable (f, c); refused >= 0)
                status = refused;
            else if (! serials.insert (f.link->serial()).second)
                status = c.fail (exitcode::failure, "It gives the same serial number as another interface found, so that their bootloaders "
                                                    "could not be told apart: upgrade it alone, with `qxport upgrade "
                                                    + (options.latest ? juce::String ("--latest") : options.file.quoted()) + " --device "
                                                    + juce::String (f.number) + "`.");
            else
            {
                upgrades[i] = std::make_unique<InterfaceUpgrade> (f, each, c, latest, true);

                if (onBoard)
                {
                    // Short enough for a terminal of 80 columns, lest a line wrap and the bars be drawn over the wrong lines.
                    const auto who = "#" + juce::String (f.number) + " " + f.link->model() + " ..." + f.link->serial().getLastCharacters (8);
                    upgrades[i]->board = [&board, who, i] (const juce::String& bar) { board.set (i, who + "  " + bar); };
                }

                status = upgrades[i]->prepare();

                // One skipped, or refused before anything was sent, is free for other programs while the others go on.
                if (status != goingOn)
                    upgrades[i]->letGo();
            }
        }

        //==============================================================================
        // All restart at once: each link takes only the bootloader that answers with its own interface's serial number.
        for (size_t i = 0; i < count; ++i)
        {
            if (outcomes[i].status != goingOn)
                continue;

            outcomes[i].status = wasInterrupted() ? upgrades[i]->abandon() : upgrades[i]->start();
        }

        // One wait for all: each advances as its link's events arrive, and one that is over says so at once.
        std::vector<bool> over (count, false);

        const auto outcome = waitFor ([&]
        {
            auto allOver = true;

            for (size_t i = 0; i < count; ++i)
            {
                if (outcomes[i].status != goingOn || over[i])
                    continue;

                if (upgrades[i]->advance())
                {
                    over[i] = true;
                    outcomes[i].status = upgrades[i]->programmingEnded (Wait::done);
                }
                else
                {
                    allOver = false;
                }
            }

            return allOver;
        }, 60 * 60 * 1000);

        for (size_t i = 0; i < count; ++i)
            if (outcomes[i].status == goingOn && ! over[i])
                outcomes[i].status = upgrades[i]->programmingEnded (outcome);

        if (onBoard)
            board.release();

        //==============================================================================
        // The new firmware starts by itself on each. Every one is awaited before any settings go back: a link that
        // writes them keeps to its interface's position in the port lists, which another coming back would shift.
        juce::StringArray awaited;

        for (size_t i = 0; i < count; ++i)
            if (outcomes[i].status == goingOn && upgrades[i]->wasProgrammed())
                awaited.add (upgrades[i]->serialNumber());

        if (awaited.size() > 1)
            waitUntilBack (awaited, 30000, console);

        // Then the settings go back, one interface after the other; one that did not come back says so itself.
        for (size_t i = 0; i < count; ++i)
            if (outcomes[i].status == goingOn)
                outcomes[i].status = upgrades[i]->finish();

        // A file that fits none of the interfaces found is refused as it is for one.
        const auto fits = std::any_of (upgrades.begin(), upgrades.end(), [] (const auto& u) { return u != nullptr && ! u->otherModel; });

        for (size_t i = 0; i < count; ++i)
        {
            auto& o = outcomes[i];
            const auto* u = upgrades[i].get();

            if (u != nullptr && u->otherModel && ! fits)
            {
                o.status = consoles[i]->fail (exitcode::badFile, options.file + " is firmware for another model than every interface found: "
                                                                 "nothing was changed; use a file made for their model.");
                continue;
            }

            if (o.status != exitcode::ok)
                continue;

            o.skipped = u != nullptr && u->skipped;
            o.sentence = u != nullptr ? u->done : juce::String();
            o.result = o.skipped ? (u->otherModel ? juce::String ("skipped (another model)") : juce::String ("skipped (nothing to do)"))
                                 : "upgraded" + (u != nullptr && u->versionProgrammed().isNotEmpty() ? " to V" + u->versionProgrammed() : juce::String());
        }
    }
}
