// The commands that read and write an interface's settings, and the listing of interfaces.
#include "Commands.h"

#include <algorithm>

namespace qxcli
{
    using settingsfile::Settings;
    using settingsfile::channelsText;
    using settingsfile::differences;
    using settingsfile::messagesText;
    using settingsfile::routingText;

    // Pads each cell to its column's widest cell plus two spaces; the last cell of a row is not
    // padded. Rows may differ in length: {"#","Model"} and {"12","Q4PORT Pro"} give "#   Model"
    // and "12  Q4PORT Pro".
    juce::StringArray formatTable (const std::vector<juce::StringArray>& rows)
    {
        std::vector<int> widths;

        for (const auto& row : rows)
            for (int c = 0; c < row.size(); ++c)
            {
                // A column gets its width the first time any row reaches it.
                if ((int) widths.size() <= c)
                    widths.push_back (0);

                widths[(size_t) c] = std::max (widths[(size_t) c], row[c].length());
            }

        juce::StringArray lines;

        for (const auto& row : rows)
        {
            juce::String line;

            for (int c = 0; c < row.size(); ++c)
                line << (c + 1 < row.size() ? row[c].paddedRight (' ', widths[(size_t) c] + 2) : row[c]);

            // When a row ends in an empty cell, the padding of the cell before it would trail;
            // this takes it away.
            lines.add (line.trimEnd());
        }

        return lines;
    }

    // The JSON identity of a found interface, for list, info and --all. It dereferences f.link
    // even when the interface never answered, so every found interface must carry a link.
    juce::var identityOf (const FoundInterface& f)
    {
        auto* object = new juce::DynamicObject();
        const auto& link = *f.link;
        object->setProperty ("number", f.number);
        object->setProperty ("answered", f.answered());

        if (f.answered())
        {
            object->setProperty ("model", link.model());
            object->setProperty ("serialNumber", link.serial());
            object->setProperty ("firmwareVersion", link.firmware());
            object->setProperty ("mode", link.isBootloader() ? "bootloader" : "application");

            if (link.isBusy())
                object->setProperty ("inUse", link.refusal().text());
        }
        else
        {
            // With no answer, the model comes from the kind its port was listed as, and the
            // bootloader kind is named as such.
            object->setProperty ("model", f.listedKind == products::bootloaderKind
                                              ? juce::String ("bootloader")
                                              : juce::String (products::modelNameOfCode (products::codeOf (f.listedKind))));
            // The link's own failure sentence, when it has one, says more than "no answer".
            object->setProperty ("error", link.failure().isNotEmpty() ? link.failure() : juce::String ("no answer"));
        }

        object->setProperty ("inputPort", f.inputPort);
        object->setProperty ("outputPort", f.outputPort);
        return juce::var (object);
    }

    namespace
    {
        // Left padding only, half the spare width rounded down: "x" under a 6-letter header gets 2
        // spaces. A text wider than the column gets none.
        juce::String centred (const juce::String& text, int width)
        {
            const auto left = (width - text.length()) / 2;
            return juce::String::repeatedString (" ", std::max (0, left)) + text;
        }

        juce::String inputsOf (int kind)
        {
            juce::StringArray names;

            // One name per port the product kind has, in index order.
            for (int i = 0; i < products::portCountOf (kind); ++i)
                names.add (settingsfile::inputName (kind, i));

            return names.joinIntoString (", ");
        }

        juce::String outputsOf (int kind)
        {
            juce::StringArray names;

            // The routing byte has 8 bits; only the bits that name an output on this kind are
            // listed.
            for (int bit = 0; bit < 8; ++bit)
                if (settingsfile::outputName (kind, bit).isNotEmpty())
                    names.add (settingsfile::outputName (kind, bit));

            return names.joinIntoString (", ");
        }

        /** Chooses the interface and reads its settings; -1 when it is ready. */
        int connectAndRead (const Options& options, const Console& console, FoundInterface& chosen)
        {
            // The commands share one convention: -1 to go on, otherwise an exit status whose
            // failure was already reported.
            const auto chosenStatus = chooseInterface (options, console, chosen);

            if (chosenStatus >= 0)
                return chosenStatus;

            const auto read = waitForSettings (*chosen.link, console);
            // waitForSettings gives 0 on success, turned into -1 here to keep that convention.
            return read == 0 ? -1 : read;
        }

        /** Waits until each block of each input given is written, as the device acknowledged it. */
        /** Waits until every entry is written; `standing`, when given, says where the interface stands if it stops midway. */
        int waitForWrites (InterfaceLink& interface, const std::vector<std::pair<int, int>>& entries, const Console& console,
                           const std::function<juce::String()>& standing = {}, const juce::String& finish = {})
        {
            const auto allWritten = [&]
            {
                // 255 as the first pending block is taken as nothing pending; every entry must
                // also be known as written, as the device acknowledged it.
                return interface.link.firstPendingBlock() == 255
                    && std::all_of (entries.begin(), entries.end(), [&] (const std::pair<int, int>& e)
                       {
                           return interface.link.tables().knowledgeOf (e.first, e.second) == SettingsTables::Knowledge::written;
                       });
            };

            // Up to 10 minutes in all, but ends early on a failure, a lost interface, or
            // answerDeadlineMs with no activity; the silence clock restarts with each activity, so
            // a long write goes on while the device keeps answering.
            const auto outcome = waitFor ([&]
            {
                return allWritten() || interface.failure().isNotEmpty() || interface.isLost()
                    || linkclock::nowMs() - interface.lastActivityMs > answerDeadlineMs;
            }, 10 * 60 * 1000);

            // With standing, the sentence says where each input stands and names the command that
            // finishes the change.
            if (outcome == Wait::interrupted)
                return console.fail (exitcode::failure, standing ? "Interrupted while writing (" + standing() + "): run `" + finish
                                                                       + "` to finish."
                                                                 : juce::String ("Interrupted while writing: the interface may hold part of "
                                                                                 "the change; `qxport show` shows what it holds."));

            // Checked again because the wait can also end on silence or a failure; blocks written
            // with a failure set still count as a failure.
            if (allWritten() && interface.failure().isEmpty())
                return 0;

            const auto failed = failureSentence (interface, "while its settings were written", finish);

            if (! standing)
                return console.fail (exitcode::device, failed);

            // Standing goes in brackets before the first colon: "X failed: do Y" becomes "X failed
            // (…): do Y". Without a colon the whole sentence comes first and the brackets end it.
            return console.fail (exitcode::device, failed.upToFirstOccurrenceOf (":", false, false) + " (" + standing() + ")"
                                                       + failed.fromFirstOccurrenceOf (":", true, false));
        }

        // Block-major pairs of every block and every input: two blocks on a kind with 4 ports give
        // 8 pairs, the first block's 4 first.
        std::vector<std::pair<int, int>> everyInput (int kind, std::initializer_list<int> blocks)
        {
            std::vector<std::pair<int, int>> entries;

            for (auto block : blocks)
                for (int i = 0; i < products::portCountOf (kind); ++i)
                    entries.push_back ({ block, i });

            return entries;
        }

        int inputOrUsageError (const InterfaceLink& interface, const juce::String& name, const Console& console, int& index)
        {
            const auto kind = interface.link.productKind();
            // index is set even on failure; a negative one means the name matched no input.
            index = settingsfile::inputIndexOf (kind, name);

            if (index >= 0)
                return -1;

            // Usage status, listing this model's inputs so the user can correct the name.
            return console.fail (exitcode::usage, name.quoted() + " is no input of the " + interface.model() + ": its inputs are "
                                                  + inputsOf (kind) + ".");
        }

        /** "1,2,5-8" or "all" as a mask; false for anything else. */
        bool parseChannels (const juce::String& text, std::uint16_t& mask)
        {
            // The mask starts empty; each range adds its bits to it.
            mask = 0;

            if (text.trim().equalsIgnoreCase ("all"))
            {
                mask = 0xFFFF;
                return true;
            }

            // Comma-separated parts, each a single channel or a range "a-b".
            const auto parts = juce::StringArray::fromTokens (text, ",", "");

            for (auto part : parts)
            {
                part = part.trim();
                const auto first = part.upToFirstOccurrenceOf ("-", false, false).trim();
                // Without a dash, the part is one channel: last equals first.
                const auto last = part.contains ("-") ? part.fromFirstOccurrenceOf ("-", false, false).trim() : first;

                // Digits only, and at most two of them, so signs, spaces within a number and "001"
                // are refused before any number is read.
                if (first.isEmpty() || last.isEmpty() || ! first.containsOnly ("0123456789") || ! last.containsOnly ("0123456789")
                     || first.length() > 2 || last.length() > 2)
                    return false;

                const auto from = first.getIntValue(), to = last.getIntValue();

                // Within 1 to 16 and ascending: "8-5" and "0" are refused.
                if (from < 1 || to > 16 || from > to)
                    return false;

                // Channel c sets bit c-1: "1,2,5-8" gives bits 0, 1 and 4 to 7, that is 0x00F3.
                for (int c = from; c <= to; ++c)
                    mask = (std::uint16_t) (mask | (1u << (c - 1)));
            }

            // A text with no parts at all is refused, even though the loop found nothing wrong.
            return ! parts.isEmpty();
        }

        void showRouting (const Settings& settings, const juce::String& who, const Console& console)
        {
            const auto kind = settings.productKind;
            std::vector<juce::StringArray> rows;
            // The empty first cell sits above the column of input names.
            juce::StringArray header { "" };

            for (int bit = 0; bit < 8; ++bit)
                if (settingsfile::outputName (kind, bit).isNotEmpty())
                    header.add (settingsfile::outputName (kind, bit));

            rows.push_back (header);

            for (int i = 0; i < products::portCountOf (kind); ++i)
            {
                juce::StringArray row { settingsfile::inputName (kind, i) };
                // Tracks the header cell above this cell, as bits without an output have no
                // column.
                int column = 1;

                for (int bit = 0; bit < 8; ++bit)
                    if (settingsfile::outputName (kind, bit).isNotEmpty())
                        row.add (centred ((settings.inputs[(size_t) i].routing.value_or (0) & (1u << bit)) != 0 ? "x" : ".",
                                          header[column++].length()));

                rows.push_back (row);
            }

            console.out ("Routing of the " + who + " (x: the input reaches the output)");
            console.out ("");
            console.out (formatTable (rows).joinIntoString ("\n"));
        }

        void showFilters (const Settings& settings, const juce::String& who, const Console& console)
        {
            const auto kind = settings.productKind;
            std::vector<juce::StringArray> rows { { "Input", "Channels dropped", "Messages dropped" } };

            for (int i = 0; i < products::portCountOf (kind); ++i)
            {
                const auto& input = settings.inputs[(size_t) i];
                // Values never read show as no channels and no messages dropped.
                rows.push_back ({ settingsfile::inputName (kind, i), channelsText (input.filteredChannels.value_or (0)),
                                  messagesText (input.filteredMessages.value_or (std::vector<std::uint8_t>())) });
            }

            console.out ("Filters of the " + who + " (what each input drops)");
            console.out ("");
            console.out (formatTable (rows).joinIntoString ("\n"));
        }
    }

    //==============================================================================
    Settings settingsOf (const InterfaceLink& interface)
    {
        const auto& l = interface.link;
        const auto& t = l.tables();
        // Built from what the link's tables hold now, the form the settings file and differences
        // work with.
        return settingsfile::fromTables (l.productKind(), l.serialNumber(), interface.firmware(), t.routingTable(), t.channelFilter(), t.messageFilter());
    }

    // Writes only what differs from wanted, then reopens the interface and reads it back to check.
    // interface is replaced by that new link, and may be left null when it is not found again.
    int restoreSettings (std::unique_ptr<InterfaceLink>& interface, const Settings& wanted, bool dryRun,
                         const juce::String& source, const juce::String& finish, const Console& console)
    {
        // Differences between what the interface holds now and what is wanted; the number of them
        // is the count in the sentence after.
        const auto changes = differences (settingsOf (*interface), wanted);
        const auto who = interface->describe();

        if (changes.empty())
        {
            console.note ("The " + who + " already holds " + source + ": nothing to write.");
            return 0;
        }

        // "changes 1 setting" but "changes 3 settings".
        console.note (juce::String (dryRun ? "Restoring " : "Writing ") + source + (dryRun ? " would change " : " changes ")
                      + juce::String ((int) changes.size()) + " setting" + (changes.size() == 1 ? "" : "s") + " of the " + who + ":");

        // What a dry run finds is its result; otherwise it is said on the way, as the rest.
        for (const auto& change : changes)
        {
            // On a dry run the list of changes is the result, so it goes to the output rather than
            // to the notes.
            if (dryRun)
                console.out ("  " + change.text);
            else
                console.note ("  " + change.text);
        }

        if (dryRun)
        {
            console.note ("Nothing was written (--dry-run).");
            return 0;
        }

        // Only the parts that differ are written, each as the pages would write an edit.
        auto& link = interface->link;
        std::vector<std::pair<int, int>> written;
        // Only output bits this kind has are taken from the file; the others keep the table's
        // value. Mask 0x0F, wanted 0x05, held 0x30 gives 0x35.
        const auto mask = settingsfile::outputMask (link.productKind());

        for (const auto& change : changes)
        {
            const auto i = (size_t) change.input;
            const auto& want = wanted.inputs[i];
            auto edited = false;

            if (change.block == SettingsBlock::Routing)
                edited = link.editRouting (change.input, (std::uint8_t) ((*want.routing & mask) | (link.tables().routingTable()[i] & ~mask)))
                      && link.markPending (SettingsBlock::Routing, change.input);
            else if (change.block == SettingsBlock::ChannelFilter)
                edited = link.editChannelFilter (change.input, *want.filteredChannels);
            else
                edited = link.editMessageFilter (change.input, settingsfile::slotsOf (*want.filteredMessages));

            // An edit refused stops here, before writeEdits, so nothing has been sent for this
            // restore yet.
            if (! edited)
                return console.fail (exitcode::device, "The " + who + " refused an edit of a setting that was never read from it: "
                                                       "run the command again.");

            // Each (block, input) edited, for waitForWrites and for the standing sentence.
            written.push_back ({ change.block, change.input });
        }

        // Cleared first: waitForWrites ends as soon as failure() is not empty, so an earlier
        // failure would end it at once.
        interface->clearFailure();
        link.writeEdits();

        // Stopped midway, the interface holds some inputs as written and others as before: the sentence says which.
        const auto kind = link.productKind();
        // For each input that had changes, counts its edited blocks and those the interface
        // acknowledged: an input with routing and channel filter changed but only routing
        // acknowledged "holds them in part".
        const auto standing = [&]
        {
            juce::StringArray whole, part, none;

            for (int i = 0; i < products::portCountOf (kind); ++i)
            {
                int changed = 0, done = 0;

                for (const auto& [block, input] : written)
                {
                    if (input != i)
                        continue;

                    ++changed;

                    if (interface->acknowledgedWrite (block, input))
                        ++done;
                }

                if (changed > 0)
                    (done == changed ? whole : done > 0 ? part : none).add (settingsfile::inputName (kind, i));
            }

            juce::StringArray clauses;

            if (! whole.isEmpty())
                clauses.add (whole.joinIntoString (", ") + (whole.size() == 1 ? " holds" : " hold") + " the new values");

            if (! part.isEmpty())
                clauses.add (part.joinIntoString (", ") + (part.size() == 1 ? " holds" : " hold") + " them in part");

            if (! none.isEmpty())
                clauses.add (none.joinIntoString (", ") + " still " + (none.size() == 1 ? "holds its" : "hold their") + " earlier ones");

            // Clauses joined with semicolons, empty when no input changed.
            return clauses.joinIntoString ("; ");
        };

        if (const auto status = waitForWrites (*interface, written, console, standing, finish); status != 0)
            return status;

        // Read back on a new connection: the interface, not the link's tables, says what it holds. Held meanwhile, so
        // that no other program comes in between the two links.
        const auto serial = interface->serial();
        // Taken before the old link closes, so the interface stays held while no link has it open.
        InterfaceLock hold (InterfaceLock::Activity::writingSettings);
        hold.take (serial);
        // The old link closes before the new one looks for the interface by its serial number,
        // allowing four answer deadlines.
        interface.reset();
        Wait outcome;
        interface = findAgain (serial, false, 4 * answerDeadlineMs, console, outcome);

        if (outcome == Wait::interrupted)
            return console.fail (exitcode::failure, "Interrupted while reading the settings back: they are written; run `" + finish
                                                    + "` to check them.");

        // Null means the interface was not found again in time.
        if (interface == nullptr)
            return console.fail (exitcode::device, "The settings were written, but the interface " + serial
                                                   + " could not be read back: run `" + finish + "` to check them.");

        // The read-back reports its failures with sentences of its own: the settings are already
        // written by now.
        ReadingSettings readingBack;
        readingBack.interrupted = "Interrupted while reading the settings back: they are written; run `" + finish + "` to check them.";
        readingBack.during = "while its settings were read back, after they were written";
        readingBack.finish = finish;

        if (const auto read = waitForSettings (*interface, console, readingBack); read != 0)
            return read;

        // Compared with what was wanted, not with the tables the write used; only the first
        // difference is named.
        const auto remaining = differences (settingsOf (*interface), wanted);

        if (! remaining.empty())
            return console.fail (exitcode::device, "Read back after the write, the " + who + " does not hold what was written ("
                                                   + remaining.front().text + "): run `" + finish + "` again, and if that does not "
                                                   "help, unplug the interface and plug it back in.");

        console.note ("Written and read back: the " + who + " holds " + source + ".");
        return 0;
    }

    //==============================================================================
    int listCommand (const Options& options, const Console& console)
    {
        // list covers every interface, so --device is a usage error.
        if (options.device.isNotEmpty())
            return console.fail (exitcode::usage, "`qxport list` shows every interface; --device is for the other commands.");

        Wait outcome;
        auto found = discoverInterfaces (console, outcome);

        if (outcome == Wait::interrupted)
            return console.fail (exitcode::failure, "Interrupted.");

        // JSON goes out before the empty check: with nothing found it prints an empty array and
        // still fails with noInterface.
        if (options.json)
        {
            juce::Array<juce::var> items;

            for (const auto& f : found)
                items.add (identityOf (f));

            console.out (juce::JSON::toString (juce::var (items)));
        }

        if (found.empty())
            return console.fail (exitcode::noInterface, "No QxPORT interface found: plug one in (its MIDI ports are named after it, "
                                                        "such as \"Q4PORT Pro\", or \"QxPORT Upg\" for its bootloader).");

        if (! options.json)
        {
            std::vector<juce::StringArray> rows { { "#", "Model", "Serial number", "Firmware", "Mode", "Input port", "Output port" } };

            for (const auto& f : found)
            {
                const auto& link = *f.link;

                // A row from the answer, or, for one that did not answer, the model from its
                // listed port and dashes.
                if (f.answered())
                    rows.push_back ({ juce::String (f.number), link.model(), link.serial(), "V" + link.firmware(),
                                      juce::String (link.isBootloader() ? "bootloader" : "application") + (link.isBusy() ? " (in use)" : ""),
                                      f.inputPort, f.outputPort });
                else
                    rows.push_back ({ juce::String (f.number), identityOf (f)["model"].toString(), "-", "-", "no answer", f.inputPort, f.outputPort });
            }

            console.out (formatTable (rows).joinIntoString ("\n"));

            // Another program's interface is listed, not refused: who holds it is what the user needs.
            for (const auto& f : found)
                if (f.answered() && f.link->isBusy())
                    console.out ("#" + juce::String (f.number) + " is in use: " + f.link->refusal().text() + ".");
        }

        // The first that did not answer says so; the table shows the others.
        for (auto& f : found)
            if (! f.answered())
            {
                InterfaceReport report;
                return listOn (f, console, report);
            }

        return exitcode::ok;
    }

    int listOn (FoundInterface& found, const Console& console, InterfaceReport& report)
    {
        // The sentence names the interface by number and port, as it gave no serial number.
        if (! found.answered())
            return console.fail (exitcode::device, "The interface #" + juce::String (found.number) + " (port " + found.inputPort.quoted()
                                                   + ") did not answer when asked who it is: unplug it and plug it back in, then run "
                                                   "`qxport list` again.");

        const auto& link = *found.link;
        // The done sentence of list and info, the one --all keeps as its result.
        report.done = "It runs its " + juce::String (link.isBootloader() ? "bootloader" : "application") + ", firmware V" + link.firmware()
                    + (link.isBusy() ? "; it is in use: " + link.refusal().text() : juce::String()) + ".";
        return exitcode::ok;
    }

    namespace
    {
        /**
            Waits until the settings are read whole: 0, with settingsAsRead holding them, or the exit status of a failure,
            already reported. Settings read whole count even when the link has lost the interface since: another
            interface going away shifts the port lists under every link.
        */
        int readWhole (FoundInterface& found, const Console& console)
        {
            // checkUsable runs first, so a refused interface is reported before any wait.
            if (const auto refused = checkUsable (found, console); refused >= 0)
                return refused;

            // Settings already read whole are used as they are, with no wait.
            if (found.link->settingsAsRead().has_value())
                return 0;

            return waitForSettings (*found.link, console);
        }

        /** The command on the one interface chosen, printing its data with --json. */
        int onChosen (const Options& options, const Console& console, std::function<int (FoundInterface&, InterfaceReport&)> command)
        {
            // The command runs only once chooseInterface has found, and reported on, the one
            // interface chosen.
            FoundInterface chosen;

            if (const auto status = chooseInterface (options, console, chosen); status >= 0)
                return status;

            InterfaceReport report;
            const auto status = command (chosen, report);

            // JSON is printed only for a success; failures were already reported.
            if (status == exitcode::ok && options.json)
                console.out (report.json);

            return status;
        }
    }

    int infoCommand (const Options& options, const Console& console)
    {
        return onChosen (options, console, [&] (FoundInterface& chosen, InterfaceReport& report)
        {
            return infoOn (chosen, options, console, report);
        });
    }

    int infoOn (FoundInterface& chosen, const Options& options, const Console& console, InterfaceReport& report)
    {
        // A refused interface stops here, before any identity is printed.
        if (const auto refused = checkUsable (chosen, console); refused >= 0)
            return refused;

        const auto& link = *chosen.link;
        InterfaceReport listed;
        // listOn is called only for its done sentence; its status is not used.
        listOn (chosen, console, listed);
        report.done = listed.done;

        // With --json only the identity is kept for the caller to print; the table below is
        // skipped.
        if (options.json)
        {
            report.json = juce::JSON::toString (identityOf (chosen));
            return exitcode::ok;
        }

        // An unknown product has no input or output names, so a dash stands there.
        const std::vector<juce::StringArray> rows {
            { "Model:", link.model() },
            { "Serial number:", link.serial() },
            { "Firmware:", "V" + link.firmware() + (link.isBootloader() ? " (of the bootloader)" : "") },
            { "Mode:", link.isBootloader() ? "bootloader (its firmware must be programmed: `qxport upgrade FILE`)" : "application" },
            { "Inputs:", link.isKnownProduct() ? inputsOf (link.kind()) : juce::String ("-") },
            { "Outputs:", link.isKnownProduct() ? outputsOf (link.kind()) : juce::String ("-") },
            { "MIDI ports:", chosen.inputPort.quoted() + " (input), " + chosen.outputPort.quoted() + " (output)" }
        };

        console.out (formatTable (rows).joinIntoString ("\n"));
        return exitcode::ok;
    }

    int showCommand (const Options& options, const Console& console)
    {
        return onChosen (options, console, [&] (FoundInterface& chosen, InterfaceReport& report)
        {
            return showOn (chosen, options, console, report);
        });
    }

    int showOn (FoundInterface& chosen, const Options& options, const Console& console, InterfaceReport& report)
    {
        // Needs the settings read whole; a failure was already reported.
        if (const auto read = readWhole (chosen, console); read != 0)
            return read;

        const auto& interface = *chosen.link;
        // part "routing" shows routing only, "filters" filters only, anything else both.
        const auto routing = options.part != "filters";
        const auto filters = options.part != "routing";

        if (options.json)
        {
            // A copy, so clearing the parts not asked for leaves the link's own settings whole.
            auto settings = *interface.settingsAsRead();

            for (auto& input : settings.inputs)
            {
                if (! routing)
                    input.routing.reset();

                if (! filters)
                {
                    input.filteredChannels.reset();
                    input.filteredMessages.reset();
                }
            }

            // The warnings about what the JSON leaves out go beside the data, not into it.
            report.json = settingsfile::toJson (settings).trimEnd();

            for (const auto& sentence : settingsfile::leftOut (settings))
                console.warn (sentence + ".");
        }
        else
        {
            if (routing)
                showRouting (*interface.settingsAsRead(), interface.describe(), console);

            if (routing && filters)
                console.out ("");

            if (filters)
                showFilters (*interface.settingsAsRead(), interface.describe(), console);
        }

        // The sentence names exactly the parts shown.
        report.done = "Read its " + juce::String (routing && filters ? "routing and filters" : routing ? "routing" : "filters") + ".";
        return exitcode::ok;
    }

    int backupCommand (const Options& options, const Console& console)
    {
        // A relative name is taken from the current folder; both checks run before any interface
        // is looked for.
        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (options.file));

        if (file.isDirectory())
            return console.fail (exitcode::badFile, options.file + " is a folder: give the name of the settings file to write.");

        if (! file.getParentDirectory().isDirectory())
            return console.fail (exitcode::badFile, "The folder " + file.getParentDirectory().getFullPathName() + " does not exist: "
                                                    "create it or write the file elsewhere.");

        return onChosen (options, console, [&] (FoundInterface& chosen, InterfaceReport& report)
        {
            return backupOn (chosen, file, options.file, console, report);
        });
    }

    int backupOn (FoundInterface& chosen, const juce::File& file, const juce::String& shownName, const Console& console,
                  InterfaceReport& report)
    {
        if (const auto read = readWhole (chosen, console); read != 0)
            return read;

        // A copy of the settings read, written as they are.
        const auto settings = *chosen.link->settingsAsRead();

        // A write that fails leaves the exit status as failure, not badFile: the file was never
        // refused, it could not be saved.
        if (const auto written = settingsfile::writeFile (file, settings); written.failed())
            return console.fail (exitcode::failure, "The settings could not be saved (" + written.getErrorMessage()
                                                    + "): check the folder's permissions and free space.");

        report.done = "Saved the routing and filters of the " + chosen.link->describe() + " to " + file.getFullPathName() + ".";
        console.note (report.done);

        // Warnings name the file as the user gave it, not its full path.
        for (const auto& sentence : settingsfile::leftOut (settings))
            console.warn (shownName + ": " + sentence + ".");

        return exitcode::ok;
    }

    juce::String backupFileName (const InterfaceLink& interface)
    {
        // Letters, digits, '_' and '-' only: the same name on every system, and none that a shell or a file system minds.
        juce::String model;

        // Only ASCII letters and digits are kept; every other character becomes '_': "Q4PORT Pro"
        // gives "Q4PORT_Pro-" followed by the serial number and ".json".
        for (auto c : interface.model())
            model << (juce::CharacterFunctions::isLetterOrDigit (c) && c < 128 ? juce::String::charToString (c) : juce::String ("_"));

        return model + "-" + interface.serial() + ".json";
    }

    namespace
    {
        /** The settings file of a restore, read and checked as far as it can be without the interface: -1 if it can be used. */
        int readRestoreFile (const Options& options, const Console& console, settingsfile::ReadResult& read)
        {
            // Resolved from the current folder, as backup does.
            read = settingsfile::readFile (juce::File::getCurrentWorkingDirectory().getChildFile (options.file));

            if (! read.wasRead())
                return console.fail (exitcode::badFile, options.file + " cannot be restored: " + read.error + ".");

            return -1;
        }
    }

    int checkBackupFolder (const Options& options, const Console& console)
    {
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (options.file);

        // --all takes a folder, so an existing file of that name is refused.
        if (folder.existsAsFile())
            return console.fail (exitcode::failure, options.file + " is a file: `qxport backup --all` takes the folder to write one "
                                                    "settings file per interface into.");

        if (! folder.isDirectory())
            return console.fail (exitcode::failure, "The folder " + folder.getFullPathName() + " does not exist: create it, or give "
                                                    "another folder for the settings files.");

        // Checked before any interface is touched, so no backup starts into a folder that cannot
        // take it.
        if (! folder.hasWriteAccess())
            return console.fail (exitcode::failure, "The folder " + folder.getFullPathName() + " cannot be written: give a folder you "
                                                    "may write into.");

        return -1;
    }

    int checkBeforeInterfaces (const Options& options, const Console& console)
    {
        // restore reads its file here only to refuse it early; what was read is dropped.
        if (options.command == "restore")
        {
            settingsfile::ReadResult read;
            return readRestoreFile (options, console, read);
        }

        if (options.command == "upgrade")
            return checkUpgradeSource (options, console);

        // Only backup --all needs a folder; a single backup checks its file in backupCommand.
        if (options.command == "backup" && options.all)
            return checkBackupFolder (options, console);

        return -1;
    }

    int restoreCommand (const Options& options, const Console& console)
    {
        // checkBeforeInterfaces refused a file that cannot be used; this read is for its settings.
        settingsfile::ReadResult read;

        // Read again for its settings; a file changed in the meantime is still refused here.
        if (const auto refused = readRestoreFile (options, console, read); refused >= 0)
            return refused;

        FoundInterface chosen;

        if (const auto status = connectAndRead (options, console, chosen); status >= 0)
            return status;

        // The file is checked against this interface's kind and serial number: a refusal stops
        // with badFile, a warning goes on.
        const auto fit = settingsfile::checkFit (read.settings, chosen.link->link.productKind(), chosen.link->link.serialNumber());

        if (fit.refusal.isNotEmpty())
            return console.fail (exitcode::badFile, options.file + " cannot be restored: " + fit.refusal + ".");

        if (fit.warning.isNotEmpty())
            console.warn (options.file + ": " + fit.warning + ".");

        // The finish command carries the same --device, so running it again targets this
        // interface.
        return restoreSettings (chosen.link, read.settings, options.dryRun, "the settings of " + options.file,
                                "qxport restore " + options.file.quoted() + deviceOption (options, *chosen.link), console);
    }

    int routeCommand (const Options& options, const Console& console)
    {
        FoundInterface chosen;

        if (const auto status = connectAndRead (options, console, chosen); status >= 0)
            return status;

        auto& interface = *chosen.link;
        auto& link = interface.link;
        const auto kind = link.productKind();
        // Set by inputOrUsageError; -1 until a name matches.
        int input = -1;

        if (const auto status = inputOrUsageError (interface, options.input, console, input); status >= 0)
            return status;

        const auto bit = settingsfile::outputBitOf (kind, options.output);

        if (bit < 0)
            return console.fail (exitcode::usage, options.output.quoted() + " is no output of the " + interface.model()
                                                  + ": its outputs are " + outputsOf (kind) + ".");

        const auto inputText = settingsfile::inputName (kind, input);
        const auto outputText = settingsfile::outputName (kind, bit);
        // Routing as the link's tables hold it, read by connectAndRead.
        const auto before = link.tables().routing (input);
        // Sets or clears the output's bit: bit 2 on over 0x01 gives 0x05.
        const auto after = (std::uint8_t) (options.routeOn ? before | (1u << bit) : before & ~(1u << bit));

        // Nothing is sent when the bit already stands as asked.
        if (after == before)
        {
            console.note (inputText + (options.routeOn ? " already reaches " : " already does not reach ") + outputText + ": nothing to write.");
            return exitcode::ok;
        }

        // Refused when that input's routing was never read.
        if (! link.editRouting (input, after))
            return console.fail (exitcode::device, "The routing of " + inputText + " was never read from the interface: run the command again.");

        // As the Routing page does: the whole table is written.
        interface.clearFailure();
        // The whole table is sent, so the wait covers routing of every input, not just the one
        // edited.
        link.writeRouting();

        if (const auto status = waitForWrites (interface, everyInput (kind, { SettingsBlock::Routing }), console); status != 0)
            return status;

        console.note (inputText + " now reaches " + routingText (kind, link.tables().routing (input)) + ".");
        return exitcode::ok;
    }

    int filterCommand (const Options& options, const Console& console)
    {
        // The edits are checked before any interface is looked for.
        std::vector<std::pair<std::uint16_t, bool>> channelEdits;
        std::vector<std::pair<std::vector<std::uint8_t>, bool>> messageEdits;

        // Parsed before any interface is looked for, so a usage error needs no device.
        for (const auto& [text, on] : options.channelEdits)
        {
            std::uint16_t mask = 0;

            if (! parseChannels (text, mask))
                return console.fail (exitcode::usage, "--channel takes channel numbers from 1 to 16 (such as 1,2 or 5-8) or all, not "
                                                      + text.quoted() + ".");

            channelEdits.push_back ({ mask, on });
        }

        for (const auto& [text, on] : options.messageEdits)
        {
            std::vector<std::uint8_t> statuses;

            // "all" takes every known kind; an unknown name gives status 0 and so no statuses,
            // which the check below refuses.
            if (text.trim().equalsIgnoreCase ("all"))
                for (const auto& kind : settingsfile::messageKinds())
                    statuses.push_back (kind.status);
            else if (const auto status = settingsfile::messageKindStatus (text); status != 0)
                statuses.push_back (status);

            if (statuses.empty())
            {
                juce::StringArray names;

                for (const auto& kind : settingsfile::messageKinds())
                    names.add (kind.name);

                // The refusal lists every kind name the option takes.
                return console.fail (exitcode::usage, "--message takes a message kind or all, not " + text.quoted() + "; the kinds are "
                                                      + names.joinIntoString (", ") + ".");
            }

            messageEdits.push_back ({ statuses, on });
        }

        FoundInterface chosen;

        if (const auto status = connectAndRead (options, console, chosen); status >= 0)
            return status;

        auto& interface = *chosen.link;
        auto& link = interface.link;
        const auto kind = link.productKind();
        int input = -1;

        if (const auto status = inputOrUsageError (interface, options.input, console, input); status >= 0)
            return status;

        auto channels = link.tables().channels (input);
        auto slots = link.tables().messages (input);

        // Edits apply in the order given: "1-4" on, then "2" off, leaves channels 1, 3 and 4
        // dropped.
        for (const auto& [mask, on] : channelEdits)
            channels = (std::uint16_t) (on ? channels | mask : channels & ~mask);

        for (const auto& [statuses, on] : messageEdits)
        {
            for (auto status : statuses)
            {
                // A kind already dropped is not added twice; a new one takes the first free slot,
                // a 0.
                if (on && std::find (slots.begin(), slots.end(), status) == slots.end())
                {
                    const auto freeSlot = std::find (slots.begin(), slots.end(), (std::uint8_t) 0);

                    // Every slot holds a kind, so no kind can be added until one is let through.
                    if (freeSlot == slots.end())
                        return console.fail (exitcode::failure, settingsfile::inputName (kind, input) + " already drops "
                                                                + juce::String ((int) slots.size()) + " kinds of message, all it can hold: "
                                                                "let one pass first (--message KIND off).");

                    *freeSlot = status;
                }
                else if (! on)
                {
                    // Every copy goes, so that the kind passes; a list from the device may hold one twice.
                    std::replace (slots.begin(), slots.end(), status, (std::uint8_t) 0);
                }
            }
        }

        std::vector<std::pair<int, int>> edited;

        // Only a block that ends up different is edited, so edits that cancel out write nothing.
        if (channels != link.tables().channels (input))
        {
            if (! link.editChannelFilter (input, channels))
                return console.fail (exitcode::device, "The filters of that input were never read from the interface: run the command again.");

            edited.push_back ({ SettingsBlock::ChannelFilter, input });
        }

        if (slots != link.tables().messages (input))
        {
            // Refused when that input's filters were never read.
            if (! link.editMessageFilter (input, slots))
                return console.fail (exitcode::device, "The filters of that input were never read from the interface: run the command again.");

            edited.push_back ({ SettingsBlock::MessageFilter, input });
        }

        const auto inputText = settingsfile::inputName (kind, input);
        // The state after the edits, said whether or not anything is written.
        const auto state = inputText + " drops channels: " + channelsText (channels) + "; messages: "
                         + messagesText (settingsfile::statusesOf (slots)) + ".";

        if (edited.empty())
        {
            console.note ("Nothing to write: " + state);
            return exitcode::ok;
        }

        // As the Filter page does: only the edited blocks of that input are written.
        interface.clearFailure();
        // writeEdits sends only the blocks edited above, which is what the wait then covers.
        link.writeEdits();

        if (const auto status = waitForWrites (interface, edited, console); status != 0)
            return status;

        console.note ("Written: " + state);
        return exitcode::ok;
    }

    int resetCommand (const Options& options, const Console& console)
    {
        FoundInterface chosen;

        if (const auto status = connectAndRead (options, console, chosen); status >= 0)
            return status;

        auto& interface = *chosen.link;
        auto& link = interface.link;
        // Cleared before the reset, so that a failure left from earlier does not end the wait at
        // once.
        interface.clearFailure();

        // part "routing" resets routing; any other part resets the filters.
        if (options.part == "routing")
        {
            link.resetRouting (true);

            // Routing of every input is waited for.
            if (const auto status = waitForWrites (interface, everyInput (link.productKind(), { SettingsBlock::Routing }), console); status != 0)
                return status;

            console.note ("The routing of the " + interface.describe() + " is back to its default: each USB input reaches its MIDI "
                          "output and each MIDI input its USB output.");
        }
        else
        {
            link.resetFilters (true);

            // Both filter blocks of every input are waited for.
            if (const auto status = waitForWrites (interface, everyInput (link.productKind(), { SettingsBlock::ChannelFilter,
                                                                                                SettingsBlock::MessageFilter }), console);
                status != 0)
                return status;

            console.note ("Every filter of the " + interface.describe() + " is cleared: every input passes everything.");
        }

        return exitcode::ok;
    }
}
