/*
 * Parses qxport's command line with CLI11 into Options. One sub-command is required, and the
 * global flags are accepted before or after it. Values are first gathered into local std::strings,
 * copied into Options after a successful parse, and then checked against each other. Help, version
 * and every usage error are printed here, so the caller only reads the ParseOutcome. Usage errors
 * return exitcode::usage. commandOwning turns an option written before its command into a sentence
 * that says where it belongs.
 */
#include "Options.h"
#include "Cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace qxcli
{
    namespace
    {
        // Appended below the help by app.footer. It only describes the program, so it has to agree
        // with the exit codes and the option checks of the program.
        const char* const footerText = R"(
Inputs are named as the window names them: "USB Input 1" (or usb1) .. "MIDI Input 4" (or midi4);
outputs "USB Output 1" (usb1) .. "MIDI Output 4" (midi4).

Exit status: 0 success; 2 usage error; 3 no interface found (or no MIDI service);
4 several interfaces found and none chosen with --device; 5 device time-out or protocol error;
6 bad file; 7 upgrade failed; 1 anything else. With --all: 0 when every interface succeeded,
else the worst status among them, in this order: 7, 5, 6, 3, 1 (an interface upgrade --all
skips, already current or of another model, counts as a success).

Examples:
  qxport list
  qxport show routing
  qxport route usb1 midi2 on
  qxport filter "MIDI Input 1" --channel 10 on --message clock on
  qxport backup studio.json && qxport restore studio.json --dry-run
  qxport backup --all studio-backups
  qxport upgrade --latest --device 0000012A00003F4100000007
  qxport upgrade --all --latest)";

        // Case-insensitive: "On" and "OFF" are accepted. On any other word it returns false and
        // leaves `on` as it was.
        bool parseOnOff (const std::string& text, bool& on)
        {
            const auto t = juce::String (text).toLowerCase();

            if (t != "on" && t != "off")
                return false;

            on = t == "on";
            return true;
        }

        /** The first word left over that is an option of a command, and that command (the one given first): an option
            written before its command reaches the top level, where it is unknown. Empty when there is none. */
        std::pair<juce::String, juce::String> commandOwning (CLI::App& app, const std::vector<std::string>& leftOver)
        {
            // The parsed command comes first and every sub-command follows, so the command the
            // user gave is searched first. For example, --catalogue, which both upgrade and
            // check-update own, is credited to whichever of the two was given.
            auto commands = app.get_subcommands();
            const auto all = app.get_subcommands ([] (CLI::App*) { return true; });
            commands.insert (commands.end(), all.begin(), all.end());

            for (const auto& word : leftOver)
            {
                // "--catalogue=x" is looked up as "--catalogue"; a word with no '=' is used whole.
                const auto name = juce::String (word).upToFirstOccurrenceOf ("=", false, false);

                // Only words that look like options are searched; a leftover positional word
                // cannot name an owner.
                if (name.startsWith ("-"))
                    for (auto* command : commands)
                        if (command->get_option_no_throw (name.toStdString()) != nullptr)
                            return { name, juce::String (command->get_name()) };
            }

            // An empty pair; the caller tests first.isNotEmpty() before using it.
            return {};
        }
    }

    juce::String versionText()
    {
        return QX_VERSION;
    }

    ParseOutcome parseOptions (int argc, char** argv, Options& options)
    {
        CLI::App app { "Configures Q2PORT, Q4PORT, Q6PORT and Q8PORT Pro USB MIDI interfaces: lists them, shows and edits\n"
                       "their routing and filters, saves and restores their settings, and upgrades their firmware.",
                       "qxport" };
        app.set_version_flag ("--version", std::string ("qxport ") + versionText().toStdString() + " (QxPORT Tools)");
        // Exactly one command is required: none, or a second one, makes parse throw a ParseError.
        app.require_subcommand (1, 1);
        // Options unknown to a sub-command fall through to the top level, so `qxport list --json`
        // works as well as `qxport --json list`.
        app.fallthrough();
        app.footer (footerText);

        // progress starts as "auto", so an upgrade without --progress ends up as
        // ProgressStyle::automatic. Every command writes into these shared variables, which is
        // harmless because only one command is ever parsed.
        std::string device, catalogue, part, file, input, output, onOff, progress = "auto";
        std::vector<std::pair<std::string, std::string>> channelPairs, messagePairs;

        app.add_option ("--device,-d", device,
                        "The interface to use when several are plugged in: its serial number (or its last digits) "
                        "or its number in `qxport list`")->type_name ("SERIAL|NUMBER");
        app.add_flag ("--all", options.all, "Every interface found, each on its own link (list, info, show, backup, check-update, upgrade)");
        app.add_flag ("--json", options.json, "Machine-readable output (list, info, show, check-update)");
        app.add_flag ("-q,--quiet", options.quiet, "Only the results and the errors; no progress");
        app.add_flag ("-v,--verbose", options.verbose, "Also every status text of the link to the interface, on standard error");

        auto* list = app.add_subcommand ("list", "Every interface found: model, serial number, firmware, mode and ports");
        auto* info = app.add_subcommand ("info", "Identity of one interface");

        auto* show = app.add_subcommand ("show", "The routing and the filters of one interface, as tables");
        // Left out, part stays empty, which the header defines as both routing and filters.
        show->add_option ("what", part, "routing or filters (both when left out)")->check (CLI::IsMember ({ "routing", "filters" }));

        auto* backup = app.add_subcommand ("backup", "Saves the interface's routing and filters to a settings file");
        backup->add_option ("FILE", file, "The settings file to write (JSON); with --all, the folder to write one file per "
                                          "interface into, each named MODEL-SERIAL.json")->required();

        auto* restore = app.add_subcommand ("restore", "Shows what a settings file changes, writes only that, and reads it back");
        restore->add_option ("FILE", file, "A settings file written by `qxport backup`")->required();
        restore->add_flag ("--dry-run,-n", options.dryRun, "Only show what would change");

        auto* route = app.add_subcommand ("route", "Routes an input to an output, or not");
        route->add_option ("IN", input, "The input, such as \"USB Input 1\" or usb1")->required();
        route->add_option ("OUT", output, "The output, such as \"MIDI Output 2\" or midi2")->required();
        // ignore_case lets "ON" through; routeOn is later derived with equalsIgnoreCase, so the
        // case of the word never matters.
        route->add_option ("on|off", onOff, "on: the input reaches the output; off: it does not")
             ->required()->check (CLI::IsMember ({ "on", "off" }, CLI::ignore_case));

        auto* filter = app.add_subcommand ("filter", "Makes an input drop (on) or pass (off) MIDI channels and message kinds");
        filter->add_option ("IN", input, "The input, such as \"MIDI Input 1\" or midi1")->required();
        // A pair-valued option takes two words for each use: `--channel 10 on --channel 1,2 off`
        // gives ("10","on") then ("1,2","off"), in order.
        filter->add_option ("--channel,-c", channelPairs, "Channels (1..16, comma-separated, or all), then on or off; may be repeated")
              ->type_name ("CHANNELS on|off");
        filter->add_option ("--message,-m", messagePairs,
                            "A message kind (\"Note On\", clock, \"System Exclusive\", ... or all), then on or off; may be repeated")
              ->type_name ("KIND on|off");

        auto* reset = app.add_subcommand ("reset", "Sets the routing to its default, or clears every filter, and writes it");
        reset->add_option ("what", part, "routing or filters")->required()->check (CLI::IsMember ({ "routing", "filters" }));

        auto* upgrade = app.add_subcommand ("upgrade", "Upgrades the firmware: restart into the bootloader, program, start the new "
                                                       "firmware; the settings are saved first and written back after");
        upgrade->add_option ("FILE", file, "An Intel HEX firmware file for this model");
        upgrade->add_flag ("--latest", options.latest, "The firmware the catalogue offers for this model, downloaded over HTTPS");
        upgrade->add_flag ("--force", options.force, "Program a HEX file made for another model (it may leave the interface unusable)");
        upgrade->add_flag ("--allow-older", options.allowOlder, "With --latest: install the catalogue's release even when it is older "
                                                                "than the firmware the interface runs");
        upgrade->add_flag ("--no-restore", options.noRestore, "Neither save the settings first nor write them back after");
        // Checked after parsing, so that a wrong style gets a sentence of its own.
        upgrade->add_option ("--progress", progress, "How to show progress: auto (a bar on a terminal, else lines), bar, lines or none")
               ->type_name ("STYLE");
        upgrade->add_option ("--catalogue", catalogue, "Address of the firmware catalogue (also: QXPORT_CATALOGUE_URL)")->type_name ("URL");

        auto* check = app.add_subcommand ("check-update", "Compares the firmware the catalogue offers with the one the interface runs");
        check->add_option ("--catalogue", catalogue, "Address of the firmware catalogue (also: QXPORT_CATALOGUE_URL)")->type_name ("URL");

        try
        {
            app.parse (argc, argv);
        }
        catch (const CLI::Success& e)
        {
            // --help and --version end the parse by throwing CLI::Success; app.exit prints the
            // help or the version and returns the status to exit with.
            return { false, app.exit (e) };
        }
        catch (const CLI::ParseError& e)
        {
            juce::String message (e.what());

            if (message.isEmpty())
                message = "the command line could not be read";

            // A word that is no command is named as such, not as a command missing.
            const auto unmatched = app.remaining();

            // With no command parsed, a first leftover word that is not an option is taken as a
            // mistyped command: `qxport lst` reports that there is no command "lst". With no
            // command and no such word, the command is reported as missing. With a command parsed,
            // a leftover such as --latest in `qxport --latest upgrade` is reported as an option of
            // upgrade that belongs after it.
            if (app.get_subcommands().empty() && ! unmatched.empty() && ! juce::String (unmatched.front()).startsWith ("-"))
                message = "there is no command " + juce::String (unmatched.front()).quoted();
            else if (app.get_subcommands().empty())
                message = "a command is missing, such as list, show or upgrade";
            else if (const auto owner = commandOwning (app, unmatched); owner.first.isNotEmpty())
                message = owner.first + " is an option of " + owner.second + ": give it after the command, as in qxport "
                        + owner.second + " ... " + owner.first;

            // Trailing full stops are trimmed because the sentence goes on with the hint about
            // --help.
            std::cerr << "qxport: " << message.trimCharactersAtEnd (".").toStdString()
                      << "; run `qxport --help` to see the commands and their options." << std::endl;
            return { false, exitcode::usage };
        }

        // Every later refusal prints one "qxport: " line and ends the run with the usage status.
        const auto usageError = [] (const juce::String& sentence)
        {
            std::cerr << "qxport: " << sentence << std::endl;
            return ParseOutcome { false, exitcode::usage };
        };

        // require_subcommand(1, 1) leaves exactly one of these parsed, so command is set once.
        for (auto* sub : { list, info, show, backup, restore, route, filter, reset, upgrade, check })
            if (sub->parsed())
                options.command = sub->get_name();

        options.device = device;
        options.part = part;
        options.file = file;
        options.input = input;
        options.output = output;
        // For any command but route onOff is empty, so routeOn stays false.
        options.routeOn = juce::String (onOff).equalsIgnoreCase ("on");
        options.catalogueUrl = catalogue;
        // Trimmed and lowercased, so " Bar " is accepted as bar; anything outside the four styles
        // is refused just below.
        const auto style = juce::String (progress).trim().toLowerCase();

        if (! juce::StringArray { "auto", "bar", "lines", "none" }.contains (style))
            return usageError ("--progress takes auto, bar, lines or none, not " + juce::String (progress).quoted());

        options.progress = style == "bar"   ? ProgressStyle::bar
                         : style == "lines" ? ProgressStyle::lines
                         : style == "none"  ? ProgressStyle::none
                                            : ProgressStyle::automatic;

        // Pointers let one loop fill both edit lists: each channel pair goes to channelEdits and
        // each message pair to messageEdits.
        for (auto [pairs, edits] : { std::pair { &channelPairs, &options.channelEdits }, std::pair { &messagePairs, &options.messageEdits } })
        {
            for (const auto& [what, state] : *pairs)
            {
                bool on = false;

                // `--channel 10 yes` is refused here with a sentence naming "10" and "yes"; the
                // value before on/off is not checked at this point.
                if (! parseOnOff (state, on))
                    return usageError ("after " + juce::String (what).quoted() + " comes on or off, not " + juce::String (state).quoted()
                                       + "; for example: qxport filter usb1 --channel 10 on");

                edits->push_back ({ juce::String (what), on });
            }
        }

        // A filter command needs at least one --channel or --message, since otherwise it would
        // write nothing.
        if (options.command == "filter" && options.channelEdits.empty() && options.messageEdits.empty())
            return usageError ("say what to filter, for example: qxport filter usb1 --channel 1,2 on --message clock on");

        // Equal when both a file and --latest are given (true == true) or neither is (false ==
        // false); only exactly one source passes.
        if (options.command == "upgrade" && options.file.isNotEmpty() == options.latest)
            return usageError ("give either a firmware file or --latest, for example: qxport upgrade firmware.hex");

        // --allow-older without --latest is refused whatever the command, although only upgrade
        // defines it.
        if (options.allowOlder && ! options.latest)
            return usageError ("--allow-older is for --latest: a firmware file is installed whatever its version");

        if (options.all && options.device.isNotEmpty())
            return usageError ("--all and --device say opposite things: give --all for every interface, or --device for one");

        // Every command that changes an interface (restore, route, filter, reset) is refused with
        // --all; upgrade is the only writing command allowed.
        if (options.all && ! juce::StringArray { "list", "info", "show", "backup", "check-update", "upgrade" }.contains (options.command))
            return usageError ("--all is for list, info, show, backup, check-update and upgrade; " + options.command + " changes an "
                               "interface, one at a time: choose it with --device");

        // Both flags are booleans on Options, so giving them together has to be refused here
        // rather than by CLI11.
        if (options.quiet && options.verbose)
            return usageError ("--quiet and --verbose say opposite things: give one of them");

        // Reached only when every check above has passed; the status is ok and the command is to
        // run.
        return { true, exitcode::ok };
    }
}
