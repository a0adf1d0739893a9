// Settings files from the window: saved, loaded with the question before a write, refused, offered back after an
// upgrade, and exchanged with the command line.
#include "firmware/FirmwareTestSupport.h"
#include "device/SettingsFile.h"
#include "device/UpgradeRecord.h"
#include "ui/pages/Settings.h"

#include <algorithm>

using testing_support::pumpUntil;

namespace
{
    // Every rig here is built with this product kind, so the input names expected in the alert and
    // status texts follow the mapping given to the right.
    constexpr int q4 = 2;   // Q4PORT Pro: USB Input 1, 2 are inputs 0, 1; MIDI Input 1, 2 are inputs 2, 3

    /** The device's settings, to compare before and after. */
    struct Held
    {
        SimulatedInterface::RoutingTable routing;
        SimulatedInterface::ChannelFilters channels;
        SimulatedInterface::MessageFilters messages;

        // Equal only when all three tables match; serial number, firmware and mode are not
        // compared, so a test that uses this sees only the settings a file can carry.
        bool operator== (const Held& o) const   { return routing == o.routing && channels == o.channels && messages == o.messages; }
    };

    // A snapshot taken at the call: `Held` keeps its own tables, so later changes to the device do
    // not alter it.
    Held heldBy (const SimulatedInterface& device)
    {
        return { device.getRoutingTable(), device.getChannelFilters(), device.getMessageFilters() };
    }

    /** Other settings than a new device's: input 1 routed nowhere, channels 1 and 16 dropped on input 0, Note On on input 2. */
    void changeSettings (SimulatedInterface& device)
    {
        auto routing = device.getRoutingTable();
        // Input 1 is USB Input 2, which the alert then shows as "USB Input 2 routing: nothing ->
        // ...".
        routing[1] = 0;
        device.setRoutingTable (routing);

        auto channels = device.getChannelFilters();
        // Bit n stands for channel n + 1: 0x8001 sets bits 0 and 15, listed as "1, 16" in the
        // alert and in the command line's output.
        channels[0] = 0x8001;
        device.setChannelFilters (channels);

        auto messages = device.getMessageFilters();
        // The input's list is emptied first, so Note On (0x90) in slot 0 is the only status byte
        // it filters afterwards.
        messages[2] = {};
        messages[2][0] = 0x90;
        device.setMessageFilters (messages);
    }

    /** The device's settings changed behind the window's back, and read again by it. */
    bool changeAndReadAgain (DeviceRig& rig)
    {
        // The device is changed directly, so the window's tables are stale until `readAgain`; `&&`
        // skips `finishTransfer` when the read cannot start.
        changeSettings (rig.device);
        return rig.controller().readAgain() && rig.finishTransfer();
    }

    /** "Title. Message" of the open alert box, or empty. */
    juce::String alertMessage()
    {
        // `getDescription` gives the box's text, which the tests split into lines and match
        // against one difference per line.
        auto* alert = DeviceRig::findAlert();
        return alert != nullptr ? alert->getDescription() : juce::String();
    }

    // Takes its own copy and sorts it case-sensitively, so writes can be compared without
    // depending on the order in which they were sent.
    juce::StringArray sorted (juce::StringArray a)
    {
        a.sort (false);
        return a;
    }

    /** A folder of its own for each test. */
    class SettingsFileWindow : public ::testing::Test
    {
    protected:
        // The member initialiser below has already chosen the folder's name when this body runs.
        SettingsFileWindow()    { folder.createDirectory(); }
        // Removes the folder and whatever the test left in it, including files the command line
        // wrote there.
        ~SettingsFileWindow() override  { folder.deleteRecursively(); }

        juce::File file (const juce::String& name) const   { return folder.getChildFile (name); }

        // `getNonexistentChildFile` picks a name not yet present in the temporary directory, so
        // tests never share files.
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-window-settings", {}, false) };
    };

    // Dereferenced without a check: the tests expect the main component to have a Settings page.
    Settings& page (DeviceRig& rig)     { return *rig.main->getSettings(); }

    /** Runs the command line on a simulated interface described as QXPORT_SIM does; its output, both streams, and exit status. */
    struct Ran
    {
        // Stays -1 when the process cannot start or does not finish within the hang timeout, so a
        // test that checks it fails instead of blocking.
        int exitStatus = -1;
        juce::String output;
    };

    // The child runs without `DISPLAY`, with `HOME` set to the test folder and its own runtime
    // directory, and the simulated interface is described by `sim` through `QXPORT_SIMULATED`.
    Ran qxport (const juce::StringArray& arguments, const juce::String& sim, const juce::File& home)
    {
        // Its simulated interface only shares the window's serial number, so its interface locks are kept apart too.
        const auto runtime = home.getChildFile ("cli-runtime");
        runtime.createDirectory();
        juce::StringArray command { "env", "-u", "DISPLAY", "QXPORT_SIM=" + sim, "HOME=" + home.getFullPathName(),
                                    "XDG_RUNTIME_DIR=" + runtime.getFullPathName(), QXPORT_SIMULATED };
        // The subcommand and its arguments follow the program, as a user would type them.
        command.addArray (arguments);

        juce::ChildProcess process;
        Ran ran;

        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return ran;

        // All of stdout and stderr is read before waiting; the exit status is taken only after
        // that read has returned.
        ran.output = process.readAllProcessOutput();

        // On timeout the child is killed and `exitStatus` keeps -1.
        if (process.waitForProcessToFinish (testing_support::hangTimeoutMs))
            ran.exitStatus = (int) process.getExitCode();
        else
            process.kill();

        return ran;
    }

    /** Uploads the demo firmware from the application and waits for the upgrade's success, the device not yet back. */
    bool upgradeUntilSuccess (DeviceRig& rig)
    {
        // The same steps a user takes: the manual update toggle, then loading the demo image made
        // for this device's product kind.
        auto& p = fw::page (rig);
        fw::click (*p.manualUpdateToggle);
        p.loadFirmwareFile (fw::demoFirmware (rig.device.getProductKind()).getFullPathName());

        if (! pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }))
            return false;

        // The search must be running before the upgrade starts, so that the interface is found
        // again once it answers through its bootloader.
        rig.controller().search().start (100);
        fw::click (*p.startUpgradeButton);

        // Waits until the interface has come back on a port while the search runs; the tick that
        // follows lets the window act on it.
        if (! pumpUntil ([&] { return rig.controller().search().isRunning() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }))
            return false;

        // Each `pumpUntil` returns false on timeout, and this function then returns false at once
        // without trying the later steps.
        rig.tick();
        return pumpUntil ([&] { return rig.status().startsWith ("FW upgrade finished with SUCCESS"); });
    }

    /** The application back after the upgrade, its settings read. */
    bool applicationBack (DeviceRig& rig)
    {
        // Out of the bootloader and listed on a port again; the two ticks that follow let the
        // window find it and read it.
        if (! pumpUntil ([&] { return ! rig.device.isInBootloader() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }))
            return false;

        rig.tick();
        rig.tick();
        // Done only when the window shows the new firmware, its link is in application mode and
        // `firstPendingBlock` reports 255.
        return pumpUntil ([&] { return rig.info().contains ("Firmware: V1.4") && rig.controller().mode() == LinkMode::application
                                       && rig.controller().firstPendingBlock() == 255; });
    }
}

//==============================================================================
TEST_F (SettingsFileWindow, ALoadedFileIsWrittenOnlyByTheWriteClickAndOnlyWhereItDiffers)
{
    // One device goes through save, change, two cancels, a write and a reload; each step depends
    // on the state the one before it leaves.
    DeviceRig rig (q4);
    ASSERT_TRUE (rig.connect());
    const auto saved = heldBy (rig.device);

    page (rig).saveSettingsTo (file ("studio.json"));
    EXPECT_EQ (rig.status(), "Settings saved to studio.json");
    // Checks that the saved file parses, so that later refusals cannot come from a bad save.
    ASSERT_TRUE (settingsfile::readFile (file ("studio.json")).wasRead());

    ASSERT_TRUE (changeAndReadAgain (rig));
    const auto changed = heldBy (rig.device);
    // Settling first lets the read-again traffic end before the request log is cleared, so
    // `settingsWrites` later lists only what the load sends.
    ASSERT_TRUE (rig.settle());
    rig.device.clearReceivedRequests();

    // The question lists each difference; Return and Escape are Cancel.
    for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::escapeKey })
    {
        page (rig).loadSettingsFrom (file ("studio.json"));
        ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
        const auto lines = juce::StringArray::fromLines (alertMessage());
        EXPECT_TRUE (alertMessage().startsWith ("Load settings. Write these settings to the interface?")) << alertMessage();
        // The expected target is built with `routingText` from the saved table rather than written
        // out literally.
        EXPECT_TRUE (lines.contains ("USB Input 2 routing: nothing -> " + settingsfile::routingText (q4, saved.routing[1]))) << alertMessage();
        EXPECT_TRUE (lines.contains ("USB Input 1 filtered channels: 1, 16 -> none")) << alertMessage();
        EXPECT_TRUE (lines.contains ("MIDI Input 1 filtered messages: Note On -> none")) << alertMessage();

        DeviceRig::pressInAlert (key);
        EXPECT_EQ (DeviceRig::findAlert(), nullptr);
        ASSERT_TRUE (rig.settle());
        EXPECT_TRUE (rig.settingsWrites().isEmpty()) << rig.settingsWrites().joinIntoString (" ");
        EXPECT_TRUE (heldBy (rig.device) == changed);
        EXPECT_EQ (rig.status(), "Nothing was written: the interface keeps its settings");
    }

    // Write: the whole routing table, as the Routing page sends it, and the one filter block of each input that differs.
    page (rig).loadSettingsFrom (file ("studio.json"));
    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
    ASSERT_TRUE (fw::clickButtonIn ("Write"));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Settings written"; })) << rig.status();
    // Sorted, so send order does not matter: the four W0 entries are the whole routing table, and
    // W1:0 and W2:2 the two inputs `changeSettings` altered.
    EXPECT_EQ (sorted (rig.settingsWrites()), (juce::StringArray { "W0:0", "W0:1", "W0:2", "W0:3", "W1:0", "W2:2" }));
    EXPECT_TRUE (heldBy (rig.device) == saved);

    // Once held, the file has nothing more to write.
    rig.device.clearReceivedRequests();
    // The device now holds exactly the file's settings, so the load shows no question and sends
    // nothing.
    page (rig).loadSettingsFrom (file ("studio.json"));
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);
    EXPECT_TRUE (rig.status().contains ("no difference")) << rig.status();
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.device.getReceivedRequestCount(), 0);
}

TEST_F (SettingsFileWindow, NothingIsSavedBeforeEverySettingWasRead)
{
    // No `connect`, so the window has read no settings yet: the save must refuse and create no
    // file.
    DeviceRig rig (q4);
    page (rig).saveSettingsTo (file ("early.json"));
    EXPECT_FALSE (file ("early.json").exists());
    EXPECT_TRUE (rig.status().startsWith ("Nothing saved")) << rig.status();
}

TEST_F (SettingsFileWindow, SavingSaysWhichByteNoKindNamesTheFileLeftOut)
{
    DeviceRig rig (q4);
    // Set before `connect`, so the window reads this filter with the other settings.
    auto messages = rig.device.getMessageFilters();
    messages[1] = {};
    // Only 0x85 is named in the status below; 0xF8 beside it is not, and the file is still read
    // back afterwards.
    messages[1][0] = 0x85;
    messages[1][1] = 0xF8;
    rig.device.setMessageFilters (messages);
    ASSERT_TRUE (rig.connect());

    page (rig).saveSettingsTo (file ("odd.json"));
    EXPECT_EQ (rig.status(), "Settings saved to odd.json; USB Input 2 drops the status byte 0x85, which no message kind names: "
                             "it is left out, so restoring these settings lets it through");
    EXPECT_TRUE (settingsfile::readFile (file ("odd.json")).wasRead());
}

TEST_F (SettingsFileWindow, ASaveThatCannotBeWrittenSaysWhyAndKeepsTheEarlierFile)
{
    DeviceRig rig (q4);
    ASSERT_TRUE (rig.connect());
    page (rig).saveSettingsTo (file ("studio.json"));
    ASSERT_EQ (rig.status(), "Settings saved to studio.json");
    const auto earlier = testing_support::bytesOfFile (file ("studio.json"));

    // Other settings, which a write that got through would show; no file may grow by a byte, as on a full disk.
    ASSERT_TRUE (changeAndReadAgain (rig));
    {
        // The limit lasts only for this block, so the following reads and checks run without it.
        const testing_support::ScopedFileSizeLimit diskFull (0);
        page (rig).saveSettingsTo (file ("studio.json"));
    }

    const auto sentence = "The settings could not be saved: cannot write " + file ("studio.json").getFullPathName() + ": File too large";
    EXPECT_EQ (rig.status(), sentence);
    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
    EXPECT_EQ (DeviceRig::takeAlertText(), "Settings not saved. " + sentence + ".");
    // The earlier file must be byte for byte unchanged, and the folder listing must show no other
    // file.
    EXPECT_TRUE (testing_support::bytesOfFile (file ("studio.json")) == earlier);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false), juce::Array<juce::File> { file ("studio.json") })
        << "no temporary file is left";
}

TEST_F (SettingsFileWindow, AFileThatDoesNotFitIsRefusedWithAReasonAndNothingIsSent)
{
    DeviceRig rig (q4);
    ASSERT_TRUE (rig.connect());
    // Built from the tables the window read from the device, so that apart from the change below
    // and each case's change the file would match the device.
    auto mine = settingsfile::fromTables (q4, rig.controller().serialNumber(), "1.3", rig.controller().tables().routingTable(),
                                          rig.controller().tables().channelFilter(), rig.controller().tables().messageFilter());
    mine.inputs[0].filteredChannels = 0x00FF;   // a difference, were the file taken
    auto other = mine;
    // Product kind 4 is reported as a Q8PORT Pro in the refusal reason expected below.
    other.productKind = 4;

    const struct
    {
        const char* name;
        juce::String text;
        const char* reason;
    } cases[] = {
        { "another model", settingsfile::toJson (other), "it holds the settings of a Q8PORT Pro, and the interface is a Q4PORT Pro" },
        { "malformed JSON", settingsfile::toJson (mine).dropLastCharacters (3), "it is not valid JSON" },
        { "a newer format", settingsfile::toJson (mine).replace ("\"formatVersion\": 1", "\"formatVersion\": 2"), "newer than the format 1" },
        { "a key twice", settingsfile::toJson (mine).replace ("\"formatVersion\": 1,", "\"formatVersion\": 1,\n  \"formatVersion\": 1,"),
          "it gives \"formatVersion\" twice (line 4)" },
        { "no file", {}, "there is no such file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = file (juce::String (c.name).replace (" ", "-") + ".json");

        // The "no file" case has empty text, so nothing is written and the load finds no such
        // file.
        if (c.text.isNotEmpty())
        {
            ASSERT_TRUE (f.replaceWithText (c.text));
        }

        // Settle before clearing the requests, so the zero count checked below covers only this
        // case's load.
        ASSERT_TRUE (rig.settle());
        rig.device.clearReceivedRequests();
        page (rig).loadSettingsFrom (f);

        EXPECT_TRUE (rig.status().startsWith (f.getFileName() + " was not loaded: ")) << rig.status();
        EXPECT_TRUE (rig.status().contains (c.reason)) << rig.status();
        ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
        const auto alert = DeviceRig::takeAlertText();
        EXPECT_TRUE (alert.contains (c.reason) && alert.contains ("Nothing was written")) << alert;

        ASSERT_TRUE (rig.settle());
        EXPECT_EQ (rig.device.getReceivedRequestCount(), 0);
    }
}

//==============================================================================
TEST_F (SettingsFileWindow, AfterAnUpgradeTheSettingsHeldBeforeAreOfferedBack)
{
    enum class Answer { returnKey, escapeKey, restore };

    // Each answer gets a fresh rig and a fresh upgrade, so one answer's writes cannot leak into
    // the next.
    for (const auto answer : { Answer::returnKey, Answer::escapeKey, Answer::restore })
    {
        SCOPED_TRACE ((int) answer);
        DeviceRig rig (q4);
        // Changed before connecting, so the settings the window reads and keeps before the upgrade
        // differ from a new device's.
        changeSettings (rig.device);
        const auto before = heldBy (rig.device);
        ASSERT_TRUE (rig.connect());

        ASSERT_TRUE (upgradeUntilSuccess (rig));

        // The upgraded device comes back with its settings as new.
        const SimulatedInterface fresh (q4);
        rig.device.setRoutingTable (fresh.getRoutingTable());
        rig.device.setChannelFilters (fresh.getChannelFilters());
        rig.device.setMessageFilters (fresh.getMessageFilters());
        const auto after = heldBy (rig.device);
        rig.device.clearReceivedRequests();

        ASSERT_TRUE (applicationBack (rig));
        ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
        EXPECT_TRUE (alertMessage().startsWith ("Restore settings. ")) << alertMessage();
        // Here the direction is reversed from a load: the device now holds none, and the kept
        // settings add channels 1 and 16.
        EXPECT_TRUE (juce::StringArray::fromLines (alertMessage()).contains ("USB Input 1 filtered channels: none -> 1, 16")) << alertMessage();

        if (answer == Answer::restore)
        {
            ASSERT_TRUE (fw::clickButtonIn ("Restore"));
            ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Settings written"; })) << rig.status();
            EXPECT_TRUE (heldBy (rig.device) == before);
        }
        else
        {
            // Return and Escape both act as Cancel: no write is sent and the device keeps the new
            // device's settings.
            DeviceRig::pressInAlert (answer == Answer::returnKey ? juce::KeyPress::returnKey : juce::KeyPress::escapeKey);
            EXPECT_EQ (DeviceRig::findAlert(), nullptr);
            ASSERT_TRUE (rig.settle());
            EXPECT_TRUE (rig.settingsWrites().isEmpty()) << rig.settingsWrites().joinIntoString (" ");
            EXPECT_TRUE (heldBy (rig.device) == after);
        }
    }
}

TEST_F (SettingsFileWindow, WithSeveralInterfacesTheUpgradedOneIsShownAgainAndOfferedItsSettings)
{
    // A second Q4PORT Pro listed after the rig's: while the upgraded one restarts into its application (slowly, as a
    // real one does), the window's link takes the other, the only one listed then.
    DeviceRig rig (q4);
    SimulatedInterface other (q4);
    // A different serial number, so the window can tell the two interfaces apart when it comes
    // back to the upgraded one.
    other.setSerialNumber ({ 0, 0, 0x99 });
    other.plug (*rig.ports);
    changeSettings (rig.device);
    const auto before = heldBy (rig.device);
    const auto otherHeld = heldBy (other);
    ASSERT_TRUE (rig.connect());

    // Makes the upgraded device take longer to restart, so the window sees the other interface
    // alone for a while.
    rig.device.setRestartDelay (1500);
    ASSERT_TRUE (upgradeUntilSuccess (rig)) << rig.status();
    const SimulatedInterface fresh (q4);
    rig.device.setRoutingTable (fresh.getRoutingTable());
    rig.device.setChannelFilters (fresh.getChannelFilters());
    rig.device.setMessageFilters (fresh.getMessageFilters());

    // The window comes back to the upgraded one, and offers its own settings there, not to the other.
    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
    EXPECT_TRUE (alertMessage().startsWith ("Restore settings. ")) << alertMessage();
    // The window's link must have come back to the upgraded interface, not stayed on the other
    // one.
    EXPECT_EQ (rig.controller().serialNumber(), rig.device.getSerialNumber());
    ASSERT_TRUE (fw::clickButtonIn ("Restore"));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Settings written"; })) << rig.status();
    EXPECT_TRUE (heldBy (rig.device) == before);
    // The restore must not touch the interface that was not upgraded.
    EXPECT_TRUE (heldBy (other) == otherHeld);
    other.unplug();
}

TEST_F (SettingsFileWindow, AnUpgradeFinishedFromTheBootloaderOffersTheSettingsSavedBeforeTheFirstTry)
{
    DeviceRig rig (q4);
    changeSettings (rig.device);
    const auto before = heldBy (rig.device);
    ASSERT_TRUE (rig.connect());

    // The first try fails at the fourth block: the interface waits in its bootloader, its settings gone with its firmware.
    rig.device.failIcspStep (SYSX_CMD_ICSP_DATA, SimulatedInterface::icspBadWordCount, 3);
    auto& p = fw::page (rig);
    fw::click (*p.manualUpdateToggle);
    p.loadFirmwareFile (fw::demoFirmware (q4).getFullPathName());
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));
    rig.controller().search().start (100);
    fw::click (*p.startUpgradeButton);
    ASSERT_TRUE (pumpUntil ([&] { return rig.controller().search().isRunning() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }));
    rig.tick();
    // The failed upgrade is reported with an error code and the device stays in its bootloader.
    ASSERT_TRUE (pumpUntil ([&] { return rig.status().startsWith ("FW upgrade finished errorCode: 3h"); })) << rig.status();
    ASSERT_TRUE (rig.device.isInBootloader());
    const SimulatedInterface fresh (q4);
    // The tables are reset while the device is still in its bootloader, so what the window offers
    // later can only come from what it saved before the first try.
    rig.device.setRoutingTable (fresh.getRoutingTable());
    rig.device.setChannelFilters (fresh.getChannelFilters());
    rig.device.setMessageFilters (fresh.getMessageFilters());

    // Unplugged and plugged in again: it answers as its bootloader, and the window finishes the upgrade from there.
    rig.device.unplug();
    rig.tick();
    rig.device.plug (*rig.ports);
    rig.tick();
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Bootloader connected"; })) << rig.status();
    // The image is loaded again on the new bootloader connection, and the start is clicked only
    // once its length is known.
    p.loadFirmwareFile (fw::demoFirmware (q4).getFullPathName());
    ASSERT_TRUE (pumpUntil ([&] { return rig.controller().imageLength() > 0; }));
    fw::click (*p.startUpgradeButton);
    ASSERT_TRUE (pumpUntil ([&] { return rig.status().startsWith ("FW upgrade finished with SUCCESS"); })) << rig.status();
    ASSERT_TRUE (applicationBack (rig));

    // The settings saved before the first try are offered back, and the restore leaves nothing owed on disk.
    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
    EXPECT_TRUE (alertMessage().startsWith ("Restore settings. ")) << alertMessage();
    ASSERT_TRUE (fw::clickButtonIn ("Restore"));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Settings written"; })) << rig.status();
    EXPECT_TRUE (heldBy (rig.device) == before);
    // After the restore, the settings file kept for this serial number must be gone from disk.
    EXPECT_FALSE (upgraderecord::settingsFile (settingsfile::serialText (rig.device.getSerialNumber())).exists());
}

TEST_F (SettingsFileWindow, AnUpgradeThatKeptTheSettingsAsksNothing)
{
    DeviceRig rig (q4);
    changeSettings (rig.device);
    ASSERT_TRUE (rig.connect());
    // The tables are not reset here, so the device comes back with the settings the window kept
    // and there is nothing to offer.
    ASSERT_TRUE (upgradeUntilSuccess (rig));
    ASSERT_TRUE (applicationBack (rig));
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);
    EXPECT_TRUE (rig.settingsWrites().isEmpty());
}

//==============================================================================
TEST_F (SettingsFileWindow, TheCommandLineReadsTheWindowsFilesAndTheWindowReadsItsBackups)
{
    DeviceRig rig (q4);
    changeSettings (rig.device);
    ASSERT_TRUE (rig.connect());
    // The command line's simulated interface is given this serial number, so files made by one
    // side carry the serial the other side expects.
    const auto serial = settingsfile::serialText (rig.device.getSerialNumber());

    // Saved by the window, shown by the command line's restore against a new interface of that serial number.
    page (rig).saveSettingsTo (file ("window.json"));
    // `--dry-run` against a fresh simulated interface: the command line lists the changes the file
    // would make and writes nothing.
    const auto dryRun = qxport ({ "restore", file ("window.json").getFullPathName(), "--dry-run" }, "q4,serial=" + serial, folder);
    EXPECT_EQ (dryRun.exitStatus, 0) << dryRun.output;
    const auto lines = juce::StringArray::fromLines (dryRun.output);
    // The command line indents each difference by two spaces; the difference texts are the ones
    // the window uses.
    EXPECT_TRUE (lines.contains ("  USB Input 1 filtered channels: none -> 1, 16")) << dryRun.output;
    EXPECT_TRUE (lines.contains ("  MIDI Input 1 filtered messages: none -> Note On")) << dryRun.output;
    EXPECT_TRUE (dryRun.output.contains ("Nothing was written (--dry-run).")) << dryRun.output;

    // Backed up by the command line, loaded and written by the window.
    const auto backup = qxport ({ "backup", file ("cli.json").getFullPathName() }, "q4,serial=" + serial + ",channels=0/0/8000/0", folder);
    ASSERT_EQ (backup.exitStatus, 0) << backup.output;

    page (rig).loadSettingsFrom (file ("cli.json"));
    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; })) << rig.status();
    const auto question = juce::StringArray::fromLines (alertMessage());
    // The window's device has no filter on input 2 and 1, 16 on input 0; the backup has the
    // opposite, so both differences are listed.
    EXPECT_TRUE (question.contains ("MIDI Input 1 filtered channels: none -> 16")) << alertMessage();
    EXPECT_TRUE (question.contains ("USB Input 1 filtered channels: 1, 16 -> none")) << alertMessage();
    ASSERT_TRUE (fw::clickButtonIn ("Write"));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Settings written"; })) << rig.status();
    // After the write the device holds exactly the backup's masks on both changed inputs.
    EXPECT_EQ (rig.device.getChannelFilters()[2], 0x8000);
    EXPECT_EQ (rig.device.getChannelFilters()[0], 0);
}
