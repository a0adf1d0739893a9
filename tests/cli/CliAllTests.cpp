// The read commands on every interface at once (--all): mixed models, a bootloader, interfaces that fail on the way.
#include "CliRun.h"

#include "device/SettingsFile.h"
#include "sim/LocalHttpServer.h"

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using namespace cli_testing;

namespace
{
    using CliAll = CliTest;

    // Serial numbers for the Q2PORT Pro and Q8PORT Pro units in the simulated studio. serialA and
    // serialB, used beside them for the two Q4PORT Pro units, are not declared in this file.
    constexpr const char* serialQ2 = "0000000000000000000000A1";
    constexpr const char* serialQ8 = "0000000000000000000000C8";

    // Two units of one model with settings of their own, a Q2PORT Pro, and a Q8PORT Pro waiting in its bootloader.
    const juce::String studio = juce::String ("q4,serial=") + serialA + ",fw=1.3,routing=10/03/01/02,channels=0/8001/0/0,messages=F8+FE/0/90/0;"
                              + "q4,serial=" + serialB + ",fw=1.4,routing=01/02/10/20;"
                              + "q2,serial=" + serialQ2 + ",fw=1.4;"
                              + "q8,serial=" + serialQ8 + ",bootloader";

    // Turns a brace list of C strings into the std::vector<std::string> that qxport takes as its
    // arguments, copying each word into a std::string.
    std::vector<std::string> args (std::initializer_list<const char*> words)
    {
        return { words.begin(), words.end() };
    }

    /** The lines of the table that ends a run on every interface, from its heading on. */
    juce::StringArray summaryOf (const juce::String& out)
    {
        // trimEnd drops trailing blank lines, so the table's last row is the last line and nothing
        // empty follows it.
        auto lines = juce::StringArray::fromLines (out.trimEnd());
        // heading starts one past the last index. The loop decrements before it tests, so an empty
        // output reaches -1 at once and the search stops there.
        auto heading = lines.size();

        // The search runs from the end backward, so if the output held several tables, the last
        // heading would win. A heading is any line that starts with "#  Model " and ends with "
        // Result", however wide the Mode column grows.
        while (--heading >= 0 && ! (lines[heading].startsWith ("#  Model ") && lines[heading].endsWith ("  Result")))
            ;

        // The result runs from the heading to the end: with the heading at index 2 of 7 lines,
        // five lines come back. Lines after the table, such as the in-use note, belong to it. With
        // no heading, the array is empty.
        return heading < 0 ? juce::StringArray() : juce::StringArray (lines.begin() + heading, lines.size() - heading);
    }
}

// list and info succeed on all four units, bootloader included. show ends with 1 because of the
// bootloader alone.
TEST_F (CliAll, EachReadCommandActsOnEveryInterfaceOfMixedModelsAndEndsWithATable)
{
    // list and info report the bootloader as what it is; show counts it as failed, since it holds no settings.
    const auto list = qxport (args ({ "list", "--all" }), studio);
    EXPECT_EQ (list.exitStatus, 0) << list.describe();
    // The summary is compared whole: the heading, then one row per interface in link order.
    // Firmware comes from each unit's fw setting (1.3, 1.4). A unit without fw shows V1.0.
    EXPECT_EQ (summaryOf (list.out), (juce::StringArray {
        "#  Model       Serial number             Firmware  Mode         Result",
        "1  Q4PORT Pro  0000012A00003F4100000007  V1.3      application  ok",
        "2  Q4PORT Pro  0000012A00003F4100020007  V1.4      application  ok",
        "3  Q2PORT Pro  0000000000000000000000A1  V1.4      application  ok",
        "4  Q8PORT Pro  0000000000000000000000C8  V1.0      bootloader   ok" })) << list.describe();

    // info prints one block per interface, bootloader too, and exits 0.
    const auto info = qxport (args ({ "info", "--all" }), studio);
    EXPECT_EQ (info.exitStatus, 0) << info.describe();
    const auto infoLines = juce::StringArray::fromLines (info.out);

    // Each of the four serials must appear on its own "Serial number:" line, so every interface
    // got its block.
    for (const auto* serial : { serialA, serialB, serialQ2, serialQ8 })
        EXPECT_TRUE (infoLines.contains (juce::String ("Serial number:  ") + serial)) << serial << "\n" << info.out;

    // This whole line must exist as the Q2PORT Pro's inputs, which differ from a Q4PORT Pro's.
    EXPECT_TRUE (infoLines.contains ("Inputs:         USB Input 1, MIDI Input 1")) << "the Q2PORT Pro's own inputs\n" << info.out;
    // The bootloader's mode line carries the command that leaves it.
    EXPECT_TRUE (infoLines.contains ("Mode:           bootloader (its firmware must be programmed: `qxport upgrade FILE`)")) << info.out;

    const auto show = qxport (args ({ "show", "--all" }), studio);
    // Exit 1 comes only from the bootloader; the other three are still shown in full, as the lines
    // below check.
    EXPECT_EQ (show.exitStatus, 1) << show.describe();
    // The routing rows follow the sim's routing fields. The first unit's second field is 03, so
    // USB Input 2 reaches the first two outputs (x x . .). The second unit's is 02, so it reaches
    // only the second output (. x . .).
    const auto shown = juce::StringArray::fromLines (show.out);

    // Each unit's own tables, under its own name: the two Q4PORT Pro units differ.
    for (const auto* line : { "Routing of the Q4PORT Pro 0000012A00003F4100000007 (x: the input reaches the output)",
                              "USB Input 2        x             x              .              .",
                              "Routing of the Q4PORT Pro 0000012A00003F4100020007 (x: the input reaches the output)",
                              "USB Input 2        .             x              .              .",
                              "Filters of the Q2PORT Pro 0000000000000000000000A1 (what each input drops)",
                              "USB Input 2   1, 16             none" })
        EXPECT_TRUE (shown.contains (line)) << line << "\n" << show.out;

    // No table heading names the bootloader, since no settings were read from it.
    EXPECT_FALSE (show.out.contains ("Routing of the bootloader")) << show.out;
    // Index 0 is the heading, so index 4 is the fourth row, the bootloader's, whose result carries
    // its status 1.
    EXPECT_EQ (summaryOf (show.out)[4], "4  Q8PORT Pro  0000000000000000000000C8  V1.0      bootloader   failed (status 1)") << show.out;
    // The sentence names the unit by model and serial, so it can be told apart among several
    // interfaces.
    EXPECT_EQ (show.err.trimEnd(), "qxport: The Q8PORT Pro 0000000000000000000000C8 runs its bootloader, which holds no settings: "
                                   "finish its firmware with `qxport upgrade FILE` first.") << show.describe();

    // Reading is all they were asked: nothing was written to any of them.
    const auto state = simulatedState();
    // One state entry per simulated interface, bootloader included; the ASSERT stops the test here
    // if the count differs.
    ASSERT_EQ (state.size(), 4) << show.describe();

    // Every unit's writes list must be empty: list, info and show only read.
    for (int i = 0; i < state.size(); ++i)
        EXPECT_EQ (state[i]["writes"].size(), 0) << i;
}

TEST_F (CliAll, BackupWritesOneWholeFilePerInterfaceNamedByModelAndSerial)
{
    // The folder must exist beforehand; the next test shows a missing one being refused.
    ASSERT_TRUE (file ("backups").createDirectory());
    const auto all = qxport (args ({ "backup", "--all", "backups" }), studio);
    // Exit 1: the three units with settings succeed, and the bootloader fails with its status 1.
    EXPECT_EQ (all.exitStatus, 1) << "the bootloader holds no settings\n" << all.describe();
    EXPECT_TRUE (all.err.contains ("The Q8PORT Pro 0000000000000000000000C8 runs its bootloader, which holds no settings")) << all.describe();

    // One file per interface with settings, and nothing else: no file for the bootloader, no temporary file left.
    juce::StringArray names;

    // The listing is not recursive, but it takes files and folders alike, so a stray temporary
    // file or subfolder would show up and fail the comparison.
    for (const auto& f : file ("backups").findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (f.getFileName());

    // A case-sensitive sort gives a fixed order to compare against: Q2... before Q4..., then by
    // serial.
    names.sort (false);
    // Each file name joins the model, with its space turned into an underscore, and the serial
    // with a hyphen.
    EXPECT_EQ (names, (juce::StringArray { "Q2PORT_Pro-0000000000000000000000A1.json", "Q4PORT_Pro-0000012A00003F4100000007.json",
                                           "Q4PORT_Pro-0000012A00003F4100020007.json" })) << all.describe();

    // Each is byte for byte what `backup FILE` writes for that interface alone.
    const struct { const char* device; const char* name; } units[] = {
        { "1", "Q4PORT_Pro-0000012A00003F4100000007.json" },
        { "2", "Q4PORT_Pro-0000012A00003F4100020007.json" },
        { "3", "Q2PORT_Pro-0000000000000000000000A1.json" },
    };

    for (const auto& unit : units)
    {
        // Each unit is backed up alone into one.json with --device 1, 2 or 3, and each round
        // overwrites the previous round's file before the comparison.
        const auto one = qxport (args ({ "backup", "one.json", "--device", unit.device }), studio);
        ASSERT_EQ (one.exitStatus, 0) << one.describe();
        // Byte equality means --all adds nothing of its own to a file: no wrapper and no other
        // formatting.
        EXPECT_EQ (file ("backups").getChildFile (unit.name).loadFileAsString(), file ("one.json").loadFileAsString()) << unit.name;
    }

    // Reading one file back checks that it is a valid settings file and that the sim's channels
    // field reached the right input: its second field, 8001, lands in inputs[1] as 0x8001.
    const auto saved = settingsfile::readFile (file ("backups/Q4PORT_Pro-0000012A00003F4100000007.json"));
    ASSERT_TRUE (saved.wasRead()) << saved.error;
    EXPECT_EQ (saved.settings.inputs[1].filteredChannels, std::optional<std::uint16_t> (0x8001));
}

// Every refused folder must stop the run before any file is written.
TEST_F (CliAll, ABackupFolderThatCannotTakeTheFilesIsSaidSoAndLeftEmpty)
{
    // A plain file where a folder is expected.
    file ("a-file").replaceWithText ("not a folder");
    const auto twoQ4s = juce::String ("q4,serial=") + serialA + ";q4,serial=" + serialB;

    const struct
    {
        const char* folder;
        const char* saying;
    } refused[] = {
        { "missing",    "does not exist: create it, or give another folder for the settings files." },
        { "a-file",     "a-file is a file: `qxport backup --all` takes the folder" },
    };

    // Each refusal must exit with 1, give one line on standard error, and leave standard output
    // empty, so no table is printed either.
    for (const auto& c : refused)
    {
        const auto run = qxport (args ({ "backup", "--all", c.folder }), twoQ4s);
        EXPECT_EQ (run.exitStatus, 1) << c.folder << "\n" << run.describe();
        EXPECT_TRUE (run.err.startsWith ("qxport: ") && run.err.contains (c.saying)) << c.saying << "\n" << run.describe();
        EXPECT_EQ (juce::StringArray::fromLines (run.err.trimEnd()).size(), 1) << "one sentence\n" << run.describe();
        EXPECT_TRUE (run.out.isEmpty()) << run.describe();
    }

    // The missing folder is refused, not created on the way.
    EXPECT_FALSE (file ("missing").exists());

   #if ! JUCE_WINDOWS
    // Root may write in any folder: the full disk below stands for this case there.
    if (::geteuid() != 0)
    {
        // This part is skipped when running as root, since root may write whatever the mode says.
        ASSERT_TRUE (file ("locked").createDirectory());
        // Mode 0500 leaves the owner read and search but no write, so creating any file inside
        // fails.
        ASSERT_EQ (::chmod (file ("locked").getFullPathName().toRawUTF8(), 0500), 0);
        const auto locked = qxport (args ({ "backup", "--all", "locked" }), twoQ4s);
        ::chmod (file ("locked").getFullPathName().toRawUTF8(), 0700);
        // Write permission was given back right after the run, before these checks.
        EXPECT_EQ (locked.exitStatus, 1) << locked.describe();
        // The message gives the folder's full path, though the folder was passed by a relative
        // name.
        EXPECT_EQ (locked.err, "qxport: The folder " + file ("locked").getFullPathName() + " cannot be written: give a folder you may "
                               "write into.\n") << locked.describe();
        // Nothing is left in the locked folder, not even a temporary file.
        EXPECT_EQ (file ("locked").getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
    }

    // Every write failing, as on a full disk: each interface says so, named, and nothing is left half-written.
    ASSERT_TRUE (file ("full").createDirectory());
    // The third argument adds environment variables for the run; a size limit of 0 makes every
    // write fail. This part too runs only off Windows, since the #if encloses it.
    const auto full = qxport (args ({ "backup", "--all", "full" }), twoQ4s, { { "QXPORT_SIM_FILE_SIZE_LIMIT", "0" } });
    EXPECT_EQ (full.exitStatus, 1) << full.describe();

    // Each of the two units reports its own failure, with its model and serial in front.
    for (const auto* serial : { serialA, serialB })
        EXPECT_TRUE (full.err.contains (juce::String ("qxport: Q4PORT Pro ") + serial + ": The settings could not be saved (cannot write "))
            << serial << "\n" << full.describe();

    // No half-written or temporary file survives.
    EXPECT_EQ (file ("full").getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
   #endif
}

// Six units: three faults with status 5, a bootloader with 1, and good units at both ends of the
// list. The run must go on past each failure.
TEST_F (CliAll, OneFailingInterfaceEndsWithTheWorstStatusNamedWhileTheOthersAreStillDone)
{
    // Among good units: one that goes away halfway, one whose reply makes no sense, one that never answers, a bootloader.
    const auto sim = juce::String ("q4,serial=") + serialA + ",routing=10/03/01/02;"
                   + "q4,serial=" + serialB + ",unplug-at=5;"
                   + "q2,serial=" + serialQ2 + ",corrupt-at=4;"
                   + "q6,silent;"
                   + "q8,serial=" + serialQ8 + ",bootloader;"
                   + "q2,serial=0000000000000000000000A2,routing=11/00";
    ASSERT_TRUE (file ("backups").createDirectory());

    const auto run = qxport (args ({ "backup", "--all", "backups" }), sim);
    // The worst status wins, in the order the help text gives (7, 5, 6, 3, 1), so 5 outweighs the
    // bootloader's 1.
    EXPECT_EQ (run.exitStatus, 5) << "a device fault outweighs the bootloader's status 1\n" << run.describe();
    // The silent unit must not stall the whole run.
    EXPECT_FALSE (run.hung);

    // The one unplugged is heard of as gone or as silent, whichever the link notices first.
    EXPECT_TRUE (run.err.contains ("qxport: The Q4PORT Pro 0000012A00003F4100020007 went away while its settings were read")
                 || run.err.contains ("qxport: The Q4PORT Pro 0000012A00003F4100020007 did not answer while its settings were read"))
        << run.describe();

    // The silent Q6 gave no serial, so it is named by its position and port instead.
    for (const auto* sentence : {
             "qxport: The Q2PORT Pro 0000000000000000000000A1 sent a reply that makes no sense while its settings were read",
             "qxport: #4 Q6PORT Pro (port \"Q6PORT Pro\"): The interface #4 did not answer when asked who it is",
             "qxport: The Q8PORT Pro 0000000000000000000000C8 runs its bootloader, which holds no settings" })
        EXPECT_TRUE (run.err.contains (sentence)) << sentence << "\n" << run.describe();

    // Every unit shows V1.0, since none sets fw. The silent one gets dashes for what it never said
    // and "no answer" as its mode.
    EXPECT_EQ (summaryOf (run.out), (juce::StringArray {
        "#  Model       Serial number             Firmware  Mode         Result",
        "1  Q4PORT Pro  0000012A00003F4100000007  V1.0      application  ok",
        "2  Q4PORT Pro  0000012A00003F4100020007  V1.0      application  failed (status 5)",
        "3  Q2PORT Pro  0000000000000000000000A1  V1.0      application  failed (status 5)",
        "4  Q6PORT Pro  -                         -         no answer    failed (status 5)",
        "5  Q8PORT Pro  0000000000000000000000C8  V1.0      bootloader   failed (status 1)",
        "6  Q2PORT Pro  0000000000000000000000A2  V1.0      application  ok" })) << run.describe();

    // The good ones, before and after the failures, are saved whole; the others leave no file.
    const auto first = settingsfile::readFile (file ("backups/Q4PORT_Pro-0000012A00003F4100000007.json"));
    const auto last = settingsfile::readFile (file ("backups/Q2PORT_Pro-0000000000000000000000A2.json"));
    ASSERT_TRUE (first.wasRead()) << first.error;
    ASSERT_TRUE (last.wasRead()) << last.error;
    // The first field of each unit's routing reaches inputs[0]: 10 for the first unit and 11 for
    // the last.
    EXPECT_EQ (first.settings.inputs[0].routing, std::optional<std::uint8_t> (0x10));
    EXPECT_EQ (last.settings.inputs[0].routing, std::optional<std::uint8_t> (0x11));
    // Exactly two files: the failed units left nothing behind, not even part of a file.
    EXPECT_EQ (file ("backups").getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);
}

TEST_F (CliAll, AnInterfaceAnotherProgramHoldsIsReportedByNameAndTheOthersAreRead)
{
    // A separate process takes the lock on the second unit, with the tool name and verb that the
    // messages below repeat.
    const auto holder = startLockHolder (serialB, "QxPORT Tools", "using");
    ASSERT_NE (holder, nullptr);
    // The test waits until the holder reports "held"; otherwise the runs below could start before
    // the lock is taken. If it never does, the holder's own output is shown.
    ASSERT_TRUE (holder->waitForOutput ("held")) << holder->finish().describe();
    const auto twoQ4s = juce::String ("q4,serial=") + serialA + ";q4,serial=" + serialB;

    const auto list = qxport (args ({ "list", "--all" }), twoQ4s);
    EXPECT_EQ (list.exitStatus, 0) << "listing it is all list does\n" << list.describe();
    // The Mode column widens to fit "application (in use)", and the note after the table gives the
    // holder's process id. summaryOf still finds the heading, since it tests only the heading's
    // start and end.
    EXPECT_EQ (summaryOf (list.out), (juce::StringArray {
        "#  Model       Serial number             Firmware  Mode                  Result",
        "1  Q4PORT Pro  0000012A00003F4100000007  V1.0      application           ok",
        "2  Q4PORT Pro  0000012A00003F4100020007  V1.0      application (in use)  ok",
        "#2 is in use: QxPORT Tools, process " + juce::String (holder->pid()) + ", is using this interface." })) << list.describe();

    const auto show = qxport (args ({ "show", "--all" }), twoQ4s);
    // Exit 1 for the held unit, while the free one is still read and shown.
    EXPECT_EQ (show.exitStatus, 1) << show.describe();
    EXPECT_EQ (show.err, "qxport: Q4PORT Pro 0000012A00003F4100020007: QxPORT Tools, process " + juce::String (holder->pid())
                         + ", is using this interface: wait until it has finished, or close it, and run the command again.\n");
    EXPECT_TRUE (show.out.contains ("Routing of the Q4PORT Pro 0000012A00003F4100000007")) << show.describe();
    EXPECT_FALSE (show.out.contains ("Routing of the Q4PORT Pro 0000012A00003F4100020007")) << show.describe();
}

TEST_F (CliAll, JsonIsOneDocumentOfEachInterfacesIdentityResultAndData)
{
    const auto show = qxport (args ({ "show", "--all", "--json" }), studio);
    EXPECT_EQ (show.exitStatus, 1) << show.describe();
    // Standard output is one JSON object covering every interface.
    const auto document = juce::JSON::parse (show.out);
    ASSERT_TRUE (document.isObject()) << show.describe();
    EXPECT_EQ (document["command"].toString(), "show");
    EXPECT_EQ ((int) document["exitStatus"], 1);
    const auto& interfaces = document["interfaces"];
    // One entry per interface, bootloader included, in link order.
    ASSERT_EQ (interfaces.size(), 4) << show.out;

    // Only the first three hold settings; the bootloader is checked separately below.
    for (int i = 0; i < 3; ++i)
    {
        // The data is what `show --json` gives for that interface alone: a settings file.
        const auto& item = interfaces[i];
        EXPECT_EQ ((int) item["result"]["exitStatus"], 0) << i;
        EXPECT_EQ (item["action"].toString(), "read its routing and filters");
        // The same studio, run alone with --device i+1, gives the reference output.
        const auto alone = qxport (args ({ "show", "--json", "--device", juce::String (i + 1).toRawUTF8() }), studio);
        ASSERT_EQ (alone.exitStatus, 0) << alone.describe();
        // Both sides go through parse and toString, so only content is compared, not spacing.
        EXPECT_EQ (juce::JSON::toString (item["data"]), juce::JSON::toString (juce::JSON::parse (alone.out))) << i;
        EXPECT_TRUE (settingsfile::parse (juce::JSON::toString (item["data"])).wasRead()) << i;
    }

    EXPECT_EQ (interfaces[1]["interface"]["serialNumber"].toString(), serialB);
    EXPECT_EQ (interfaces[3]["interface"]["mode"].toString(), "bootloader");
    EXPECT_EQ ((int) interfaces[3]["result"]["exitStatus"], 1);
    EXPECT_TRUE (interfaces[3]["result"]["sentence"].toString().contains ("runs its bootloader, which holds no settings"));
    // A failed interface carries a result but no data key at all.
    EXPECT_FALSE (interfaces[3].hasProperty ("data"));

    // info gives each one's identity as `info --json` does; check-update each one's offer, the catalogue asked once per model.
    const auto info = qxport (args ({ "info", "--all", "--json" }), studio);
    EXPECT_EQ (info.exitStatus, 0) << info.describe();
    const auto infos = juce::JSON::parse (info.out)["interfaces"];
    ASSERT_EQ (infos.size(), 4) << info.out;
    EXPECT_EQ (infos[2]["data"]["model"].toString(), "Q2PORT Pro");
    EXPECT_EQ (infos[3]["data"]["mode"].toString(), "bootloader");
    // For info, an interface's data is its identity and equals its interface entry.
    EXPECT_EQ (juce::JSON::toString (infos[2]["data"]), juce::JSON::toString (infos[2]["interface"]));

    LocalHttpServer server;
    // The catalogue offers 1.4 only for q4portpro, so the Q2 and Q8 units get no offer.
    server.serve ("/qx/catalogue.json", "{ \"versions\": [ { \"product\": \"q4portpro\", \"version\": \"1.4\", \"date\": \"2026-11-02\", "
                                        "\"url\": \"" + server.urlOf ("/firmware/Q4PORT_Pro_V1.4.hex") + "\" } ] }");
    const auto check = qxport (args ({ "check-update", "--all", "--json", "--catalogue", server.urlOf ("/qx/catalogue.json").toRawUTF8() }),
                               studio);
    EXPECT_EQ (check.exitStatus, 1) << "the catalogue offers nothing for the other models\n" << check.describe();
    const auto offers = juce::JSON::parse (check.out)["interfaces"];
    ASSERT_EQ (offers.size(), 4) << check.out;
    // The first Q4 runs 1.3 and is offered 1.4; the second runs 1.4 already.
    EXPECT_TRUE ((bool) offers[0]["data"]["updateOffered"]);
    EXPECT_EQ (offers[0]["data"]["offeredVersion"].toString(), "1.4");
    EXPECT_FALSE ((bool) offers[1]["data"]["updateOffered"]) << "it runs V1.4 already";
    // A model the catalogue lacks fails with status 1, and its sentence says why.
    EXPECT_EQ ((int) offers[2]["result"]["exitStatus"], 1);
    EXPECT_TRUE (offers[2]["result"]["sentence"].toString().contains ("offers nothing for the Q2PORT Pro")) << check.out;
    EXPECT_TRUE (check.err.contains ("qxport: Q2PORT Pro 0000000000000000000000A1: The firmware catalogue at ")) << check.describe();
    // The studio has three models (Q4, Q2, Q8), so there are three requests; the two Q4 units
    // share one.
    EXPECT_EQ (server.getRequests().size(), 3) << "one per model: " << server.getRequests().joinIntoString (", ");

    // A catalogue that cannot be had is asked for once, however many models there are; each interface says so, named.
    const auto missing = qxport (args ({ "check-update", "--all", "--catalogue", server.urlOf ("/qx/missing.json").toRawUTF8() }), studio);
    EXPECT_EQ (missing.exitStatus, 1) << missing.describe();
    // Only one more request reaches the server, though four interfaces need the catalogue.
    EXPECT_EQ (server.getRequests().size(), 4) << server.getRequests().joinIntoString (", ");
    const auto errors = juce::StringArray::fromLines (missing.err.trimEnd());
    // Four lines, one per interface, in the order the studio string lists them.
    ASSERT_EQ (errors.size(), 4) << missing.describe();

    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE (errors[i].contains (juce::StringArray { serialA, serialB, serialQ2, serialQ8 }[i])
                     && errors[i].contains ("could not be read")) << errors[i];
}

TEST_F (CliAll, AllWithDeviceOrACommandThatWritesIsAUsageErrorAndWithNoInterfaceEndsWith3)
{
    const struct
    {
        std::vector<std::string> arguments;
        int exitStatus;
        const char* saying;
    } cases[] = {
        { { "show", "--all", "--device", "1" },                 2, "--all and --device say opposite things" },
        { { "--all", "-d", serialA, "info" },                   2, "--all and --device say opposite things" },
        { { "route", "usb1", "midi2", "on", "--all" },          2, "--all is for list, info, show, backup, check-update and upgrade; route changes" },
        { { "filter", "usb1", "--channel", "1", "on", "--all" }, 2, "filter changes an interface, one at a time: choose it with --device" },
        { { "reset", "routing", "--all" },                      2, "reset changes an interface" },
        { { "restore", "x.json", "--all" },                     2, "restore changes an interface" },
        { { "upgrade", "--all" },                               2, "give either a firmware file or --latest" },
        { { "backup", "--all", ".", "--json" },                 2, "--json is for list, info, show, check-update and upgrade --all, not for backup." },
        { { "upgrade", "--latest", "--json" },                  2, "--json is for list, info, show, check-update and upgrade --all, not for upgrade of one" },
    };

    // Every case runs against two Q4 units, so the usage error is reported even though interfaces
    // exist.
    for (const auto& c : cases)
    {
        const auto run = qxport (c.arguments, juce::String ("q4,serial=") + serialA + ";q4,serial=" + serialB);
        EXPECT_EQ (run.exitStatus, c.exitStatus) << c.saying << "\n" << run.describe();
        EXPECT_TRUE (run.err.startsWith ("qxport: ") && run.err.contains (c.saying)) << c.saying << "\n" << run.describe();
        EXPECT_TRUE (run.out.isEmpty()) << run.describe();
        // A state that is not an array means the sim was never asked for interfaces: the arguments
        // were refused before any search.
        EXPECT_FALSE (simulatedState().isArray()) << "no interface was looked for\n" << run.describe();
    }

    const auto help = qxport ({ "--help" }, "");
    // The help must give the order in which statuses outweigh one another under --all.
    EXPECT_TRUE (help.out.contains ("--all") && help.out.contains ("the worst status among them, in this order: 7, 5, 6, 3, 1"))
        << help.out;

    for (const auto* command : { "list", "show", "check-update" })
    {
        // An empty sim string means no interfaces, so the run ends with 3 even under --all.
        const auto run = qxport ({ command, "--all" }, "");
        EXPECT_EQ (run.exitStatus, 3) << command << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains ("No QxPORT interface found")) << run.describe();
    }
}
