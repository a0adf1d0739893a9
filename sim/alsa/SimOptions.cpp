/*
 * Reads qxport-sim's command line into an Options value and each line of standard input into a
 * Command. parseOptions first scans argv for --version followed by something that looks like a
 * firmware version. It then lets CLI11 bind most options straight into Options, and afterwards
 * converts and checks the string options (model, serial, firmware, state) itself. Every failure
 * goes through one lambda that prints a single line on err and returns the usage status, while
 * help and version end the run with CLI11's status. parseCommand looks the first word up in a
 * fixed table and checks the words after it against that entry.
 */
#include "SimOptions.h"

#include "device/SettingsFile.h"

#include <CLI/CLI.hpp>

namespace qxsim
{
    // Appended to the --help footer below, so its lines are indented to sit under the footer's
    // "While it runs" heading.
    const char* const commandHelpText =
        "  unplug [I]            unplug every interface, or interface I (1..count); writes --state\n"
        "  plug [I]              plug it in again: a new ALSA client\n"
        "  drop N [I]            lose the next N replies\n"
        "  corrupt N [I]         send the next N replies with a wrong checksum\n"
        "  other-input N [I]     answer the next N settings requests for the next input\n"
        "  delay MS [I]          send every reply MS milliseconds late (0: at once)\n"
        "  silent on|off [I]     take requests in and answer nothing, or answer again\n"
        "  behave [I]            no more misbehaviour: not silent, no delay, nothing dropped or corrupted\n"
        "  state                 write the --state file now\n"
        "  status                one line per interface: plugged, mode, ALSA client, firmware\n"
        "  quit                  end, as Ctrl-C does\n";

    namespace
    {
        const char* const descriptionText =
            "Plugs simulated Q2PORT, Q4PORT, Q6PORT or Q8PORT Pro USB MIDI interfaces into the ALSA sequencer, each its own\n"
            "client named and numbered as Linux shows the real one (client \"Q4PORT Pro\", ports \"Q4PORT Pro MIDI 1\", ...),\n"
            "answering the tool's SysEx as the interface does, bootloader and firmware upgrade included. Runs in the\n"
            "foreground until Ctrl-C; qxport and QxPORT Tools find it as they find the hardware.";

        // A const char* cannot be joined to literals with +, so the first literal is wrapped in
        // juce::String, whose + joins commandHelpText and the rest.
        juce::String footerText()
        {
            return juce::String (
                "\nThe interface's port count is its number of USB MIDI cables: Q2PORT Pro 1, Q4PORT Pro 2, Q6PORT Pro 3,\n"
                "Q8PORT Pro 4; the first carries the settings and the upgrade. Its bootloader is the client \"QxPORT Upg\".\n"
                "\n"
                "While it runs:\n"
                "  SIGUSR1 unplugs every interface (and writes --state), SIGUSR2 plugs them in again;\n"
                "  Ctrl-C (SIGINT) or SIGTERM: the clients are removed, --state is written, the status is 0.\n"
                "  Commands on standard input, one a line (the end of standard input ends nothing):\n")
                + commandHelpText
                + "\n"
                  "--state FILE: JSON of each interface (model, serial number, firmware, mode, routing, filters, a hash of\n"
                  "the application flash) and its whole flash as raw bytes in FILE.flashI.bin (I = 1..count; the bootloader's\n"
                  "area below 0x2800 reads FF). When FILE exists at start the interfaces are loaded from it, as a replug\n"
                  "finds them, and --model, --serial, --firmware and --count are not used.\n"
                  "\n"
                  "Exit status: 0 ended by Ctrl-C, SIGTERM or quit; 2 usage error; 3 no ALSA sequencer;\n"
                  "6 the state file cannot be read or written; 1 anything else.\n"
                  "\n"
                  "Examples:\n"
                  "  qxport-sim                                  a Q4PORT Pro, firmware 1.3\n"
                  "  qxport-sim --model q8 --firmware 1.2 -v     a Q8PORT Pro, every message logged\n"
                  "  qxport-sim --count 2 --event-size 8         two Q4PORT Pro, replies in events of 8 bytes\n"
                  "  qxport-sim --state /tmp/q4.json             keeps what it holds (flash too) from one run to the next";
        }

        // Accepts one or two decimal digits on each side of the first dot. 1.3 gives {1, 3}, while
        // 1.16, 001.3, "1." and 1.3.4 (its minor part 3.4 holds a dot) are refused.
        std::optional<SimulatedInterface::Version> parseVersion (const juce::String& text)
        {
            const auto major = text.upToFirstOccurrenceOf (".", false, false);
            const auto minor = text.fromFirstOccurrenceOf (".", false, false);

            if (! text.containsChar ('.') || major.isEmpty() || minor.isEmpty()
                || ! major.containsOnly ("0123456789") || ! minor.containsOnly ("0123456789")
                || major.length() > 2 || minor.length() > 2)
                return std::nullopt;

            const SimulatedInterface::Version version { major.getIntValue(), minor.getIntValue() };

            // Two digits can reach 99, so the 0..15 range is checked after the conversion.
            if (version.majorNumber > 15 || version.minorNumber > 15)
                return std::nullopt;

            return version;
        }

        // Looser than parseVersion: only digits and at least one dot, so 1.4 and 1.99 both count.
        // It only decides whether the word after --version was meant as a firmware version.
        bool looksLikeVersion (const juce::String& text)
        {
            return text.isNotEmpty() && text.containsOnly ("0123456789.") && text.containsChar ('.');
        }
    }

    juce::String versionText()
    {
        return QX_VERSION;
    }

    SimulatedInterface::SerialNumber serialOf (const Options& options, int index)
    {
        // Adds index to the third word only, with no carry: a serial ending 00000007 with index 2
        // gives one ending 00000009. parseOptions refuses a --serial whose last word would pass
        // FFFFFFFF within --count.
        auto serial = options.serial;
        serial[2] += (std::uint32_t) index;
        return serial;
    }

    ParseOutcome parseOptions (int argc, const char* const* argv, Options& options, std::ostream& out, std::ostream& err)
    {
        // Trailing periods are trimmed so the sentence and the hint join at a semicolon. run is
        // false, so the caller ends with exitcode::usage.
        const auto usageError = [&err] (const juce::String& sentence)
        {
            err << "qxport-sim: " << sentence.trimCharactersAtEnd (".").toStdString()
                << "; run `qxport-sim --help` to see the options." << std::endl;
            return ParseOutcome { false, exitcode::usage };
        };

        // --version is the program's; a firmware version after it is a mix-up CLI11 would answer with the version.
        for (int i = 1; i < argc; ++i)
        {
            const juce::String arg (argv[i]);

            // Both "--version 1.4" and "--version=1.4" are caught before CLI11 sees them. CLI11
            // would otherwise print the program's version and end instead of reporting the mix-up.
            if ((arg == "--version" && i + 1 < argc && looksLikeVersion (argv[i + 1])) || arg.startsWith ("--version="))
                return usageError ("--version shows qxport-sim's own version; the interface's firmware version is "
                                   "--firmware MAJOR.MINOR, for example --firmware 1.4");
        }

        CLI::App app { descriptionText, "qxport-sim" };
        app.set_version_flag ("--version", std::string ("qxport-sim ") + versionText().toStdString() + " (QxPORT Tools)");
        app.footer (footerText().toStdString());
        app.get_formatter()->column_width (26);

        std::string model = "q4", serial, firmware = "1.3", state;

        // Each range is checked, and said in the text rather than in CLI11's annotations.
        const auto range = [] (int low, int high) { return CLI::Range (low, high).description (""); };
        // NonNegativeNumber lets 0 through, so 0 is accepted for --drop, --corrupt and
        // --other-input.
        const auto count = CLI::NonNegativeNumber.description ("");

        app.add_option ("--model,-m", model, "q2, q4, q6 or q8: a Q2PORT .. Q8PORT Pro (default q4)")
           ->check (CLI::IsMember ({ "q2", "q4", "q6", "q8" }, CLI::ignore_case).description (""))->type_name ("MODEL");
        app.add_option ("--serial", serial, "24 hex digits, as `qxport list` shows it; 3 groups of 8 joined by - too\n"
                                            "(default 0000012A00003F4100000007)")->type_name ("HEX");
        app.add_option ("--firmware", firmware, "Its firmware version, each number 0..15 (default 1.3)")->type_name ("MAJOR.MINOR");
        app.add_option ("--count,-n", options.count, "N identical interfaces (1..16), each its own client; the serial\n"
                                                      "numbers count up from --serial (default 1)")
           ->check (range (1, 16))->type_name ("N");
        app.add_flag ("--bootloader", options.bootloader, "Start in the bootloader (client \"QxPORT Upg\"), as the tool's\n"
                                                          "restart request leaves it; a replug brings the application back");

        app.add_option ("--drop", options.drop, "Lose the next N replies")->check (count)->type_name ("N");
        app.add_option ("--corrupt", options.corrupt, "Send the next N replies with a wrong checksum")->check (count)->type_name ("N");
        app.add_option ("--other-input", options.otherInput, "Answer the next N settings requests for the next input")
           ->check (count)->type_name ("N");
        app.add_option ("--delay", options.delayMs, "Send every reply MS milliseconds late")->check (range (0, 600000))->type_name ("MS");
        app.add_flag ("--silent", options.silent, "Take every request in and answer none");

        // Kept as a pointer so --replug-after can require it: --replug-after without
        // --unplug-after is a usage error.
        auto* unplugAfter = app.add_option ("--unplug-after", options.unplugAfterMs, "Unplug every interface MS milliseconds after "
                                                                                     "the start")
                               ->check (range (0, 86400000))->type_name ("MS");
        app.add_option ("--replug-after", options.replugAfterMs, "...and plug them in again MS milliseconds after that")
           ->check (range (0, 86400000))->type_name ("MS")->needs (unplugAfter);
        app.add_option ("--restart-delay", options.restartDelayMs, "Between the old client going and the new one coming on a\n"
                                                                   "restart into or out of the bootloader (default 200)")
           ->check (range (0, 60000))->type_name ("MS");
        app.add_option ("--event-size", options.eventSize, "Replies go out in SysEx events of at most this size (1..65536;\n"
                                                           "default 256, the kernel's; a smaller one splits every reply)")
           ->check (range (1, 65536))->type_name ("BYTES");
        app.add_option ("--state", state, "Load the interfaces from FILE if it exists; write them to it on\n"
                                          "every unplug and at the end (see below)")->type_name ("FILE");
        app.add_flag ("-v,--verbose", options.verbose, "A line per message in and reply out: port, length, first bytes");

        try
        {
            app.parse (argc, argv);
        }
        catch (const CLI::Success& e)
        {
            // Help and version arrive as CLI::Success. app.exit prints them on out and returns
            // status 0, with run false so nothing starts.
            return { false, app.exit (e, out, err) };
        }
        catch (const CLI::ParseError& e)
        {
            const juce::String message (e.what());
            return usageError (message.isNotEmpty() ? message : juce::String ("the command line could not be read"));
        }

        // The validator accepts q4 in any case, so the name is lowered before the lookup. Index
        // 0..3 becomes productKind 1..4, so q6 gives 3 and the default q4 gives 2, the same as
        // Options' default.
        options.productKind = juce::StringArray { "q2", "q4", "q6", "q8" }.indexOf (juce::String (model).toLowerCase()) + 1;

        // An empty string means --serial was not given, and Options' default stays. That default's
        // last word, 7, cannot pass FFFFFFFF with a count of at most 16.
        if (! serial.empty())
        {
            // Dashes anywhere are removed, so 0000012A-00003F41-00000007 becomes 24 digits. Any
            // other length is refused before parseSerial is called.
            const auto digits = juce::String (serial).removeCharacters ("-");
            const auto parsed = digits.length() == 24 ? settingsfile::parseSerial (digits) : std::nullopt;

            if (! parsed.has_value())
                return usageError ("--serial " + juce::String (serial).quoted() + " is not a serial number: give 24 hexadecimal "
                                   "digits, for example 0000012A00003F4100000007");

            options.serial = *parsed;

            // Computed in 64 bits so the sum cannot wrap; count is already parsed at this point. A
            // last word of FFFFFFFE with --count 3 reaches 100000000 and is refused, while --count
            // 2 ends at FFFFFFFF and passes.
            if ((std::uint64_t) options.serial[2] + (std::uint64_t) options.count - 1 > 0xFFFFFFFFull)
                return usageError ("--serial ends too close to FFFFFFFF for --count " + juce::String (options.count)
                                   + ": the serial numbers count up in the last 8 digits");
        }

        const auto version = parseVersion (firmware);

        if (! version.has_value())
            return usageError ("--firmware " + juce::String (firmware).quoted() + " is not a version: give MAJOR.MINOR, "
                               "each 0..15, for example 1.4");

        options.firmware = *version;
        options.stateFile = state;
        // app.count is how often each option appeared on the command line, so a default value does
        // not count as given.
        options.describesInterfaces = app.count ("--model") + app.count ("--serial") + app.count ("--firmware")
                                    + app.count ("--count") > 0;
        return { true, exitcode::ok };
    }

    //==============================================================================
    std::optional<Command> parseCommand (const juce::String& line, int interfaceCount, juce::String& error)
    {
        using Kind = Command::Kind;
        error.clear();
        // Everything from # on is a comment. Words are split on spaces and tabs with no quoting,
        // so a blank or comment-only line gives nothing and no error.
        const auto words = juce::StringArray::fromTokens (line.upToFirstOccurrenceOf ("#", false, false).trim(), " \t", "");

        if (words.isEmpty())
            return std::nullopt;

        // A values of -1 means the command takes neither a value nor an interface; 0 means it
        // takes only an optional interface.
        struct Word { const char* name; Kind kind; int values; };   // values: 0, 1 (number), 2 (on|off)
        static const Word table[] = {
            { "plug", Kind::plug, 0 },          { "unplug", Kind::unplug, 0 },
            { "drop", Kind::drop, 1 },          { "corrupt", Kind::corrupt, 1 },
            { "other-input", Kind::otherInput, 1 }, { "delay", Kind::delay, 1 },
            { "silent", Kind::silent, 2 },      { "behave", Kind::behave, 0 },
            { "state", Kind::state, -1 },       { "status", Kind::status, -1 },
            { "quit", Kind::quit, -1 },         { "help", Kind::help, -1 },
        };

        const auto name = words[0].toLowerCase();
        const Word* word = nullptr;

        // The names are unique, so at most one entry matches. The first word was lowered, so DROP
        // works too.
        for (auto& w : table)
            if (name == w.name)
                word = &w;

        if (word == nullptr)
        {
            error = "there is no command " + words[0].quoted() + "; type help to see them";
            return std::nullopt;
        }

        Command command;
        command.kind = word->kind;
        int next = 1;

        // At most nine digits keeps getIntValue within int, since 999999999 is below 2^31. No sign
        // is accepted, so a value cannot be negative.
        const auto isNumber = [] (const juce::String& text) { return text.isNotEmpty() && text.length() <= 9 && text.containsOnly ("0123456789"); };

        if (word->values == 1)
        {
            // A missing word reads as an empty string from StringArray's operator[], so "drop"
            // alone fails here instead of reading past the end.
            if (! isNumber (words[next]))
            {
                error = juce::String (word->name) + " needs a number, for example: " + word->name + " 1";
                return std::nullopt;
            }

            command.value = words[next++].getIntValue();
        }
        else if (word->values == 2)
        {
            const auto onOff = words[next++].toLowerCase();

            if (onOff != "on" && onOff != "off")
            {
                error = "silent needs on or off, for example: silent on";
                return std::nullopt;
            }

            command.value = onOff == "on" ? 1 : 0;
        }

        // "silent on 2" sets value 1, then next is 2 and interface becomes 2; "unplug" alone
        // leaves interface 0, meaning every interface. Commands with values -1 skip this step, so
        // "state 1" fails below.
        if (word->values >= 0 && next < words.size())
        {
            // Checked against the interfaceCount the caller passes: with 2 interfaces, "unplug 3"
            // and "unplug 0" are both refused.
            if (! isNumber (words[next]) || words[next].getIntValue() < 1 || words[next].getIntValue() > interfaceCount)
            {
                error = "there is no interface " + words[next].quoted() + ": they are numbered 1 to " + juce::String (interfaceCount);
                return std::nullopt;
            }

            command.interface = words[next++].getIntValue();
        }

        // Any word left over is refused, not ignored: "drop 3 1 x" reports that drop takes nothing
        // after "1".
        if (next < words.size())
        {
            error = juce::String (word->name) + " takes nothing after " + words[next - 1].quoted() + "; type help to see the commands";
            return std::nullopt;
        }

        return command;
    }
}
