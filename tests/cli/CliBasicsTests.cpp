// The command line before any interface: help, version, usage errors and a system without MIDI.
#include "CliRun.h"

using namespace cli_testing;

namespace
{
    using CliBasics = CliTest;

    /** An error is one sentence on standard error that says what to do, and nothing on standard output. */
    void expectOneSentence (const Ran& run)
    {
        // Each error run must keep three rules: an empty standard output, the "qxport: " prefix,
        // and exactly one line once trailing newlines are trimmed.
        EXPECT_TRUE (run.out.isEmpty()) << run.describe();
        EXPECT_TRUE (run.err.startsWith ("qxport: ")) << run.describe();
        EXPECT_EQ (juce::StringArray::fromLines (run.err.trimEnd()).size(), 1) << run.describe();
    }
}

TEST_F (CliBasics, HelpNamesEveryCommandAndTheExitStatusesAndVersionIsTheTools)
{
    // An empty sim string: help needs no interface.
    const auto help = qxport ({ "--help" }, "");
    EXPECT_EQ (help.exitStatus, 0) << help.describe();

    // Besides commands and options, the help must hold the exit-status line "7 upgrade failed".
    for (const auto* command : { "list", "info", "show", "backup", "restore", "route", "filter", "reset", "upgrade", "check-update",
                                 "--device", "--json", "--quiet", "--verbose", "7 upgrade failed" })
        EXPECT_TRUE (help.out.contains (command)) << command << "\n" << help.out;

    // upgrade has its own help, listing the options that only it takes.
    const auto upgradeHelp = qxport ({ "upgrade", "--help" }, "");
    EXPECT_EQ (upgradeHelp.exitStatus, 0);
    EXPECT_TRUE (upgradeHelp.out.contains ("--no-restore") && upgradeHelp.out.contains ("--latest") && upgradeHelp.out.contains ("--allow-older"))
        << upgradeHelp.out;

    const auto version = qxport ({ "--version" }, "");
    EXPECT_EQ (version.exitStatus, 0);
    // The version line names the tool and its suite; trim drops the trailing newline.
    EXPECT_EQ (version.out.trim(), "qxport 3.6 (QxPORT Tools)");
}

TEST_F (CliBasics, AUsageErrorEndsWithStatus2AndSaysWhatToDo)
{
    const struct
    {
        std::vector<std::string> arguments;
        const char* saying;
    } cases[] = {
        { {},                                                  "a command is missing" },
        { { "frobnicate" },                                   "there is no command \"frobnicate\"" },
        { { "show", "everything" },                           "everything" },
        { { "route", "usb1", "midi1" },                       "on|off" },
        { { "route", "usb1", "midi1", "maybe" },              "maybe" },
        { { "filter", "usb1" },                               "say what to filter" },
        { { "filter", "usb1", "--channel", "1", "yes" },      "comes on or off" },
        { { "filter", "usb1", "--channel", "17", "on" },      "from 1 to 16" },
        { { "filter", "usb1", "--message", "noise", "on" },   "Note On" },
        { { "upgrade" },                                      "either a firmware file or --latest" },
        { { "upgrade", "a.hex", "--latest" },                 "either a firmware file or --latest" },
        { { "upgrade", "a.hex", "--progress", "nonsense" },   "--progress takes auto, bar, lines or none, not \"nonsense\"" },
        { { "upgrade", "a.hex", "--allow-older" },            "--allow-older is for --latest" },
        { { "--progress", "none", "upgrade", "a.hex" },       "--progress is an option of upgrade: give it after the command" },
        { { "reset" },                                        "what is required" },
        { { "backup", "x.json", "--json" },                   "--json is for list, info, show, check-update and upgrade --all" },
        { { "info", "--device", "no-such!" },                 "--device takes a serial number" },
        { { "list", "--device", "1" },                        "--device is for the other commands" },
        { { "-q", "-v", "list" },                             "opposite things" },
        { { "check-update", "--catalogue", "http://firmware.example/c.json" }, "only over https://" },
    };

    // Every case runs against one Q4 interface, so exit 2 shows that the arguments were refused
    // before any interface mattered.
    for (const auto& c : cases)
    {
        const auto run = qxport (c.arguments, "q4");
        juce::StringArray arguments;

        // The arguments, joined with spaces, only label a failure.
        for (const auto& a : c.arguments)
            arguments.add (a);

        EXPECT_EQ (run.exitStatus, 2) << arguments.joinIntoString (" ") << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains (c.saying)) << c.saying << "\n" << run.describe();
        expectOneSentence (run);
    }
}

TEST_F (CliBasics, WithNoMidiServiceListEndsAtOnceWithItsSentence)
{
   #if JUCE_WINDOWS
    // GTEST_SKIP returns from the test, so nothing below runs on Windows.
    GTEST_SKIP() << "Windows always has its MIDI service";
   #endif

    // This machine has no ALSA sequencer: the real tool says so.
    if (juce::File ("/dev/snd/seq").exists())
        GTEST_SKIP() << "this machine has an ALSA sequencer";

    // realQxport is given no sim string, so it meets this machine's own lack of an ALSA sequencer.
    const auto real = realQxport ({ "list" });
    EXPECT_EQ (real.exitStatus, 3) << real.describe();
    EXPECT_TRUE (real.err.contains ("This computer has no MIDI service")) << real.describe();
    // The sentence includes the command that loads the sequencer module.
    EXPECT_TRUE (real.err.contains ("modprobe snd-seq")) << real.describe();
    expectOneSentence (real);

    // As do the test build's simulated interfaces when told there is none, for every command.
    for (const auto* command : { "info", "show", "upgrade --latest" })
    {
        // "upgrade --latest" splits into two arguments; the other commands stay one word each.
        auto arguments = juce::StringArray::fromTokens (command, " ", "");
        std::vector<std::string> args;

        for (auto& a : arguments)
            args.push_back (a.toStdString());

        // The sim string "no-midi-service" makes the simulated system report that it has no MIDI
        // service.
        const auto run = qxport (args, "no-midi-service");
        EXPECT_EQ (run.exitStatus, 3) << command << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains ("no MIDI service")) << run.describe();
    }
}

TEST_F (CliBasics, AFileIsCheckedBeforeTheMidiServiceIsAskedFor)
{
    // An unfinished JSON document, so it fails to parse.
    file ("bad.json").replaceWithText ("{ \"format\": ");
    // A well-formed settings file whose only remaining check needs the interface.
    file ("good.json").replaceWithText (R"({ "format": "QxPORT Tools settings", "formatVersion": 1, "model": "Q4PORT Pro",
                                            "serialNumber": "0000012A00003F4100000007", "firmwareVersion": "1.3", "inputs": {} })");
    file ("noise.hex").replaceWithText ("this is no firmware\n");
    const auto q2Firmware = firmwareFile ("Q2PORT_Pro_V1.4.hex").getFullPathName().toStdString();

    const struct
    {
        std::vector<std::string> arguments;
        int exitStatus;
        const char* saying;
    } cases[] = {
        { { "restore", "bad.json" },        6, "bad.json cannot be restored: it is not valid JSON" },
        { { "restore", "missing.json" },    6, "missing.json cannot be restored: there is no such file." },
        { { "upgrade", "missing.hex" },     6, "missing.hex does not exist: give the path of an Intel HEX firmware file." },
        { { "upgrade", "noise.hex" },       6, "noise.hex is no usable firmware: Error 2: " },
        // What only the interface can tell (its model) waits for it, behind the MIDI service.
        { { "restore", "good.json" },       3, "no MIDI service" },
        { { "upgrade", q2Firmware },        3, "no MIDI service" },
    };

    for (const auto& c : cases)
    {
        // Every case runs with no MIDI service, so a 6 shows the file was judged before the
        // service was asked for.
        const auto run = qxport (c.arguments, "no-midi-service");
        // arguments[1] is the file in every case.
        EXPECT_EQ (run.exitStatus, c.exitStatus) << c.arguments[1] << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains (c.saying)) << c.saying << "\n" << run.describe();
        expectOneSentence (run);
    }
}

TEST_F (CliBasics, NoInterfaceEndsWithStatus3)
{
    // backup alone needs a file name, which is added below.
    for (const auto* command : { "list", "info", "show", "backup" })
    {
        std::vector<std::string> args { command };

        if (juce::String (command) == "backup")
            args.push_back ("settings.json");

        const auto run = qxport (args, "");
        EXPECT_EQ (run.exitStatus, 3) << command << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains ("No QxPORT interface found")) << run.describe();
        expectOneSentence (run);
    }

    // With no interface found, no settings file is created.
    EXPECT_FALSE (file ("settings.json").exists());
}
