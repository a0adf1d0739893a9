// The firmware commands: the catalogue check and the upgrade with its progress display.
#include "Commands.h"

#include "firmware/FileDownloadThread.h"
#include "firmware/FirmwareVersion.h"
#include "firmware/ImageFacts.h"
#include "firmware/HexFileParser.h"

#include <mutex>
#include <optional>

#if JUCE_LINUX || JUCE_MAC
 #include <unistd.h>
#endif

namespace qxcli
{
    namespace
    {
        bool stdoutIsTerminal()
        {
           #if JUCE_LINUX || JUCE_MAC
            return isatty (STDOUT_FILENO) != 0;
           #else
            return false;
           #endif
        }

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

                if (style == ProgressStyle::bar)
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
                if (drawn)
                    console.out ("");

                drawn = false;
            }

        private:
            ProgressStyle style;
            const Console& console;
            double startMs = -1;
            int lastShown = -1;
            bool drawn = false;
        };

        juce::File pendingRestoreFile (const juce::String& serial)
        {
            return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                       .getChildFile ("QxPORT Tools").getChildFile ("upgrade-backups")
                       .getChildFile ("pending-restore-" + serial + ".json");
        }

        juce::String hexCode (int code)
        {
            return juce::String::toHexString (code).toUpperCase() + "h";
        }
    }

    //==============================================================================
    int checkUpdateCommand (const Options& options, const Console& console)
    {
        const auto address = catalogueAddress (options);

        if (const auto refused = checkCatalogueAddress (address, console); refused >= 0)
            return refused;

        FoundInterface chosen;

        if (const auto status = chooseInterface (options, console, chosen); status >= 0)
            return status;

        const auto& interface = *chosen.link;

        if (! interface.isKnownProduct())
            return console.fail (exitcode::device, "The interface answered as a product that QxPORT Tools does not know, "
                                                   "so no catalogue entry fits it.");

        Fetched catalogue;

        if (fetch (address, DownloadMode::Catalogue, interface.link.productKind, catalogue) == Wait::interrupted)
            return console.fail (exitcode::failure, "Interrupted.");

        if (! catalogue.ok)
            return console.fail (exitcode::failure, "The firmware catalogue at " + address + " could not be read, or offers nothing for the "
                                                    + interface.model() + ": check the network connection and try again.");

        const auto& entry = catalogue.entry;
        const auto order = firmwareversion::compare (entry.version, interface.firmware());
        const auto offered = order != 0 || interface.isBootloader();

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
            console.out (juce::JSON::toString (juce::var (object)));
            return exitcode::ok;
        }

        const auto who = interface.describe();
        const auto release = "V" + entry.version + " (" + entry.date + ")";

        if (interface.isBootloader())
            console.out ("The " + who + " runs its bootloader; the catalogue offers firmware " + release
                         + ": `qxport upgrade --latest` installs it.");
        else if (order == 0)
            console.out ("The " + who + " runs V" + interface.firmware() + ", the firmware the catalogue offers: nothing to do.");
        else if (order > 0)
            console.out ("A new firmware is available: " + release + "; the " + who + " runs V" + interface.firmware()
                         + ". `qxport upgrade --latest` installs it.");
        else
            console.out ("The catalogue offers " + release + ", older than the V" + interface.firmware() + " the " + who
                         + " runs; `qxport upgrade --latest --allow-older` installs it if you want to go back.");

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

    int upgradeCommand (const Options& options, const Console& console)
    {
        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (options.file));
        const auto address = catalogueAddress (options);

        // checkBeforeInterfaces refused what the arguments alone can refuse; the model's own checks follow its answer.
        FoundInterface chosen;

        if (const auto status = chooseInterface (options, console, chosen); status >= 0)
            return status;

        auto& interface = *chosen.link;
        auto& link = interface.link;
        const auto kind = link.productKind;
        const auto serial = interface.serial();
        const auto model = interface.model();

        if (! interface.isKnownProduct())
            return console.fail (exitcode::device, "The interface answered as a product that QxPORT Tools does not know: "
                                                   "it cannot tell which firmware fits.");

        if (! interface.isBootloader())
        {
            // The restarted interface is found again as a bootloader, so no other one may be waiting as such.
            auto& ports = MidiPortSystem::get();
            const auto listed = portsearch::scan (ports.getInputs(), ports.getOutputs(), -1);

            if (std::any_of (listed.productItems.begin(), listed.productItems.end(),
                             [] (const portsearch::ListItem& item) { return item.text.contains ("QxPORT Upg"); }))
                return console.fail (exitcode::failure, "Another interface waits in its bootloader: finish it first (`qxport list` shows it; "
                                                        "`qxport upgrade FILE --device` with its number), or unplug it, so that this "
                                                        "upgrade cannot program the wrong one.");

            if (const auto read = waitForSettings (interface, console); read != 0)
                return read;
        }

        //==============================================================================
        // The image, checked against the model before anything is sent.
        auto image = std::make_unique<hexfile::Image>();
        const auto flashEnd = (std::uint32_t) products::flashKBOf (kind) * 1024u;
        const hexfile::FlashGeometry geometry { flashEnd, flashEnd - products::applicationStart };
        hexfile::Result parsed;
        juce::String source;

        if (options.latest)
        {
            Fetched catalogue, firmware;

            if (fetch (address, DownloadMode::Catalogue, kind, catalogue) == Wait::interrupted)
                return console.fail (exitcode::failure, "Interrupted before the interface was changed.");

            if (! catalogue.ok)
                return console.fail (exitcode::failure, "The firmware catalogue at " + address + " could not be read, or offers nothing for the "
                                                        + model + ": check the network connection and try again.");

            const auto order = firmwareversion::compare (catalogue.entry.version, interface.firmware());

            if (order == 0 && ! interface.isBootloader() && ! options.force)
            {
                console.out ("The " + interface.describe() + " already runs V" + interface.firmware()
                             + ", the firmware the catalogue offers: nothing to do (--force programs it again).");
                return exitcode::ok;
            }

            // Going back is the user's choice alone; a bootloader runs no firmware to go back from.
            if (order < 0 && ! interface.isBootloader() && ! options.allowOlder)
            {
                console.out ("The catalogue offers V" + catalogue.entry.version + ", older than the V" + interface.firmware() + " the "
                             + interface.describe() + " runs: nothing installed (--allow-older installs it).");
                return exitcode::ok;
            }

            console.note ("Downloading firmware V" + catalogue.entry.version + " from " + catalogue.entry.url + "...");

            if (fetch (catalogue.entry.url, DownloadMode::FirmwareFile, kind, firmware) == Wait::interrupted)
                return console.fail (exitcode::failure, "Interrupted before the interface was changed.");

            if (! firmware.ok)
                return console.fail (exitcode::failure, "The firmware file " + catalogue.entry.url + " could not be downloaded whole: "
                                                        "check the network connection and try again.");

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

        const auto length = parsed.length;
        const auto newVersion = imageVersion (*image, length);

        //==============================================================================
        // The settings: saved before, written back after, from a file so that an interrupted upgrade loses none.
        const auto backup = pendingRestoreFile (serial);
        std::optional<settingsfile::Settings> restoreAfter;

        if (! options.noRestore && ! interface.isBootloader())
        {
            if (backup.existsAsFile())
            {
                const auto kept = backup.getSiblingFile ("unrestored-" + serial + "-"
                                                         + backup.getLastModificationTime().formatted ("%Y%m%d-%H%M%S") + ".json");

                if (backup.moveFileTo (kept))
                    console.warn ("settings saved by an earlier upgrade were never written back; they are kept in " + kept.getFullPathName()
                                  + " (`qxport restore` takes them).");
            }

            const auto settings = settingsOf (interface);
            const auto created = backup.getParentDirectory().createDirectory();
            const auto written = created.wasOk() ? settingsfile::writeFile (backup, settings) : created;

            if (written.failed())
                return console.fail (exitcode::failure, "The settings could not be saved before the upgrade (" + written.getErrorMessage()
                                                        + "): free some space, or upgrade with --no-restore to lose them.");

            restoreAfter = settings;
            console.note ("Saved the settings to " + backup.getFullPathName() + "; they are written back after the upgrade.");
        }
        else if (! options.noRestore && backup.existsAsFile())
        {
            // An upgrade that was cut short saved them: this one finishes its work.
            const auto read = settingsfile::readFile (backup);

            if (read.wasRead() && settingsfile::checkFit (read.settings, kind, link.serialNumber).refusal.isEmpty())
            {
                restoreAfter = read.settings;
                console.note ("The settings saved by an earlier upgrade (" + backup.getFullPathName() + ") are written back after this one.");
            }
            else
            {
                console.warn ("the settings saved by an earlier upgrade in " + backup.getFullPathName() + " cannot be used ("
                              + (read.wasRead() ? juce::String ("another model") : read.error) + "); they are left where they are.");
            }
        }
        else if (interface.isBootloader())
        {
            console.note ("The " + interface.describe() + " runs its bootloader: there are no settings to save.");
        }

        const auto again = "qxport upgrade " + (options.latest ? juce::String ("--latest") : options.file.quoted())
                         + (options.device.isNotEmpty() ? " --device " + serial : juce::String());
        // Said at the end of an error's sentence.
        const auto settingsNote = restoreAfter.has_value() ? "; its settings are saved in " + backup.getFullPathName() : juce::String();

        //==============================================================================
        // Restart into the bootloader, program, finish.
        if (! link.loadImage (*image, length))
            return console.fail (exitcode::upgradeFailed, "The image could not be handed to the link: run the command again.");

        ProgressDisplay progress (options.progress, console);
        interface.onProgress = [&progress] (std::uint32_t done, std::uint32_t total) { progress.update (done, total); };

        console.note ("Upgrading the " + interface.describe() + " with " + source + (newVersion.isNotEmpty() ? " (V" + newVersion + ")" : "")
                      + ", " + juce::String (length) + " bytes.");
        link.startUpgrade();

        if (! link.isUpgrading())
        {
            // Nothing was sent: the interface still holds its settings, so none are owed.
            if (restoreAfter.has_value() && ! interface.isBootloader())
                backup.deleteFile();

            return console.fail (exitcode::upgradeFailed, "The upgrade could not start ("
                                                          + (interface.upgradeRefusal.isNotEmpty() ? interface.upgradeRefusal
                                                                                                   : juce::String ("the interface's MIDI ports cannot be opened"))
                                                          + "): close any other program that uses the interface and run the command again.");
        }

        if (link.isAwaitingBootloader())
            console.note ("Restarting the interface into its bootloader...");

        const auto restartMs = juce::Time::getMillisecondCounterHiRes();
        auto announcedProgramming = false;
        constexpr int bootloaderDeadlineMs = 20000;

        const auto outcome = waitFor ([&]
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();

            if (! announcedProgramming && link.isUpgrading() && ! link.isAwaitingBootloader())
            {
                announcedProgramming = true;
                console.note ("Bootloader connected; erasing and programming the flash...");
            }

            return interface.upgradeResult.has_value() || interface.upgradeRefusal.isNotEmpty() || ! link.isUpgrading()
                || (link.isAwaitingBootloader() && now - restartMs > bootloaderDeadlineMs)
                || (! link.isAwaitingBootloader() && now - interface.lastActivityMs > answerDeadlineMs);
        }, 60 * 60 * 1000);

        if (outcome == Wait::interrupted)
        {
            progress.abandon();
            const auto wasAwaiting = link.isAwaitingBootloader();
            const auto wasProgramming = link.isUpgrading() && ! wasAwaiting;
            chosen.link.reset();

            if (wasAwaiting)
                return console.fail (exitcode::upgradeFailed, "Interrupted while the interface restarted into its bootloader; its firmware is "
                                                              "unchanged: run `" + again + "` to finish, or unplug it and plug it back in to "
                                                              "run its present firmware" + settingsNote + ".");

            if (wasProgramming)
                return console.fail (exitcode::upgradeFailed, "Interrupted while programming: the interface waits in its bootloader with "
                                                              "its firmware incomplete; run `" + again + "` to finish (it finds the "
                                                              "bootloader)" + settingsNote + ".");

            return console.fail (exitcode::failure, "Interrupted.");
        }

        if (! interface.upgradeResult.has_value())
        {
            progress.abandon();

            if (link.isAwaitingBootloader())
                return console.fail (exitcode::upgradeFailed, "The interface did not come back as its bootloader within "
                                                              + juce::String (bootloaderDeadlineMs / 1000) + " s: if `qxport list` shows "
                                                              "it in its bootloader, run `" + again + "`; if not, unplug it and plug it "
                                                              "back in" + settingsNote + ".");

            return console.fail (exitcode::upgradeFailed, "The bootloader stopped answering: run `" + again + "` to finish" + settingsNote + ".");
        }

        if (*interface.upgradeResult != SYSX_OK)
        {
            progress.abandon();
            return console.fail (exitcode::upgradeFailed, "The upgrade failed with error " + hexCode (*interface.upgradeResult)
                                                          + ": the interface waits in its bootloader; run `" + again
                                                          + "` to program it again" + settingsNote + ".");
        }

        progress.finish (length);
        chosen.link.reset();

        //==============================================================================
        // The new firmware starts by itself; then the settings go back.
        console.note ("Programmed; waiting for the interface to start its new firmware...");
        Wait found;
        auto restarted = findAgain (serial, false, 30000, console, found);

        if (found == Wait::interrupted)
            return console.fail (exitcode::failure, "Interrupted: the firmware is programmed" + (restoreAfter.has_value()
                                     ? ", and `qxport restore \"" + backup.getFullPathName() + "\"` writes the settings back." : juce::String (".")));

        if (restarted == nullptr)
            return console.fail (exitcode::upgradeFailed, "The firmware was programmed, but the interface did not come back running it: "
                                                          "unplug it and plug it back in" + settingsNote + ".");

        console.note ("The " + restarted->describe() + " runs firmware V" + restarted->firmware() + ".");

        if (! restoreAfter.has_value())
            return exitcode::ok;

        auto status = waitForSettings (*restarted, console);

        if (status == 0)
            status = restoreSettings (restarted, *restoreAfter, false, "the settings saved before the upgrade", console);

        if (status != 0)
        {
            console.note ("The settings are still in " + backup.getFullPathName() + ": `qxport restore \"" + backup.getFullPathName()
                          + "\"` writes them.");
            return status;
        }

        backup.deleteFile();
        return exitcode::ok;
    }
}
