// upgrade --all: every interface that needs it upgraded at the same time, each as `qxport upgrade` upgrades one.
// The replies come a little late, so that the programming of each takes long enough to overlap with the others'. The
// link's clock runs at its own speed: its time-outs are those of a real interface, which only a hang misses.
#include "CliRun.h"

#include "device/SettingsFile.h"
#include "sim/LocalHttpServer.h"

using namespace cli_testing;

namespace
{
    using CliUpgradeAll = CliTest;

    constexpr const char* serialC = "0000012A00003F4100040007";
    constexpr const char* serialQ2 = "0000000000000000000000A1";
    constexpr const char* serialQ8 = "0000000000000000000000C8";

    const juce::File q2Firmware = firmwareFile ("Q2PORT_Pro_V1.4.hex");
    const juce::File q4Firmware = firmwareFile ("Q4PORT_Pro_V1.4.hex");
    const juce::File q8Firmware = firmwareFile ("Q8PORT_Pro_V1.4.hex");

    /** A Q4PORT Pro running V1.3 with settings of its own, which its new firmware forgets, so that writing them back shows. */
    juce::String q4With (const char* serial, const char* routing, const char* more = "")
    {
        return juce::String ("q4,fw=1.3,delay=8,forget-settings,serial=") + serial + ",routing=" + routing + more;
    }

    /** The lines of the table that ends the run, from its heading on. */
    juce::StringArray summaryOf (const juce::String& out)
    {
        auto lines = juce::StringArray::fromLines (out.trimEnd());
        auto heading = lines.size();

        while (--heading >= 0 && ! lines[heading].startsWith ("#  Model "))
            ;

        return heading < 0 ? juce::StringArray() : juce::StringArray (lines.begin() + heading, lines.size() - heading);
    }

    bool wasRestarted (const juce::var& device)
    {
        return commandsOf (device).contains ("0:1");
    }

    /** The first and last programming step each interface was sent, numbered among the requests to them all. */
    std::pair<int, int> programmingOf (const juce::var& device)
    {
        return { (int) device["programmingSteps"][0], (int) device["programmingSteps"][1] };
    }
}

TEST_F (CliUpgradeAll, EveryInterfaceThatNeedsItIsUpgradedAtOnceWithItsModelsFirmwareAndItsOwnSettings)
{
    LocalHttpServer server;
    juce::String versions;

    for (const auto& [product, hex] : { std::pair<const char*, juce::File> { "q2portpro", q2Firmware },
                                        { "q4portpro", q4Firmware }, { "q8portpro", q8Firmware } })
    {
        const auto path = "/firmware/" + hex.getFileName();
        server.serve (path, hex.loadFileAsString());
        versions << (versions.isEmpty() ? "" : ", ") << "{ \"product\": \"" << product << "\", \"version\": \"1.4\", \"date\": \"2026-11-02\", "
                 << "\"url\": \"" << server.urlOf (path) << "\" }";
    }

    server.serve ("/catalogue.json", "{ \"versions\": [ " + versions + " ] }");

    // Three of one model, whose bootloaders come up in another order than they were restarted, so that each link
    // meets the others' first; a Q8PORT Pro waiting in its bootloader; a Q2PORT Pro that runs the release already.
    const auto sim = q4With (serialA, "10/03/01/02", ",restart-delay=150") + ";" + q4With (serialB, "01/02/10/20", ",restart-delay=30")
                   + ";" + q4With (serialC, "20/10/02/01", ",restart-delay=90") + ";q8,delay=12,bootloader,serial=" + serialQ8
                   + ";q2,fw=1.4,serial=" + serialQ2;
    const auto run = qxport ({ "upgrade", "--all", "--latest", "--catalogue", server.urlOf ("/catalogue.json").toStdString() }, sim);
    ASSERT_EQ (run.exitStatus, 0) << run.describe();

    EXPECT_EQ (summaryOf (run.out), (juce::StringArray {
        "#  Model       Serial number             Firmware  Mode         Result",
        "1  Q4PORT Pro  0000012A00003F4100000007  V1.3      application  upgraded to V1.4",
        "2  Q4PORT Pro  0000012A00003F4100020007  V1.3      application  upgraded to V1.4",
        "3  Q4PORT Pro  0000012A00003F4100040007  V1.3      application  upgraded to V1.4",
        "4  Q8PORT Pro  0000000000000000000000C8  V1.0      bootloader   upgraded to V1.4",
        "5  Q2PORT Pro  0000000000000000000000A1  V1.4      application  skipped (nothing to do)" })) << run.describe();

    // Each line says whose it is; the one already current is said so.
    EXPECT_TRUE (run.out.contains (juce::String ("#5 Q2PORT Pro ") + serialQ2 + ": The Q2PORT Pro " + serialQ2 + " already runs V1.4, "))
        << run.out;
    EXPECT_TRUE (run.out.contains (juce::String ("#2 Q4PORT Pro ") + serialB + ": Programming: 100 % (4024 of 4024 bytes), done")) << run.out;

    // Every flash holds its model's image and every setting is as before.
    const auto state = simulatedState();
    const std::pair<const char*, std::vector<int>> q4Routings[] = { { serialA, { 0x10, 0x03, 0x01, 0x02 } }, { serialB, { 0x01, 0x02, 0x10, 0x20 } },
                                                                   { serialC, { 0x20, 0x10, 0x02, 0x01 } } };

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (state[i]["firmware"].toString(), "1.4") << i;
        EXPECT_EQ (state[i]["flashHash"].toString(), imageHash (q4Firmware, 2)) << i;
        EXPECT_EQ (ints (state[i]["routing"]), q4Routings[i].second) << i;
        EXPECT_FALSE (pendingRestoreFile (q4Routings[i].first).exists()) << "written back, nothing is owed: " << i;
    }

    EXPECT_FALSE ((bool) state[3]["bootloader"]);
    EXPECT_EQ (state[3]["flashHash"].toString(), imageHash (q8Firmware, 4));
    EXPECT_FALSE (wasRestarted (state[4])) << "the current one is left alone";

    // The programming of each went on while the others' did, which no serialisation of the upgrades gives, however
    // busy the machine: of the three restarted together, the last to start began before the first to end ended; the
    // bootloader, programmed from the start, began before any of them ended, though it comes last in the list.
    int lastStart = 0, firstEnd = 1 << 30;

    for (int i = 0; i < 3; ++i)
    {
        const auto [first, last] = programmingOf (state[i]);
        ASSERT_GT (first, 0) << i;
        lastStart = std::max (lastStart, first);
        firstEnd = std::min (firstEnd, last);
    }

    EXPECT_LT (lastStart, firstEnd) << juce::JSON::toString (state);
    EXPECT_LT (programmingOf (state[3]).first, firstEnd);

    // The catalogue is asked once per model, and the Q4PORT Pro's file fetched once for the three.
    const auto requests = server.getRequests();
    const auto count = [&requests] (const juce::String& path)
    {
        return std::count_if (requests.begin(), requests.end(), [&path] (const juce::String& r) { return r.startsWith ("GET " + path); });
    };

    EXPECT_EQ (count ("/catalogue.json"), 3) << requests.joinIntoString ("\n");
    EXPECT_EQ (count ("/firmware/Q4PORT_Pro_V1.4.hex"), 1) << requests.joinIntoString ("\n");
    EXPECT_EQ (count ("/firmware/Q2PORT_Pro_V1.4.hex"), 0) << requests.joinIntoString ("\n");
}

TEST_F (CliUpgradeAll, OneThatFailsOrIsUnpluggedMidwayIsNamedWithHowToFinishWhileTheOthersFinish)
{
    // The second's bootloader answers its fourth DATA with status 3; the third is unplugged at its 21st request, its
    // second DATA; a Q2PORT Pro, which the file does not fit, is left as it is. On a terminal: one bar per interface.
    const auto file = q4Firmware.getFullPathName();
    const auto sim = q4With (serialA, "10/03/01/02") + ";" + q4With (serialB, "01/02/10/20", ",fail-icsp=4:3:3") + ";"
                   + q4With (serialC, "20/10/02/01", ",unplug-at=21") + ";q2,fw=1.3,serial=" + serialQ2;
    const auto run = qxport ({ "upgrade", "--all", file.toStdString(), "--progress", "bar" }, sim);
    EXPECT_EQ (run.exitStatus, 7) << run.describe();

    EXPECT_EQ (summaryOf (run.out), (juce::StringArray {
        "#  Model       Serial number             Firmware  Mode         Result",
        "1  Q4PORT Pro  0000012A00003F4100000007  V1.3      application  upgraded to V1.4",
        "2  Q4PORT Pro  0000012A00003F4100020007  V1.3      application  failed (status 7)",
        "3  Q4PORT Pro  0000012A00003F4100040007  V1.3      application  failed (status 7)",
        "4  Q2PORT Pro  0000000000000000000000A1  V1.3      application  skipped (another model)" })) << run.describe();

    // Each failure names its interface, where it stands and the one command that finishes it.
    EXPECT_TRUE (run.err.contains (juce::String ("qxport: #2 Q4PORT Pro ") + serialB + ": The upgrade failed with error 3h while programming: "
                                   "the interface waits in its bootloader with its firmware incomplete; run `qxport upgrade \"" + file
                                   + "\" --device " + serialB + "` to finish (it finds the bootloader); its settings are saved in "
                                   + pendingRestoreFile (serialB).getFullPathName() + ".")) << run.describe();
    EXPECT_TRUE (run.err.contains (juce::String ("qxport: #3 Q4PORT Pro ") + serialC + ": The interface went away while programming: plug it "
                                   "back in; the interface waits in its bootloader with its firmware incomplete; run `qxport upgrade \"" + file
                                   + "\" --device " + serialC + "` to finish")) << run.describe();

    // The bars are redrawn in place, each on its own line, short enough for 80 columns; the failed ones say they stopped.
    EXPECT_TRUE (run.out.contains ("\x1b[J#1 Q4PORT Pro ...00000007  [" + juce::String::repeatedString ("#", 20) + "] 100 %  4024 bytes, done\x1b[K\n"))
        << run.out;
    EXPECT_TRUE (run.out.contains ("\n#2 Q4PORT Pro ...00020007  [") && run.out.contains (" %  stopped\x1b[K\n")) << run.out;

    for (const auto& line : juce::StringArray::fromTokens (run.out, "\n", {}))
    {
        if (line.endsWith ("\x1b[K"))
        {
            EXPECT_LE (line.fromLastOccurrenceOf ("\x1b[J", false, false).length() - 3, 80) << line;
        }
    }
    EXPECT_TRUE (run.out.contains ("\x1b[3A\r\x1b[J")) << "three bars drawn over\n" << run.out;

    const auto state = simulatedState();
    EXPECT_EQ (state[0]["flashHash"].toString(), imageHash (q4Firmware, 2));
    EXPECT_EQ (ints (state[0]["routing"]), (std::vector<int> { 0x10, 0x03, 0x01, 0x02 }));
    EXPECT_FALSE (pendingRestoreFile (serialA).exists());
    EXPECT_TRUE ((bool) state[1]["bootloader"]);
    EXPECT_FALSE (wasRestarted (state[3]));

    // The settings of those that stopped are kept for their rerun.
    for (const auto& [serial, routing] : { std::pair<const char*, int> { serialB, 0x01 }, { serialC, 0x20 } })
    {
        const auto saved = settingsfile::readFile (pendingRestoreFile (serial));
        ASSERT_TRUE (saved.wasRead()) << serial << ": " << saved.error;
        EXPECT_EQ (saved.settings.inputs[0].routing, std::optional<std::uint8_t> ((std::uint8_t) routing)) << serial;
    }
}

TEST_F (CliUpgradeAll, CtrlCStopsEveryUpgradeEachSayingWhereItsInterfaceStands)
{
    // Ctrl-C as the first one's second DATA goes out; the other is restarting or programming by then.
    const auto file = q4Firmware.getFullPathName();
    const auto sim = q4With (serialA, "10/03/01/02", ",interrupt-at=21") + ";" + q4With (serialB, "01/02/10/20");
    const auto run = qxport ({ "upgrade", "--all", file.toStdString() }, sim);
    EXPECT_EQ (run.exitStatus, 7) << run.describe();
    EXPECT_FALSE (run.hung);

    EXPECT_TRUE (run.err.contains (juce::String ("qxport: #1 Q4PORT Pro ") + serialA + ": Interrupted while programming: the interface waits "
                                   "in its bootloader with its firmware incomplete; run `qxport upgrade \"" + file + "\" --device " + serialA
                                   + "` to finish")) << run.describe();
    EXPECT_TRUE (run.err.contains (juce::String ("qxport: #2 Q4PORT Pro ") + serialB + ": Interrupted ")
                 && run.err.contains ("--device " + juce::String (serialB) + "` to ")) << run.describe();

    for (const auto* serial : { serialA, serialB })
        EXPECT_TRUE (pendingRestoreFile (serial).existsAsFile()) << serial;
}

TEST_F (CliUpgradeAll, AFileThatFitsNoneIsRefusedAndJsonIsOneDocument)
{
    const auto file = q4Firmware.getFullPathName().toStdString();

    // Nothing it fits: refused as for one interface, and nothing restarted.
    const auto none = qxport ({ "upgrade", "--all", file }, juce::String ("q2,serial=") + serialQ2 + ";q8,serial=" + serialQ8);
    EXPECT_EQ (none.exitStatus, 6) << none.describe();
    EXPECT_TRUE (none.err.contains ("is firmware for another model than every interface found: nothing was changed")) << none.describe();
    const auto state = simulatedState();
    EXPECT_FALSE (wasRestarted (state[0]) || wasRestarted (state[1])) << none.describe();

    // --json: standard output holds the one document; what happens on the way goes to standard error.
    const auto json = qxport ({ "upgrade", "--all", file, "--json" }, q4With (serialA, "10/03/01/02") + ";q2,serial=" + serialQ2);
    ASSERT_EQ (json.exitStatus, 0) << json.describe();
    const auto document = juce::JSON::parse (json.out);
    EXPECT_EQ (document["command"].toString(), "upgrade") << json.out;
    EXPECT_EQ ((int) document["exitStatus"], 0);
    const auto& items = document["interfaces"];
    ASSERT_EQ (items.size(), 2) << json.out;
    EXPECT_EQ (items[0]["interface"]["serialNumber"].toString(), serialA);
    EXPECT_FALSE ((bool) items[0]["result"]["skipped"]);
    EXPECT_TRUE (items[0]["result"]["sentence"].toString().contains ("runs firmware V1.4")) << json.out;
    EXPECT_TRUE ((bool) items[1]["result"]["skipped"]);
    EXPECT_TRUE (json.err.contains (juce::String ("#1 Q4PORT Pro ") + serialA + ": Programming: 100 %")) << json.err;
}
