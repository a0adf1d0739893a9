// A command on every interface found (--all): each interface's run is the same as the command's on one.
#include "Commands.h"

#include <iterator>
#include <set>

namespace qxcli
{
    namespace
    {
        /** How bad an exit status is, for the one a run over several interfaces ends with: higher is worse. */
        int severityOf (int status)
        {
            // A fault of an interface first, then a file refused, then what was not found, then the rest.
            static const int worstFirst[] = { exitcode::upgradeFailed, exitcode::device, exitcode::badFile, exitcode::noInterface,
                                              exitcode::severalInterfaces, exitcode::usage, exitcode::failure };
            const auto count = (int) std::size (worstFirst);

            for (int i = 0; i < count; ++i)
                if (worstFirst[i] == status)
                    return count - i;

            return status == exitcode::ok ? 0 : 1;
        }

        /** "Q4PORT Pro 0000012A00003F4100000007", or for one that did not answer, its model and port as listed. */
        juce::String nameOf (const FoundInterface& f)
        {
            if (f.answered())
                return f.link->model() + " " + f.link->serial() + (f.link->isBootloader() ? " (bootloader)" : "");

            return identityOf (f)["model"].toString() + " (port " + f.inputPort.quoted() + ")";
        }

        /** The sentence of a failure, naming its interface when it does not already; one that never answered by its number too. */
        juce::String naming (const FoundInterface& f, const juce::String& sentence)
        {
            if (f.answered() && sentence.contains (f.link->model() + " " + f.link->serial()))
                return sentence;

            return (f.answered() ? juce::String() : "#" + juce::String (f.number) + " ") + nameOf (f) + ": " + sentence;
        }

        /** What the command does to each interface, as the line before its result and the JSON say it. */
        juce::String actionOf (const Options& options)
        {
            const auto& c = options.command;

            if (c == "list" || c == "info")
                return "ask who it is";

            if (c == "show")
                return "read its " + (options.part.isEmpty() ? juce::String ("routing and filters") : options.part);

            if (c == "backup")
                return "save its routing and filters to a file in " + options.file;

            if (c == "upgrade")
                return options.latest ? juce::String ("upgrade its firmware to the catalogue's latest") : "upgrade its firmware with " + options.file;

            return "compare its firmware with the catalogue's";
        }
    }

    int allInterfacesCommand (const Options& options, const Console& console)
    {
        CatalogueOffers offers;

        if (options.command == "check-update" || options.command == "upgrade")
            if (const auto refused = prepareCatalogue (options, console, offers); refused >= 0)
                return refused;

        // checkBeforeInterfaces has made sure the folder is there and may be written into.
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (options.file);

        Wait waited;
        auto found = discoverInterfaces (console, waited);

        if (waited == Wait::interrupted)
            return console.fail (exitcode::failure, "Interrupted before anything was read.");

        if (found.empty())
            return console.fail (exitcode::noInterface, "No QxPORT interface found: plug one in, and check with `qxport list` that it is seen.");

        // One that has not answered by now is reported so: its link looks no further, lest it come upon another
        // interface in its place once the port lists shift.
        for (auto& f : found)
            if (! f.answered())
                f.link->link.search().stop();

        // Who each one is, as found: an upgrade closes the links it has done with.
        std::vector<juce::var> identities;
        std::vector<juce::StringArray> rows { { "#", "Model", "Serial number", "Firmware", "Mode", "Result" } };
        std::vector<juce::String> labels, busyLines;

        for (const auto& f : found)
        {
            identities.push_back (identityOf (f));
            labels.push_back ("#" + juce::String (f.number) + " " + nameOf (f));

            if (f.answered())
            {
                const auto& link = *f.link;
                rows.push_back ({ juce::String (f.number), link.model(), link.serial(), "V" + link.firmware(),
                                  juce::String (link.isBootloader() ? "bootloader" : "application") + (link.isBusy() ? " (in use)" : "") });

                // As `qxport list` says it: who holds an interface is what the user needs.
                if (link.isBusy())
                    busyLines.push_back ("#" + juce::String (f.number) + " is in use: " + link.refusal().text() + ".");
            }
            else
            {
                rows.push_back ({ juce::String (f.number), identities.back()["model"].toString(), "-", "-", "no answer" });
            }
        }

        // Every link has begun to read on its own: waiting for one in turn lets the others go on meanwhile.
        std::vector<InterfaceOutcome> outcomes (found.size());
        std::set<juce::String> namesWritten;
        const auto sections = options.command != "list" && options.command != "upgrade";

        for (size_t i = 0; i < found.size() && options.command != "upgrade"; ++i)
        {
            auto& f = found[i];
            auto& outcome = outcomes[i];

            if (wasInterrupted())
            {
                outcome.status = exitcode::failure;
                outcome.sentence = "Interrupted before this interface was done.";
                console.fail (outcome.status, naming (f, outcome.sentence));
                continue;
            }

            if (sections)
                console.note ((i > 0 ? "\n" : "") + juce::String ("#") + juce::String (f.number) + " " + nameOf (f) + ": " + actionOf (options));

            // Each failure is told as it comes, with its interface named.
            const Console each (console, [&] (int status, const juce::String& sentence)
            {
                outcome.sentence = sentence;
                console.fail (status, naming (f, sentence));
            });

            const auto& c = options.command;

            if (c == "list")
                outcome.status = listOn (f, each, outcome.report);
            else if (c == "info")
                outcome.status = infoOn (f, options, each, outcome.report);
            else if (c == "show")
                outcome.status = showOn (f, options, each, outcome.report);
            else if (c == "check-update")
                outcome.status = checkUpdateOn (f, offers, options, each, outcome.report);
            else if (const auto refused = checkUsable (f, each); refused >= 0)
                outcome.status = refused;
            else if (const auto name = backupFileName (*f.link); namesWritten.count (name) > 0)
                outcome.status = each.fail (exitcode::failure, "It gives the same serial number as another interface found, whose settings "
                                                               "are saved as " + name + ": back it up alone, with `qxport backup FILE "
                                                               "--device " + juce::String (f.number) + "`.");
            else
            {
                const auto file = folder.getChildFile (name);
                outcome.status = backupOn (f, file, options.file + "/" + name, each, outcome.report);

                if (outcome.status == exitcode::ok)
                {
                    namesWritten.insert (name);
                    outcome.file = file.getFullPathName();
                }
            }

            if (outcome.status == exitcode::ok)
                outcome.sentence = outcome.report.done;
        }

        // The upgrades run all at once, each telling its lines with its interface's name.
        if (options.command == "upgrade")
        {
            // Named from what was found: a link the upgrade has done with is closed.
            const auto namer = [&labels, &rows] (size_t i, const juce::String& sentence)
            {
                const auto& row = rows[i + 1];
                return sentence.contains (row[1] + " " + row[2]) ? sentence : labels[i] + ": " + sentence;
            };
            upgradeEach (found, options, console, labels, namer, outcomes);
        }

        int worst = exitcode::ok;

        for (const auto& outcome : outcomes)
            if (severityOf (outcome.status) > severityOf (worst))
                worst = outcome.status;

        if (options.json)
        {
            juce::Array<juce::var> items;

            for (size_t i = 0; i < found.size(); ++i)
            {
                const auto& outcome = outcomes[i];
                auto* item = new juce::DynamicObject();
                auto* result = new juce::DynamicObject();
                result->setProperty ("exitStatus", outcome.status);
                result->setProperty ("sentence", outcome.sentence);

                if (options.command == "upgrade")
                    result->setProperty ("skipped", outcome.skipped);
                item->setProperty ("interface", identities[i]);
                item->setProperty ("action", actionOf (options));
                item->setProperty ("result", juce::var (result));

                if (outcome.report.json.isNotEmpty())
                    item->setProperty ("data", juce::JSON::parse (outcome.report.json));

                if (outcome.file.isNotEmpty())
                    item->setProperty ("file", outcome.file);

                items.add (juce::var (item));
            }

            auto* document = new juce::DynamicObject();
            document->setProperty ("command", options.command);
            document->setProperty ("exitStatus", worst);
            document->setProperty ("interfaces", items);
            console.out (juce::JSON::toString (juce::var (document)));
            return worst;
        }

        for (size_t i = 0; i < found.size(); ++i)
        {
            const auto& outcome = outcomes[i];
            rows[i + 1].add (outcome.status != exitcode::ok ? "failed (status " + juce::String (outcome.status) + ")"
                                                            : outcome.result.isNotEmpty() ? outcome.result : juce::String ("ok"));
        }

        if (sections && ! console.quiet)
            console.out ("");

        console.out (formatTable (rows).joinIntoString ("\n"));

        for (const auto& line : busyLines)
            console.out (line);

        return worst;
    }
}
