// Upgrades from the command line: the whole sequence with the settings written back, failures, interruption and
// the catalogue. Each full upgrade takes a few seconds on the simulated interface (the link's fixed waits).
#include "CliRun.h"

#include "device/SettingsFile.h"
#include "sim/LocalHttpServer.h"

using namespace cli_testing;

namespace
{
    using CliUpgrade = CliTest;

    const juce::File q4Firmware = firmwareFile ("Q4PORT_Pro_V1.4.hex");

    // Settings that new firmware forgets, so that writing them back shows.
    const juce::String studio = juce::String ("q4,serial=") + serialA + ",fw=1.3,routing=10/03/01/02,channels=0/8001/0/0,forget-settings";

    /** Whether the interface was sent any step of programming. */
    bool wasProgrammed (const juce::var& device)
    {
        const auto commands = commandsOf (device);
        return std::any_of (commands.begin(), commands.end(), [] (const juce::String& c) { return c.startsWith ("4:"); });
    }

    /** Whether the interface was ever asked to restart into its bootloader. */
    bool wasRestarted (const juce::var& device)
    {
        return commandsOf (device).contains ("0:1");
    }
}

TEST_F (CliUpgrade, UpgradesTheChosenInterfaceAndWritesItsSettingsBack)
{
    // Settings an earlier upgrade saved and never wrote back are kept aside, not overwritten.
    const auto owed = juce::String ("{ \"owed\": true }");
    ASSERT_TRUE (pendingRestoreFile (serialA).getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (pendingRestoreFile (serialA).replaceWithText (owed));

    const auto sim = studio + ";q4,serial=" + serialB + ",fw=1.3";
    const auto run = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString(), "--device", serialA, "--progress", "lines" }, sim);
    ASSERT_EQ (run.exitStatus, 0) << run.describe();
    EXPECT_TRUE (run.err.contains ("warning: settings saved by an earlier upgrade were never written back; they are kept in ")) << run.err;
    const auto kept = pendingRestoreFile (serialA).getParentDirectory().findChildFiles (juce::File::findFiles, false, "unrestored-*.json");
    ASSERT_EQ (kept.size(), 1);
    EXPECT_EQ (kept[0].loadFileAsString(), owed);

    const auto lines = juce::StringArray::fromLines (run.out);
    int at = 0;

    // In this order, with plain progress lines since the output is no terminal.
    for (const auto* expected : { "Saved the settings to ", "Upgrading the Q4PORT Pro 0000012A00003F4100000007 with ",
                                  "Restarting the interface into its bootloader...", "Bootloader connected; erasing and programming the flash...",
                                  "Programming: 0 % (0 of 4024 bytes), time left not known yet", "Programming: 50 % (2048 of 4024 bytes), about ",
                                  "Programming: 100 % (4024 of 4024 bytes), done", "The Q4PORT Pro 0000012A00003F4100000007 runs firmware V1.4.",
                                  "  USB Input 2 routing: MIDI Output 2 -> USB Output 1, USB Output 2",
                                  "  USB Input 2 filtered channels: none -> 1, 16",
                                  "Written and read back: the Q4PORT Pro 0000012A00003F4100000007 holds the settings saved before the upgrade." })
    {
        while (at < lines.size() && ! lines[at].startsWith (expected))
            ++at;

        EXPECT_LT (at, lines.size()) << "missing, or out of order: " << expected << "\n" << run.out;
    }

    const auto state = simulatedState();
    EXPECT_EQ (state[0]["firmware"].toString(), "1.4");
    EXPECT_EQ (state[0]["flashHash"].toString(), imageHash (q4Firmware, 2)) << "the flash holds the file's image";
    EXPECT_EQ (ints (state[0]["routing"]), (std::vector<int> { 0x10, 0x03, 0x01, 0x02 }));
    EXPECT_EQ (ints (state[0]["channels"]), (std::vector<int> { 0, 0x8001, 0, 0 }));
    EXPECT_FALSE (pendingRestoreFile (serialA).exists()) << "the saved settings are written back, so nothing is owed";

    EXPECT_EQ (state[1]["firmware"].toString(), "1.3") << "the other interface is not touched";
    EXPECT_FALSE (wasRestarted (state[1]));
}

TEST_F (CliUpgrade, AFailedUpgradeSaysWhereTheInterfaceStandsAndKeepsTheSettings)
{
    // The fourth DATA is answered with status 3; the bar is drawn as on a terminal.
    const auto run = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString(), "--progress", "bar" }, studio + ",fail-icsp=4:3:3");
    EXPECT_EQ (run.exitStatus, 7) << run.describe();
    EXPECT_TRUE (run.out.contains ("\rProgramming [#####" + juce::String::repeatedString ("-", 25) + "]  19 %  768 / 4024 bytes  about "))
        << run.out;
    EXPECT_TRUE (run.err.contains ("The upgrade failed with error 3h while programming: the interface waits in its bootloader with its "
                                   "firmware incomplete; run `qxport upgrade \"" + q4Firmware.getFullPathName() + "\"` to finish (it finds "
                                   "the bootloader); its settings are saved in "
                                   + pendingRestoreFile (serialA).getFullPathName() + ".")) << run.describe();

    EXPECT_TRUE (simulatedState()[0]["bootloader"]);
    const auto saved = settingsfile::readFile (pendingRestoreFile (serialA));
    ASSERT_TRUE (saved.wasRead()) << saved.error;
    EXPECT_EQ (saved.settings.inputs[1].routing, std::optional<std::uint8_t> (0x03));
}

TEST_F (CliUpgrade, AnInterruptedUpgradeSaysHowToFinishAndARerunOnTheBootloaderFinishesIt)
{
    // Ctrl-C as the second DATA goes out: INFO and 12 reads, the restart, the bootloader's INFO, START, CONFIRM, then
    // ADDRESS and DATA twice (the 21st request). Replies come 5 ms late, so programming is still far from its end.
    const auto interrupted = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString() }, studio + ",delay=5,interrupt-at=21");
    EXPECT_EQ (interrupted.exitStatus, 7) << interrupted.describe();
    EXPECT_TRUE (interrupted.err.contains ("Interrupted while programming: the interface waits in its bootloader with its firmware "
                                           "incomplete; run `qxport upgrade \"" + q4Firmware.getFullPathName() + "\"` to finish"))
        << interrupted.describe();
    EXPECT_TRUE (simulatedState()[0]["bootloader"]);
    ASSERT_TRUE (pendingRestoreFile (serialA).existsAsFile());

    // The same interface, still in its bootloader with its settings gone: the rerun programs it and writes them back.
    const auto rerun = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString() }, juce::String ("q4,serial=") + serialA + ",bootloader");
    ASSERT_EQ (rerun.exitStatus, 0) << rerun.describe();
    EXPECT_TRUE (rerun.out.contains ("The settings saved by an earlier upgrade (")) << rerun.out;
    const auto state = simulatedState()[0];
    EXPECT_EQ (state["firmware"].toString(), "1.4");
    EXPECT_EQ (ints (state["routing"]), (std::vector<int> { 0x10, 0x03, 0x01, 0x02 }));
    EXPECT_FALSE (pendingRestoreFile (serialA).exists());
}

TEST_F (CliUpgrade, CtrlCFromTheTerminalStopsProgrammingAsSafelyAsAnyInterruption)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Wine delivers no console event to a program the tests start: ConsoleEventsStopAnUpgradeAsCtrlCDoes stands for it";
   #endif

    // From outside, as the user presses it: SIGINT, or Ctrl-Break on a Windows console. Replies come late enough
    // that programming is far from its end when its first blocks are written.
    auto running = startQxport ({ "upgrade", q4Firmware.getFullPathName().toStdString(), "--progress", "lines" },
                                studio + ",delay=150", "upgrade");
    ASSERT_NE (running, nullptr);
    ASSERT_TRUE (running->waitForOutput ("bytes), about ")) << running->finish().describe();
    ASSERT_TRUE (running->interrupt());

    const auto run = running->finish();
    EXPECT_EQ (run.exitStatus, 7) << run.describe();
    EXPECT_TRUE (run.err.contains ("Interrupted while programming: the interface waits in its bootloader with its firmware "
                                   "incomplete; run `qxport upgrade \"" + q4Firmware.getFullPathName() + "\"` to finish"))
        << run.describe();
    EXPECT_TRUE (simulatedState ("upgrade")[0]["bootloader"]);
    EXPECT_TRUE (pendingRestoreFile (serialA).existsAsFile());
}

TEST_F (CliUpgrade, ConsoleEventsStopAnUpgradeAsCtrlCDoes)
{
   #if ! JUCE_WINDOWS
    GTEST_SKIP() << "a Windows console's events";
   #else

    // Handed to the tool's handler on a thread of its own as the system does, at the same point as the Ctrl-C above.
    // A closing console, a log-off or a shut-down ends the process once the command has said how it stopped.
    for (const auto* event : { "break", "close", "logoff", "shutdown" })
    {
        SCOPED_TRACE (event);
        const auto run = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString() },
                                 studio + ",delay=5,console-event-at=21:" + event);
        EXPECT_EQ (run.exitStatus, 7) << run.describe();
        EXPECT_TRUE (run.err.contains ("Interrupted while programming: the interface waits in its bootloader with its firmware "
                                       "incomplete; run `qxport upgrade \"" + q4Firmware.getFullPathName() + "\"` to finish"))
            << run.describe();
        EXPECT_TRUE (simulatedState()[0]["bootloader"]);
        EXPECT_TRUE (pendingRestoreFile (serialA).existsAsFile());
        pendingRestoreFile (serialA).deleteFile();
    }
   #endif
}

TEST_F (CliUpgrade, AnUpgradeWhoseSettingsCannotBeSavedDoesNotStart)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows has no limit of a process's file sizes to stand for a full disk";
   #endif

    // No file may grow by a byte, as on a full disk.
    const std::map<std::string, std::string> diskFull { { "QXPORT_SIM_FILE_SIZE_LIMIT", "0" } };
    const auto backups = pendingRestoreFile (serialA).getParentDirectory();

    const auto run = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString() }, studio, diskFull);
    EXPECT_EQ (run.exitStatus, 1) << run.describe();
    EXPECT_TRUE (run.err.contains ("The settings could not be saved before the upgrade (cannot write " + pendingRestoreFile (serialA).getFullPathName()
                                   + ": File too large): free some space, or upgrade with --no-restore to lose them.")) << run.describe();
    const auto state = simulatedState()[0];
    EXPECT_FALSE (wasRestarted (state));
    EXPECT_EQ (state["firmware"].toString(), "1.3");
    EXPECT_TRUE (backups.findChildFiles (juce::File::findFilesAndDirectories, false).isEmpty()) << "no temporary file is left";

    // Told to lose them, it upgrades all the same.
    const auto told = qxport ({ "upgrade", q4Firmware.getFullPathName().toStdString(), "--no-restore" }, studio, diskFull);
    EXPECT_EQ (told.exitStatus, 0) << told.describe();
    EXPECT_EQ (simulatedState()[0]["firmware"].toString(), "1.4");
}

TEST_F (CliUpgrade, WhatCannotBeProgrammedIsRefusedBeforeTheInterfaceIsTouched)
{
    const auto q4Text = q4Firmware.loadFileAsString();
    file ("noise.hex").replaceWithText ("this is no firmware\n");
    file ("cut.hex").replaceWithText (q4Text.upToLastOccurrenceOf (":00000001FF", false, false));

    // One digit of the data on line 5 changed.
    auto damaged = juce::StringArray::fromLines (q4Text);
    damaged.set (4, damaged[4].replaceSection (30, 1, damaged[4][30] == '0' ? "1" : "0"));
    file ("damaged.hex").replaceWithText (damaged.joinIntoString ("\n"));

    // What the interface's flash holds before any upgrade.
    ASSERT_EQ (qxport ({ "info" }, juce::String ("q4,serial=") + serialA).exitStatus, 0);
    const auto untouchedFlash = simulatedState()[0]["flashHash"].toString();

    const struct
    {
        juce::String path;
        const char* saying;
    } cases[] = {
        { firmwareFile ("Q2PORT_Pro_V1.4.hex").getFullPathName(), "is firmware for another model, not for the Q4PORT Pro (Error 9" },
        { "noise.hex",   "noise.hex is no usable firmware: Error 2: " },
        { "cut.hex",     "cut.hex is no usable firmware: Error 10: " },
        { "damaged.hex", "damaged.hex is no usable firmware: Error 11: Wrong checksum in line 5." },
        { "missing.hex", "missing.hex does not exist: give the path of an Intel HEX firmware file." },
    };

    for (const auto& c : cases)
    {
        const auto run = qxport ({ "upgrade", c.path.toStdString() }, juce::String ("q4,serial=") + serialA);
        EXPECT_EQ (run.exitStatus, 6) << c.path << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains (c.saying)) << c.saying << "\n" << run.describe();
        // Only the model needs the interface's answer: a file that is no HEX is refused before any interface is plugged in.
        const auto state = simulatedState();
        EXPECT_EQ (state.isArray(), c.path.contains ("Q2PORT_Pro")) << c.path;
        EXPECT_FALSE (state.isArray() && wasRestarted (state[0])) << c.path;
        EXPECT_TRUE (! state.isArray() || state[0]["flashHash"].toString() == untouchedFlash) << c.path;
        EXPECT_FALSE (pendingRestoreFile (serialA).exists()) << c.path;
    }
}

TEST_F (CliUpgrade, OnlyTheBootloaderOfTheInterfaceRestartedIsProgrammed)
{
    const auto upgradeA = std::vector<std::string> { "upgrade", q4Firmware.getFullPathName().toStdString(), "--device", serialA };
    const auto a = juce::String ("q4,fw=1.3,serial=") + serialA;
    const auto b = juce::String (";q4,fw=1.3,serial=") + serialB;

    // Another interface waits in its bootloader from the start, or another program sends it there as this one restarts,
    // and this one takes its time: the other answers first, with its own serial number, and is left alone.
    for (const auto& other : { b + ",bootloader", b + ",joins-restart" })
    {
        const auto run = qxport (upgradeA, a + ",restart-delay=1500" + other);
        ASSERT_EQ (run.exitStatus, 0) << other << "\n" << run.describe();
        const auto state = simulatedState();
        EXPECT_EQ (state[0]["firmware"].toString(), "1.4") << other;
        EXPECT_EQ (state[0]["flashHash"].toString(), imageHash (q4Firmware, 2)) << other;
        EXPECT_TRUE ((bool) state[1]["bootloader"]) << other << ": the other one still waits in its bootloader";
        EXPECT_FALSE (wasProgrammed (state[1])) << other << ": no programming step reached the other interface";
    }

    // This one never comes back: the upgrade gives up at its deadline, naming both, and the other is still untouched.
    // On a clock ten times as fast: the deadline is 2 s of real time.
    const auto lost = qxport (upgradeA, a + ",restart-delay=60000" + b + ",joins-restart", { { "QXPORT_SIM_CLOCK_SPEED", "10" } });
    EXPECT_EQ (lost.exitStatus, 7) << lost.describe();
    EXPECT_TRUE (lost.err.contains (juce::String ("The Q4PORT Pro ") + serialA + " did not come back as its bootloader within 20 s and nothing "
                                    "was programmed; the bootloader of another interface (Q4PORT Pro " + serialB + ") answered and was "
                                    "left alone: if `qxport list` shows it in its bootloader, run `qxport upgrade")) << lost.describe();

    EXPECT_FALSE (wasProgrammed (simulatedState()[1]));
}

TEST_F (CliUpgrade, AFileWithItsRecordsShuffledProgramsTheImageOfTheSortedOne)
{
    // Every line but the end record in another order, the highest record first.
    auto records = juce::StringArray::fromLines (q4Firmware.loadFileAsString().trimEnd());
    const auto endRecord = records.strings.removeAndReturn (records.size() - 1);
    const auto highest = records.strings.removeAndReturn (records.size() - 1);
    juce::Random random (3);

    for (int i = records.size(); --i > 0;)
        records.getReference (i).swapWith (records.getReference (random.nextInt (i + 1)));

    records.insert (0, highest);
    records.add (endRecord);
    file ("shuffled.hex").replaceWithText (records.joinIntoString ("\n") + "\n");

    const auto run = qxport ({ "upgrade", "shuffled.hex", "--progress", "lines" }, studio);
    ASSERT_EQ (run.exitStatus, 0) << run.describe();
    EXPECT_TRUE (run.out.contains ("Programming: 100 % (4024 of 4024 bytes), done")) << run.out;

    const auto state = simulatedState()[0];
    EXPECT_EQ (state["firmware"].toString(), "1.4");
    EXPECT_EQ (state["flashHash"].toString(), imageHash (q4Firmware, 2)) << "the flash holds the sorted file's image";
}

TEST_F (CliUpgrade, CheckUpdateAndLatestFollowTheCatalogue)
{
    LocalHttpServer server;
    server.serve ("/firmware/Q4PORT_Pro_V1.4.hex", q4Firmware.loadFileAsString());
    server.serve ("/qx/qx_port_firmware_v3.json",
                  "{ \"versions\": [ { \"product\": \"q4portpro\", \"version\": \"1.4\", \"date\": \"2026-11-02\", \"url\": \""
                  + server.urlOf ("/firmware/Q4PORT_Pro_V1.4.hex") + "\" } ] }");
    const auto catalogue = server.urlOf ("/qx/qx_port_firmware_v3.json").toStdString();

    const struct
    {
        const char* sim;
        std::vector<std::string> arguments;
        const char* saying;
    } checks[] = {
        { "q4,fw=1.3",        { "check-update", "--catalogue", catalogue },
          "A new firmware is available: V1.4 (2026-11-02); the Q4PORT Pro 0000012A00003F4100000007 runs V1.3. `qxport upgrade --latest` installs it." },
        { "q4,fw=1.5",        { "check-update", "--catalogue", catalogue },
          "The catalogue offers V1.4 (2026-11-02), older than the V1.5 the Q4PORT Pro 0000012A00003F4100000007 runs; "
          "`qxport upgrade --latest --allow-older` installs it if you want to go back." },
        { "q4,fw=1.10",       { "check-update", "--catalogue", catalogue }, "older than the V1.10" },
        { "q4,fw=1.4",        { "check-update", "--catalogue", catalogue }, "runs V1.4, the firmware the catalogue offers: nothing to do." },
        { "q4,bootloader",    { "check-update", "--catalogue", catalogue }, "runs its bootloader; the catalogue offers firmware V1.4" },
        { "q4,fw=1.4",        { "upgrade", "--latest", "--catalogue", catalogue }, "already runs V1.4, the firmware the catalogue offers" },
        { "q4,fw=1.5",        { "upgrade", "--latest", "--catalogue", catalogue },
          "The catalogue offers V1.4, older than the V1.5 the Q4PORT Pro 0000012A00003F4100000007 runs: nothing installed "
          "(--allow-older installs it)." },
        { "q4,fw=1.5",        { "upgrade", "--latest", "--force", "--catalogue", catalogue }, "nothing installed (--allow-older installs it)." },
    };

    for (const auto& c : checks)
    {
        const auto run = qxport (c.arguments, c.sim);
        EXPECT_EQ (run.exitStatus, 0) << c.sim << "\n" << run.describe();
        EXPECT_TRUE (run.out.contains (c.saying)) << c.saying << "\n" << run.describe();
        EXPECT_FALSE (wasRestarted (simulatedState()[0])) << c.sim;
        EXPECT_FALSE (server.getRequests().contains ("GET /firmware/Q4PORT_Pro_V1.4.hex")) << c.sim;
        EXPECT_FALSE (pendingRestoreFile (serialA).exists()) << c.sim;
    }

    // The address may also come from the environment; --json for scripts.
    const auto json = qxport ({ "check-update", "--json" }, "q4,fw=1.3", { { "QXPORT_CATALOGUE_URL", catalogue } });
    ASSERT_EQ (json.exitStatus, 0) << json.describe();
    const auto offer = juce::JSON::parse (json.out);
    EXPECT_EQ (offer["offeredVersion"].toString(), "1.4");
    EXPECT_EQ (offer["firmwareVersion"].toString(), "1.3");
    EXPECT_TRUE ((bool) offer["updateOffered"]);

    const auto unreachable = qxport ({ "check-update", "--catalogue", "http://127.0.0.1:9/qx/none.json" }, "q4");
    EXPECT_EQ (unreachable.exitStatus, 1);
    EXPECT_TRUE (unreachable.err.contains ("could not be read, or offers nothing for the Q4PORT Pro: check the network connection"))
        << unreachable.describe();

    // The whole upgrade from the catalogue.
    const auto latest = qxport ({ "upgrade", "--latest", "--catalogue", catalogue, "-q" }, studio);
    ASSERT_EQ (latest.exitStatus, 0) << latest.describe();
    EXPECT_TRUE (latest.out.isEmpty()) << "-q: " << latest.out;
    const auto state = simulatedState()[0];
    EXPECT_EQ (state["firmware"].toString(), "1.4");
    EXPECT_EQ (state["flashHash"].toString(), imageHash (q4Firmware, 2));
    EXPECT_EQ (ints (state["routing"]), (std::vector<int> { 0x10, 0x03, 0x01, 0x02 }));

    // Going back to the older release, when asked for.
    const auto back = qxport ({ "upgrade", "--latest", "--allow-older", "--catalogue", catalogue, "-q" }, studio.replace ("fw=1.3", "fw=1.5"));
    ASSERT_EQ (back.exitStatus, 0) << back.describe();
    EXPECT_EQ (simulatedState()[0]["firmware"].toString(), "1.4");
    EXPECT_EQ (simulatedState()[0]["flashHash"].toString(), imageHash (q4Firmware, 2));
}
