// Showing, saving, restoring and editing an interface's settings from the command line.
#include "CliRun.h"

#include "device/SettingsFile.h"

using namespace cli_testing;

namespace
{
    using CliSettings = CliTest;

    // A Q4PORT Pro whose settings differ from the defaults in four blocks.
    const juce::String studio = juce::String ("q4,serial=") + serialA + ",fw=1.3,routing=10/03/01/02,channels=0/8001/0/0,messages=F8+FE/0/90/0";

    // Lists what the simulated interface was written, as "block:input" strings; in the restore
    // test below, "0:1" is the routing of USB Input 2 and "2:0" the messages of USB Input 1.
    juce::StringArray writesOf (const juce::var& device)
    {
        juce::StringArray writes;

        for (const auto& w : *device["writes"].getArray())
            writes.add (w.toString());

        return writes;
    }
}

TEST_F (CliSettings, ShowPrintsRoutingAndFiltersAsTheWindowNamesThem)
{
    // The sim string sets routing 10/03/01/02, channels 0/8001/0/0 and messages F8+FE/0/90/0, one
    // value per input in the model's input order.
    const auto run = qxport ({ "show" }, studio);
    ASSERT_EQ (run.exitStatus, 0) << run.describe();

    // Whole lines are compared, so column widths and spacing are part of what is tested; channels
    // 0x8001 for USB Input 2 shows as "1, 16".
    for (const auto* line : { "Routing of the Q4PORT Pro 0000012A00003F4100000007 (x: the input reaches the output)",
                              "              USB Output 1  USB Output 2  MIDI Output 1  MIDI Output 2",
                              "USB Input 1        .             .              x              .",
                              "USB Input 2        x             x              .              .",
                              "Input         Channels dropped  Messages dropped",
                              "USB Input 1   none              Clock, Active Sense",
                              "USB Input 2   1, 16             none",
                              "MIDI Input 1  none              Note On" })
        EXPECT_TRUE (juce::StringArray::fromLines (run.out).contains (line)) << line << "\n" << run.out;

    const auto json = qxport ({ "show", "filters", "--json" }, studio);
    ASSERT_EQ (json.exitStatus, 0) << json.describe();
    // The JSON that show prints is read with the same settings-file parser that restore uses.
    const auto parsed = settingsfile::parse (json.out);
    ASSERT_TRUE (parsed.wasRead()) << parsed.error;
    EXPECT_EQ (parsed.settings.inputs[1].filteredChannels, std::optional<std::uint16_t> (0x8001));
    // inputs[1] is USB Input 2; asking for filters alone leaves its routing out.
    EXPECT_FALSE (parsed.settings.inputs[1].routing.has_value()) << "filters only";
}

TEST_F (CliSettings, BackupAndRestoreWriteOnlyWhatDiffersAndReadItBack)
{
    const auto backup = qxport ({ "backup", "studio.json" }, studio);
    ASSERT_EQ (backup.exitStatus, 0) << backup.describe();
    const auto saved = settingsfile::readFile (file ("studio.json"));
    ASSERT_TRUE (saved.wasRead()) << saved.error;
    EXPECT_EQ (saved.settings.firmwareVersion, "1.3");
    EXPECT_EQ (settingsfile::serialText (saved.settings.serialNumber), serialA);
    // Filtered messages are saved by name, not as status bytes.
    EXPECT_TRUE (file ("studio.json").loadFileAsString().contains ("\"filteredMessages\": [ \"Clock\", \"Active Sense\" ]"));

    const auto defaults = juce::String ("q4,serial=") + serialA;
    // The four changes from the defaults that the dry run must list, each indented by two spaces.
    const juce::StringArray changes { "  USB Input 1 filtered messages: none -> Clock, Active Sense",
                                      "  USB Input 2 routing: MIDI Output 2 -> USB Output 1, USB Output 2",
                                      "  USB Input 2 filtered channels: none -> 1, 16",
                                      "  MIDI Input 1 filtered messages: none -> Note On" };

    // A dry run shows the difference and writes nothing.
    const auto dryRun = qxport ({ "restore", "studio.json", "--dry-run" }, defaults);
    ASSERT_EQ (dryRun.exitStatus, 0) << dryRun.describe();

    for (const auto& line : changes)
        EXPECT_TRUE (juce::StringArray::fromLines (dryRun.out).contains (line)) << line << "\n" << dryRun.out;

    EXPECT_TRUE (dryRun.out.contains ("Nothing was written (--dry-run)."));
    // The dry run wrote no block to the interface.
    EXPECT_TRUE (writesOf (simulatedState()[0]).isEmpty());

    // The restore writes the four blocks that differ, one input each, and reads them back.
    const auto restore = qxport ({ "restore", "studio.json" }, defaults);
    ASSERT_EQ (restore.exitStatus, 0) << restore.describe();
    EXPECT_TRUE (restore.out.contains ("Written and read back: the Q4PORT Pro 0000012A00003F4100000007 holds the settings of studio.json."));
    auto state = simulatedState()[0];
    EXPECT_EQ (ints (state["routing"]), (std::vector<int> { 0x10, 0x03, 0x01, 0x02 }));
    EXPECT_EQ (ints (state["channels"]), (std::vector<int> { 0, 0x8001, 0, 0 }));
    EXPECT_EQ (ints (state["messages"][0]), (std::vector<int> { 0xF8, 0xFE }));
    EXPECT_EQ (ints (state["messages"][2]), (std::vector<int> { 0x90 }));
    // One write for each change: "0:1" routing of USB Input 2, "1:1" its channels, "2:0" and "2:2"
    // the messages of USB Input 1 and MIDI Input 1.
    EXPECT_EQ (writesOf (state), (juce::StringArray { "0:1", "1:1", "2:0", "2:2" }));

    // Already there: nothing is written.
    const auto again = qxport ({ "restore", "studio.json" }, studio);
    ASSERT_EQ (again.exitStatus, 0) << again.describe();
    EXPECT_TRUE (again.out.contains ("already holds the settings of studio.json: nothing to write."));
    EXPECT_TRUE (writesOf (simulatedState()[0]).isEmpty());

    // Another unit of the same model takes them, with a warning.
    const auto otherUnit = qxport ({ "restore", "studio.json" }, juce::String ("q4,serial=") + serialB);
    ASSERT_EQ (otherUnit.exitStatus, 0) << otherUnit.describe();
    EXPECT_TRUE (otherUnit.err.contains ("warning: studio.json: it was saved from the Q4PORT Pro with serial number 0000012A00003F4100000007, "
                                         "not from this one (0000012A00003F4100020007).")) << otherUnit.err;
    EXPECT_EQ (ints (simulatedState()[0]["channels"]), (std::vector<int> { 0, 0x8001, 0, 0 }));
}

TEST_F (CliSettings, AFileNamedInAnyLanguageIsTheOneBackedUpAndRestored)
{
    // Letters of the ANSI code page of a western Windows, and others that no such code page holds.
    const auto name = juce::String (juce::CharPointer_UTF8 ("Studio Gr\xc3\xb6\xc3\x9f" "e \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1.json"));

    const auto backup = qxport ({ "backup", name.toStdString() }, studio);
    ASSERT_EQ (backup.exitStatus, 0) << backup.describe();
    // The file is found under the exact name given, so the argument reached the program unchanged.
    ASSERT_TRUE (file (name).existsAsFile()) << backup.describe();
    EXPECT_TRUE (backup.out.contains (name)) << backup.out;

    const auto restore = qxport ({ "restore", name.toStdString() }, juce::String ("q4,serial=") + serialA);
    ASSERT_EQ (restore.exitStatus, 0) << restore.describe();
    EXPECT_TRUE (restore.out.contains ("holds the settings of " + name + ".")) << restore.out;
    EXPECT_EQ (ints (simulatedState()[0]["channels"]), (std::vector<int> { 0, 0x8001, 0, 0 }));
}

TEST_F (CliSettings, ABackupThatCannotBeWrittenKeepsTheEarlierFileAndSaysWhy)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows has no limit of a process's file sizes to stand for a full disk";
   #endif

    // An earlier good backup, which the failed one must leave intact.
    ASSERT_EQ (qxport ({ "backup", "studio.json" }, studio).exitStatus, 0);
    const auto earlier = testing_support::bytesOfFile (file ("studio.json"));
    // The folder listing before the failed run, to show afterwards that no stray file was left.
    const auto names = folder.findChildFiles (juce::File::findFilesAndDirectories, false);

    // Other settings, which a write that got through would show; no file may grow by a byte, as on a full disk.
    const auto run = qxport ({ "backup", "studio.json" }, juce::String ("q4,serial=") + serialA, { { "QXPORT_SIM_FILE_SIZE_LIMIT", "0" } });
    EXPECT_EQ (run.exitStatus, 1) << run.describe();
    // The error names the path and the system's reason for the failure.
    EXPECT_TRUE (run.err.contains ("The settings could not be saved (cannot write " + file ("studio.json").getFullPathName()
                                   + ": File too large): check the folder's permissions and free space.")) << run.describe();
    EXPECT_FALSE (run.out.contains ("Saved")) << run.describe();
    EXPECT_TRUE (testing_support::bytesOfFile (file ("studio.json")) == earlier);
    // The listing is unchanged, so no temporary file was left behind.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false), names) << "no temporary file is left";
}

TEST_F (CliSettings, ARefusedSettingsFileWritesNothingAndEndsWithStatus6)
{
    // A good backup to take apart, so each bad file below differs from it in one way only.
    ASSERT_EQ (qxport ({ "backup", "studio.json" }, studio).exitStatus, 0);
    const auto good = file ("studio.json").loadFileAsString();
    // A Q8PORT Pro backup, which is well formed but made for the wrong model.
    const auto q8 = qxport ({ "backup", "q8.json" }, juce::String ("q8,serial=") + serialA);
    ASSERT_EQ (q8.exitStatus, 0) << q8.describe();

    file ("newer.json").replaceWithText (good.replace ("\"formatVersion\": 1", "\"formatVersion\": 2"));
    file ("range.json").replaceWithText (good.replace ("[ 1, 16 ]", "[ 1, 17 ]"));
    file ("broken.json").replaceWithText (good.dropLastCharacters (3));
    const char binary[] = { '\x7F', 'E', 'L', 'F', '\0', '\x02' };
    file ("binary.json").replaceWithData (binary, sizeof (binary));
    file ("twice.json").replaceWithText (good.replace ("\"filteredChannels\": [ 1, 16 ]", "\"filteredChannels\": [ 1, 16 ], \"filteredChannels\": []"));
    file ("hex.json").replaceWithText (good.replace ("\"Clock\"", "\"0xF8\""));
    auto overlong = good.toStdString();
    // Replaces the quoted "1.3" (five bytes with its quotes) with a byte sequence that is not
    // well-formed UTF-8.
    overlong.replace (overlong.find ("\"1.3\""), 5, "\"1\xC0\xAE" "3\"");
    file ("overlong.json").replaceWithData (overlong.data(), overlong.size());

    // Each bad file, with part of the message its refusal must give.
    const struct
    {
        const char* file;
        const char* saying;
    } cases[] = {
        { "q8.json",      "q8.json cannot be restored: it holds the settings of a Q8PORT Pro, and the interface is a Q4PORT Pro." },
        { "newer.json",   "it is written in settings format 2, newer than the format 1 this version of QxPORT Tools reads: update QxPORT Tools" },
        { "range.json",   "hold 17: channels are numbers from 1 to 16" },
        { "broken.json",  "it is not valid JSON (line" },
        { "binary.json",  "it is not a text file" },
        { "twice.json",   "twice.json cannot be restored: \"USB Input 2\" gives \"filteredChannels\" twice (line 15)." },
        { "hex.json",     "\"filteredMessages\" of \"USB Input 1\" holds \"0xF8\": message kinds are given by name, here \"Clock\"" },
        { "overlong.json", "it is not a text file (line 6 holds bytes that are not well-formed UTF-8)" },
        { "missing.json", "missing.json cannot be restored: there is no such file." },
    };

    for (const auto& c : cases)
    {
        const auto run = qxport ({ "restore", c.file }, juce::String ("q4,serial=") + serialA);
        // Each of these refusals ends the run with status 6.
        EXPECT_EQ (run.exitStatus, 6) << c.file << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains (c.saying)) << c.saying << "\n" << run.describe();

        // Only the model needs the interface's answer: every other refusal comes before any interface is plugged in.
        const auto state = simulatedState();
        // The state file is deleted before each run, so only a run that reached the interface
        // leaves one; only the model check needs the interface, so only q8.json leaves one.
        EXPECT_EQ (state.isArray(), juce::String (c.file) == "q8.json") << c.file;
        EXPECT_TRUE (! state.isArray() || writesOf (state[0]).isEmpty()) << c.file;
    }
}

TEST_F (CliSettings, ABackupSaysWhichByteNoKindNamesItLeftOutAndRestoresCleanly)
{
    // 0x85 is a status byte no message kind names; the interface may hold one all the same.
    const auto backup = qxport ({ "backup", "odd.json" }, juce::String ("q4,serial=") + serialA + ",messages=F8+85/0/0/0");
    ASSERT_EQ (backup.exitStatus, 0) << backup.describe();
    EXPECT_TRUE (backup.err.contains ("qxport: warning: odd.json: USB Input 1 drops the status byte 0x85, which no message kind names: "
                                      "it is left out, so restoring these settings lets it through.")) << backup.describe();
    // The unnamed byte is left out of the file, keeping only Clock.
    EXPECT_TRUE (file ("odd.json").loadFileAsString().contains ("\"filteredMessages\": [ \"Clock\" ]"));

    const auto json = qxport ({ "show", "--json" }, juce::String ("q4,serial=") + serialA + ",messages=F8+85/0/0/0");
    ASSERT_EQ (json.exitStatus, 0) << json.describe();
    EXPECT_TRUE (json.err.contains ("qxport: warning: USB Input 1 drops the status byte 0x85")) << json.describe();
    // show warns the same way, and its JSON still parses.
    EXPECT_TRUE (settingsfile::parse (json.out).wasRead()) << json.out;

    const auto restore = qxport ({ "restore", "odd.json" }, juce::String ("q4,serial=") + serialA);
    ASSERT_EQ (restore.exitStatus, 0) << restore.describe();
    // Restoring gives USB Input 1 only Clock, so 0x85 now passes.
    EXPECT_EQ (ints (simulatedState()[0]["messages"][0]), (std::vector<int> { 0xF8 }));
}

TEST_F (CliSettings, RouteFilterAndResetEditAsThePagesDo)
{
    const auto defaults = juce::String ("q4,serial=") + serialA;

    // A route: the whole table is written, as the Routing page writes it.
    const auto route = qxport ({ "route", "USB Input 1", "usb2", "on" }, defaults);
    ASSERT_EQ (route.exitStatus, 0) << route.describe();
    EXPECT_TRUE (route.out.contains ("USB Input 1 now reaches USB Output 2, MIDI Output 1.")) << route.out;
    EXPECT_EQ (ints (simulatedState()[0]["routing"]), (std::vector<int> { 0x12, 0x20, 0x01, 0x02 }));
    // A route change writes the routing of all four inputs, not only the one changed.
    EXPECT_EQ (writesOf (simulatedState()[0]), (juce::StringArray { "0:0", "0:1", "0:2", "0:3" }));

    const auto unchanged = qxport ({ "route", "usb1", "midi1", "on" }, defaults);
    ASSERT_EQ (unchanged.exitStatus, 0) << unchanged.describe();
    // The route is already on, so no write is made.
    EXPECT_TRUE (unchanged.out.contains ("USB Input 1 already reaches MIDI Output 1: nothing to write."));
    EXPECT_TRUE (writesOf (simulatedState()[0]).isEmpty());

    // Filters: only the edited blocks of that input, as the Filter page writes them; "off" lets a doubled kind pass.
    const auto filter = qxport ({ "filter", "midi1", "--channel", "1,14-16", "on", "--message", "Clock", "off", "--message", "note-on", "on" },
                                defaults + ",messages=0/0/F8+FA+F8/0");
    ASSERT_EQ (filter.exitStatus, 0) << filter.describe();
    EXPECT_TRUE (filter.out.contains ("Written: MIDI Input 1 drops channels: 1, 14, 15, 16; messages: Note On, Start.")) << filter.out;
    auto state = simulatedState()[0];
    EXPECT_EQ ((int) state["channels"][2], 0xE001);
    EXPECT_EQ (ints (state["messages"][2]), (std::vector<int> { 0x90, 0xFA }));
    // Only the channel and message blocks of MIDI Input 1 (input 2) are written.
    EXPECT_EQ (writesOf (state), (juce::StringArray { "1:2", "2:2" }));

    // Resets: every input of the blocks, to the defaults.
    const auto resetFilters = qxport ({ "reset", "filters" }, studio);
    ASSERT_EQ (resetFilters.exitStatus, 0) << resetFilters.describe();
    state = simulatedState()[0];
    EXPECT_EQ (ints (state["channels"]), (std::vector<int> { 0, 0, 0, 0 }));
    EXPECT_EQ (state["messages"][0].size(), 0);
    // Two filter blocks for each of the four inputs make eight writes.
    EXPECT_EQ (writesOf (state).size(), 8);

    const auto resetRouting = qxport ({ "reset", "routing" }, studio);
    ASSERT_EQ (resetRouting.exitStatus, 0) << resetRouting.describe();
    // The default routing, matching the defaults the route test started from.
    EXPECT_EQ (ints (simulatedState()[0]["routing"]), (std::vector<int> { 0x10, 0x20, 0x01, 0x02 }));

    // Names the model has not.
    const auto noInput = qxport ({ "route", "usb3", "midi1", "on" }, defaults);
    // An input or output the model lacks ends the run with status 2 before anything is written.
    EXPECT_EQ (noInput.exitStatus, 2);
    EXPECT_TRUE (noInput.err.contains ("\"usb3\" is no input of the Q4PORT Pro: its inputs are USB Input 1, USB Input 2, MIDI Input 1, MIDI Input 2."))
        << noInput.describe();
    const auto noOutput = qxport ({ "route", "usb1", "midi3", "on" }, defaults);
    EXPECT_EQ (noOutput.exitStatus, 2);
    EXPECT_TRUE (noOutput.err.contains ("\"midi3\" is no output of the Q4PORT Pro")) << noOutput.describe();
    // The state is from the last run only, the refused output name.
    EXPECT_TRUE (writesOf (simulatedState()[0]).isEmpty());
}
