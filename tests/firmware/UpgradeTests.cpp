/*
 * Tests the firmware page and the upgrade it starts, against a simulated device held by a
 * DeviceRig. They check that the Load and Start buttons follow the manual-update tick and the
 * loaded image, and how failed loads are reported. They check that a start reports only the first
 * missing choice, and that upgrades from the application or from a connected bootloader leave the
 * expected flash contents. Loading, restarting and programming move forward through queued
 * messages, so each step is followed by pumpUntil or drainMessages. Some tests drive time by hand
 * through TestClock. Alert texts are taken through a static DeviceRig call, so each test takes the
 * alerts it expects.
 */
#include "FirmwareTestSupport.h"
#include "firmware/FileDownloadThread.h"
#include "sim/LocalHttpServer.h"
#include "support/PageWidgets.h"
#include "ui/pages/Filter.h"

using namespace fw;
using testing_support::hex;
using testing_support::pumpUntil;

namespace
{
    // Final status text of a finished upgrade; tests wait for it in the log to know that
    // programming ended.
    const juce::String success ("FW upgrade finished with SUCCESS, please disconnect the device");
    // Prefix of every load failure; the loader's error number and message follow it, and the alert
    // repeats the whole text after "Info. ".
    const juce::String parseError ("Error while parsing firmware file : ");

    // Pairs the enabled state of Load and Start, so one EXPECT_EQ compares both buttons at once.
    struct Buttons
    {
        bool load, start;
        bool operator== (const Buttons& other) const   { return load == other.load && start == other.start; }
    };

    // Lets googletest print a failed comparison as, for example, "load on, start off", which shows
    // which button differs.
    std::ostream& operator<< (std::ostream& os, const Buttons& b)
    {
        return os << "load " << (b.load ? "on" : "off") << ", start " << (b.start ? "on" : "off");
    }

    // Reads the enabled state the buttons have right now; it pumps no messages, so callers pump
    // first when the state changes asynchronously.
    Buttons buttons (DeviceRig& rig)
    {
        return { page (rig).loadFirmwareButton->isEnabled(), page (rig).startUpgradeButton->isEnabled() };
    }

    // Counts the open top-level windows that are alert windows, so a test can tell whether exactly
    // one alert was raised.
    int alertCount()
    {
        int count = 0;

        // The pre-decrement starts at the last index: with 3 windows it visits 2, 1, 0 and stops
        // when i becomes -1.
        for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
            if (dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)) != nullptr)
                ++count;

        return count;
    }

    /** Unticks and ticks "Manual update" again. */
    void retick (DeviceRig& rig)
    {
        // Two clicks leave the toggle ticked again, which makes the page work out both buttons
        // anew from the image it holds now, not from its previous state.
        click (*page (rig).manualUpdateToggle);
        click (*page (rig).manualUpdateToggle);
    }

    /** Whether the log holds a text starting with each prefix, in that order. */
    bool inOrder (const StatusLog& log, const juce::StringArray& prefixes)
    {
        // The search position carries over between prefixes, so each prefix must be matched at or
        // after the text where the previous one matched.
        int from = 0;

        for (auto& prefix : prefixes)
        {
            // The position does not move past a match, so one text that starts with two
            // consecutive prefixes satisfies both. With texts "a1, b, a2", the prefixes "b, a"
            // match at 1 and 2, but "b, c" fails.
            while (from < log.texts.size() && ! log.texts[from].startsWith (prefix))
                ++from;

            // Running off the end means this prefix has no match after the earlier ones. An empty
            // prefix list returns true.
            if (from == log.texts.size())
                return false;
        }

        return true;
    }

    /** The same product's image with other bytes from the second word after the marker on. */
    Bytes otherImage (const Bytes& image)
    {
        // The first 32 bytes stay as they are and every later byte is bit-inverted. For a
        // 1000-byte image, bytes 32 to 999 differ, so flash reads show which image was written.
        auto other = image;

        for (std::size_t i = 32; i < other.size(); ++i)
            other[i] = (std::uint8_t) ~other[i];

        return other;
    }

    /** The device's application flash: the image, then erased to the end. */
    Bytes expectedFlash (const Bytes& image, const SimulatedInterface& device)
    {
        // Pads with 0xFF up to the length read back by readFlash from applicationStart to the
        // flash size. An image longer than that region would be cut to it.
        auto expected = image;
        expected.resize (device.getFlashSize() - applicationStart, 0xFF);
        return expected;
    }
}

//==============================================================================
TEST (FirmwarePage, ButtonsFollowTheTickAndTheImage)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();
    auto& p = page (rig);

    // Both buttons start disabled; ticking enables Load only, because Start also needs an image.
    EXPECT_EQ (buttons (rig), (Buttons { false, false })) << "off at start";
    click (*p.manualUpdateToggle);
    EXPECT_EQ (buttons (rig), (Buttons { true, false })) << "no image yet";

    // The path carries a trailing newline, and the load is still expected to succeed.
    p.loadFirmwareFile (demoFirmware (2).getFullPathName() + "\n");
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));
    EXPECT_EQ (buttons (rig), (Buttons { true, true }));
    // Kept so that the failed loads below can be shown to leave this image in place.
    const auto loaded = c.imageLength();
    EXPECT_GT (loaded, 0u);

    // Unticking disables both buttons even with an image loaded; ticking again brings both back.
    click (*p.manualUpdateToggle);
    EXPECT_EQ (buttons (rig), (Buttons { false, false }));
    click (*p.manualUpdateToggle);
    EXPECT_EQ (buttons (rig), (Buttons { true, true }));

    // A file that is not there: reported, and the image loaded before stays.
    const auto missing = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("gone.hex").getFullPathName();
    p.loadFirmwareFile (missing + "\n");
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == parseError + "Error 0: File not found"; })) << rig.status();
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. " + parseError + "Error 0: File not found");
    // A failed load disables Start even though the earlier image is kept; the retick below shows
    // that the image is still there.
    EXPECT_EQ (buttons (rig), (Buttons { true, false }));
    EXPECT_EQ (c.imageLength(), loaded);
    retick (rig);
    EXPECT_EQ (buttons (rig), (Buttons { true, true }));

    // A file that does not parse drops the image.
    juce::TemporaryFile broken (".hex");
    // Data with no product ID in it is rejected with error 8, and this failure does drop the
    // loaded image.
    broken.getFile().replaceWithText (hexText (0x2800, Bytes (64, 0x33)));
    p.loadFirmwareFile (broken.getFile().getFullPathName());
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == parseError + "Error 8: Product ID Not found in firmware file"; })) << rig.status();
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. " + parseError + "Error 8: Product ID Not found in firmware file");
    EXPECT_EQ (c.imageLength(), 0u);
    retick (rig);
    EXPECT_EQ (buttons (rig), (Buttons { true, false }));

    // A damaged file, one digit changed: reported as the others, naming its line.
    juce::TemporaryFile damaged (".hex");
    // A single changed digit breaks one line's checksum, and the error names the line where the
    // check failed.
    damaged.getFile().replaceWithText (withDigitChanged (demoFirmware (2).loadFileAsString(), 4, 30));
    p.loadFirmwareFile (damaged.getFile().getFullPathName());
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == parseError + "Error 11: Wrong checksum in line 5"; })) << rig.status();
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. " + parseError + "Error 11: Wrong checksum in line 5");
    EXPECT_EQ (c.imageLength(), 0u);
    EXPECT_EQ (buttons (rig), (Buttons { true, false }));

    // A cancelled dialog gives no path: nothing happens.
    rig.main->setStatusText ("x");
    p.loadFirmwareFile ({});
    // Runs every queued message, so any work the empty path posted would already have changed the
    // status.
    ASSERT_TRUE (testing_support::drainMessages());
    EXPECT_EQ (rig.status(), "x");

    // Downloaded text that does not parse: the status line only, and no upgrade.
    rig.device.clearReceivedRequests();
    p.loadDownloadedFirmware ("not a firmware");
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == parseError + "Error 2: Fw Hex line does not start with ':'"; })) << rig.status();
    ASSERT_TRUE (testing_support::drainMessages());
    // A failed download shows only in the status line; unlike a file load, it raises no alert.
    EXPECT_EQ (DeviceRig::takeAlertText(), "");
    EXPECT_EQ (rig.device.getReceivedRequestCount(), 0);
    EXPECT_EQ (buttons (rig), (Buttons { true, false }));
}

TEST (FirmwarePage, CancellingTheFileDialogChangesNothing)
{
    // Only JUCE's own file dialog box can be found and clicked here, so the test runs only where
    // no system dialog would open instead.
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the system's own file dialog cannot be driven from here";

    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& p = page (rig);
    click (*p.manualUpdateToggle);
    p.loadFirmwareFile (demoFirmware (2).getFullPathName());
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));
    const auto loaded = rig.controller().imageLength();

    click (*p.loadFirmwareButton);
    ASSERT_TRUE (pumpUntil ([] { return findWindow<juce::FileChooserDialogBox>() != nullptr; }));
    EXPECT_EQ (findWindow<juce::FileChooserDialogBox>()->getName(), "Choose a firmware file...");
    // Cancelling the dialog must keep the image, the status and both buttons as they were.
    ASSERT_TRUE (clickButtonIn<juce::FileChooserDialogBox> ("Cancel"));
    ASSERT_TRUE (testing_support::drainMessages());

    EXPECT_EQ (rig.status(), "Firmware file successfully loaded");
    EXPECT_EQ (rig.controller().imageLength(), loaded);
    EXPECT_EQ (buttons (rig), (Buttons { true, true }));
}

TEST (FirmwarePage, AFileForAnotherProductAsksFirst)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();
    auto& p = page (rig);
    click (*p.manualUpdateToggle);
    // Text the page shows when the file's product ID differs from the connected product's.
    const juce::String question ("Warning. Product ID in firmware does not match connected product ID, upgrading may result "
                                 "in a bricked product, would you like to upgrade anyway?");

    // Yes: loaded, with a warning.
    p.loadFirmwareFile (demoFirmware (1).getFullPathName());
    ASSERT_TRUE (pumpUntil ([] { return findWindow<juce::AlertWindow>() != nullptr; }));
    EXPECT_EQ (findWindow<juce::AlertWindow>()->getDescription(), question);
    // Start stays disabled while the question is open, and no error status is set before the
    // answer.
    EXPECT_EQ (buttons (rig), (Buttons { true, false })) << "disabled while the question is open";
    EXPECT_EQ (rig.status(), "-") << "no error shown";
    ASSERT_TRUE (clickButtonIn ("Yes: Upgrade anyway"));
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file loaded with warning"; })) << rig.status();
    EXPECT_EQ (buttons (rig), (Buttons { true, true }));
    EXPECT_GT (c.imageLength(), 0u);

    // Cancel: the image is dropped.
    p.loadFirmwareFile (demoFirmware (4).getFullPathName());
    ASSERT_TRUE (pumpUntil ([] { return findWindow<juce::AlertWindow>() != nullptr; }));
    // Cancel drops the image, and the retick confirms that Start has nothing to enable.
    ASSERT_TRUE (clickButtonIn ("Cancel"));
    EXPECT_EQ (c.imageLength(), 0u);
    EXPECT_EQ (buttons (rig), (Buttons { true, false }));
    retick (rig);
    EXPECT_EQ (buttons (rig), (Buttons { true, false }));

    // Return and Escape are Cancel: neither programs the other product's image.
    const auto requests = rig.device.getReceivedRequestCount();

    for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::escapeKey })
    {
        p.loadFirmwareFile (demoFirmware (4).getFullPathName());
        // A key reaches the box once it is shown and waits for its answer, as a user's would.
        ASSERT_TRUE (pumpUntil ([] { auto* box = findWindow<juce::AlertWindow>(); return box != nullptr && box->isCurrentlyModal(); }));
        // Calling through the Component base reaches the alert's own keyPressed by virtual
        // dispatch.
        static_cast<juce::Component*> (findWindow<juce::AlertWindow>())->keyPressed (juce::KeyPress (key));
        // The key clicks a button, whose click and the box's end are messages of their own.
        EXPECT_TRUE (pumpUntil ([] { return findWindow<juce::AlertWindow>() == nullptr; }));
        EXPECT_EQ (c.imageLength(), 0u);
        EXPECT_EQ (buttons (rig), (Buttons { true, false }));
    }

    // Lets any work started by the keys finish before requests are counted.
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.device.getReceivedRequestCount(), requests);
}

//==============================================================================
TEST (StartUpgrade, ChecksInOrderAndReportsOnlyTheFirstFailure)
{
    // Each case fixes one more check than the one before it, so the expected reason shows the
    // order of the checks. In "nothing" every choice is missing, yet only the product is reported.
    struct Case { const char* name; int productKind, input, output; std::uint32_t imageLength; juce::String reason; };
    // An input of 255 stands for no selection here, as the case names show. Input 5 is out of
    // range because each list holds one port.
    const Case cases[] = {
        { "nothing",             products::noKind, 255, 255, 0,  "Please select a product" },
        { "no product",          products::noKind, 0,   0,   16, "Please select a product" },
        { "no input",            2,                255, 255, 0,  "Please select MIDI input" },
        { "input not listed",    2,                5,   0,   16, "Please select MIDI input" },
        { "no output",           2,                0,   255, 0,  "Please select MIDI output" },
        { "no image",            2,                0,   0,   0,  "Please select a firmware" },
    };

    // Nothing plugged in: the lists hold one unrelated port each.
    DeviceRig rig (2, false);
    auto& c = rig.controller();
    c.setProduct (2);
    // A zeroed buffer of full image capacity; each case loads 0 or 16 bytes of it as its image.
    const auto blank = std::make_unique<std::array<std::uint8_t, products::imageCapacity>>();

    for (const auto& k : cases)
    {
        c.setProduct (k.productKind);
        // Loading a zero-length image still succeeds, which is how the "no image" case is set up.
        ASSERT_TRUE (c.loadImage (*blank, k.imageLength));
        rig.controller().search().inputDeviceIndex = k.input;
        rig.controller().search().outputDeviceIndex = k.output;

        rig.controller().startUpgrade();
        EXPECT_EQ (rig.status(), "Error: " + k.reason) << k.name;
        // Exactly one alert, which shows that only the first failing check is reported.
        EXPECT_EQ (alertCount(), 1) << k.name;
        EXPECT_EQ (DeviceRig::takeAlertText(), "Error. " + k.reason) << k.name;
        // A failed start opens no port.
        EXPECT_FALSE (c.hasOutput()) << k.name << ": no port opened";
        // Waits until the alert is gone, so the next case's count starts from zero.
        ASSERT_TRUE (pumpUntil ([] { return alertCount() == 0; }));
    }
}

//==============================================================================
TEST (Upgrade, FromTheApplicationWithTheFirmwareShippedForEachProduct)
{
    // Runs the full upgrade once for each product kind, with that product's own demo firmware.
    for (int kind = 1; kind <= 4; ++kind)
    {
        SCOPED_TRACE ("product " + std::to_string (kind));
        DeviceRig rig (kind);
        ASSERT_TRUE (rig.connect());
        auto& c = rig.controller();
        auto& p = page (rig);
        StatusLog log (*rig.main);

        click (*p.manualUpdateToggle);
        p.loadFirmwareFile (demoFirmware (kind).getFullPathName());
        ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));
        // A copy of the loaded image, compared later with what the device's flash holds.
        const auto image = imageOf (c, c.imageLength());

        // The search runs as in the tool; it must not take the restart for an unplug.
        rig.device.clearReceivedRequests();
        rig.controller().search().start (100);
        click (*p.startUpgradeButton);
        // Start closes the application's ports before the device restarts into its bootloader.
        EXPECT_TRUE (! c.hasInput() && ! c.hasOutput()) << "the application's ports are closed for its restart";

        // The search resumes a second after the restart request; its next tick need not be waited for.
        // The output is added after the input: once it is there, both are listed.
        ASSERT_TRUE (pumpUntil ([&] { return rig.controller().search().isRunning() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }));
        // A tick stands in for the search's next timed look, so the new ports are found without
        // waiting.
        rig.tick();

        ASSERT_TRUE (pumpUntil ([&] { return log.contains (success); })) << log.texts.joinIntoString (" | ");
        // Ordered check of the main steps; the first programming step is at address 2800, 0 %
        // done.
        EXPECT_TRUE (inOrder (log, { "Restarting in Bootloader mode...", "Vexlo QxPORT Bootloader found", "Bootloader connected",
                                     "Starting Fw upgrade", "Confirming Fw upgrade", "Programming Flash at address 2800 (0 %)",
                                     "Finishing upgrade", success }))
            << log.texts.joinIntoString (" | ");

        // Exactly the restart request, then nothing until the bootloader was found.
        const auto requests = rig.device.getReceivedRequests();
        // The product's code in uppercase hex, placed into the two expected requests.
        const auto code = juce::String::toHexString ((int) products::codeOf (kind)).toUpperCase();
        ASSERT_GE (requests.size(), 2u);
        EXPECT_EQ (hex (requests[0]), "F0 00 20 63 0F " + code + " 00 01 01 F7");
        EXPECT_EQ (hex (requests[1]), "F0 00 20 63 0F " + code + " 01 00 01 F7") << "the bootloader's information";

        // Compares the whole application region, so bytes past the image must read back erased.
        EXPECT_TRUE (rig.device.readFlash (applicationStart, rig.device.getFlashSize()) == expectedFlash (image, rig.device));

        // The device comes back running what it was given.
        ASSERT_TRUE (pumpUntil ([&] { return ! rig.device.isInBootloader() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }));
        // Ticks let the search find the application again after the bootloader leaves.
        rig.tick();
        rig.tick();
        // The demo firmware's version is shown after reconnection, and the status returns to "-".
        EXPECT_TRUE (pumpUntil ([&] { return rig.info().contains ("Firmware: V1.4") && rig.status() == "-"; }))
            << rig.info() << " / " << rig.status();
        EXPECT_FALSE (rig.device.isInBootloader());
    }
}

TEST (Upgrade, AnEditNotYetWrittenIsNotSentToTheBootloader)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();
    auto& p = page (rig);
    auto& filter = *rig.main->getFilter();
    StatusLog log (*rig.main);
    click (*p.manualUpdateToggle);
    p.loadFirmwareFile (demoFirmware (2).getFullPathName());
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));

    // An edit whose write waits for the page's edit timer, which the test runs itself.
    page_widgets::choose (page_widgets::selector (filter), 2);
    ASSERT_TRUE (page_widgets::click (page_widgets::get<juce::TextButton> (filter, "5")));
    filter.stopTimer();
    ASSERT_EQ (c.firstPendingBlock(), SettingsBlock::ChannelFilter);

    rig.device.clearReceivedRequests();
    rig.controller().search().start (100);
    click (*p.startUpgradeButton);
    // Starting the upgrade clears the pending settings block before the restart.
    EXPECT_EQ (c.firstPendingBlock(), 255) << "the application's settings stay behind";

    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Bootloader connected"); }));
    // The filter's timer fires only once the bootloader is connected; the checks below show that
    // this late write sends no settings request.
    filter.timerCallback();
    ASSERT_TRUE (pumpUntil ([&] { return log.contains (success); })) << log.texts.joinIntoString (" | ");
    EXPECT_EQ (rig.settingsRequests().joinIntoString (", "), "");
    // The edit is not kept: channel 2 reads 0 and Reset stays disabled.
    EXPECT_EQ (c.tables().channels (2), 0);
    EXPECT_FALSE (page_widgets::get<juce::TextButton> (filter, "Reset").isEnabled());
    rig.controller().search().stop();
}

TEST (Upgrade, WithTheBootloaderAlreadyConnected)
{
    DeviceRig rig (3);
    ASSERT_TRUE (connectBootloader (rig));
    // Connecting a bootloader switches the main window to the firmware tab.
    EXPECT_EQ (rig.main->getTabs().getCurrentTabIndex(), (int) MainComponent::FirmwareTab);

    auto& c = rig.controller();
    auto& p = page (rig);
    StatusLog log (*rig.main);
    click (*p.manualUpdateToggle);
    p.loadFirmwareFile (demoFirmware (3).getFullPathName());
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));
    const auto image = imageOf (c, c.imageLength());

    rig.device.clearReceivedRequests();
    click (*p.startUpgradeButton);
    ASSERT_TRUE (pumpUntil ([&] { return log.contains (success); })) << log.texts.joinIntoString (" | ");

    // With the bootloader already there, no restart request is sent and programming starts with
    // START.
    EXPECT_FALSE (log.contains ("Restarting in Bootloader mode..."));
    EXPECT_EQ (icspRequests (rig.device)[0], "START");
    // Every request the device received was a programming request.
    EXPECT_EQ (rig.device.getReceivedRequests().size(), (size_t) icspRequests (rig.device).size()) << "only programming requests";
    EXPECT_TRUE (rig.device.readFlash (applicationStart, rig.device.getFlashSize()) == expectedFlash (image, rig.device));
}

TEST (Upgrade, NothingReplacesTheImageOrStartsAgainWhileItRuns)
{
    constexpr std::uint8_t q4Code = 0x15;
    // 1000 bytes from 2800 end inside the fourth 100h-byte block, so four ADDRESS steps from 2800
    // to 2b00 are expected. The 2900 moment, 25 %, is the second of those four.
    const auto first = image (1000, q4Code);
    const auto other = otherImage (first);

    juce::TemporaryFile firstFile (".hex"), otherFile (".hex");
    ASSERT_TRUE (firstFile.getFile().replaceWithText (hexText (applicationStart, first)));
    ASSERT_TRUE (otherFile.getFile().replaceWithText (hexText (applicationStart, other)));

    // Each moment is caught as its status text is shown, so the action lands inside it on any machine.
    struct Moment { const char* name; bool fromApplication; juce::String status; };
    const Moment moments[] = {
        { "during the restart wait",     true,  "Restarting in Bootloader mode..." },
        { "while START waits its delay", false, "Starting Fw upgrade (SYSX_CMD_ICSP_START)" },
        { "mid-programming",             false, "Programming Flash at address 2900 (25 %)" },
    };

    struct Action { const char* name; bool byTheUser; std::function<void (DeviceRig&)> act; };
    const Action actions[] = {
        // A click that reaches the page although its button is disabled.
        { "a second Start", true, [] (DeviceRig& rig) { page (rig).buttonClicked (page (rig).startUpgradeButton.get()); } },
        { "another file loaded", true, [&] (DeviceRig& rig) { page (rig).loadFirmwareFile (otherFile.getFile().getFullPathName() + "\n"); } },
        { "downloaded firmware arriving", true, [&] (DeviceRig& rig) { page (rig).loadDownloadedFirmware (hexText (applicationStart, other)); } },
        // Straight to the link, past the page: refused, and an unload ignored.
        { "an image handed to the link", false, [&] (DeviceRig& rig)
          {
              auto& c = rig.controller();
              const auto handed = std::make_unique<std::array<std::uint8_t, products::imageCapacity>>();
              std::copy (other.begin(), other.end(), handed->begin());
              // While the upgrade runs, the link refuses a new image, and unloadImage leaves the
              // current one in place.
              EXPECT_FALSE (c.loadImage (*handed, 4));
              c.unloadImage();
          } },
    };

    // Every action is tried at every moment, each time with a fresh rig and a fresh load of the
    // first file.
    for (const auto& m : moments)
    {
        for (const auto& a : actions)
        {
            SCOPED_TRACE (std::string (a.name) + " " + m.name);
            DeviceRig rig (2);
            ASSERT_TRUE (m.fromApplication ? rig.connect() : connectBootloader (rig));
            auto& c = rig.controller();
            auto& p = page (rig);
            click (*p.manualUpdateToggle);
            p.loadFirmwareFile (firstFile.getFile().getFullPathName());
            ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));
            rig.device.clearReceivedRequests();

            StatusLog log (*rig.main);
            bool acted = false;
            Buttons during { true, true };

            // This hook replaces the one the log set up, so it adds each text to the log itself.
            // It then acts once, inside the status call, when the moment's text appears.
            rig.main->onStatusText = [&] (const juce::String& text)
            {
                log.texts.add (text);

                // The flag makes the action run once even if the same status is shown again.
                if (text == m.status && ! acted)
                {
                    acted = true;
                    // Button state is captured just before the action, while the upgrade is at
                    // this moment.
                    during = buttons (rig);
                    a.act (rig);
                }
            };

            click (*p.startUpgradeButton);

            // Only the restart path needs the search to find the bootloader; a rig that starts in
            // the bootloader goes straight on.
            if (m.fromApplication)
            {
                ASSERT_TRUE (pumpUntil ([&] { return rig.controller().search().isRunning() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }));
                rig.tick();
            }

            // Also stops on any errorCode status, so a failed run ends here instead of waiting for
            // pumpUntil to give up.
            ASSERT_TRUE (pumpUntil ([&] { return log.contains (success) || rig.status().contains ("errorCode"); }))
                << log.texts.joinIntoString (" | ");
            ASSERT_TRUE (acted);

            EXPECT_EQ (during, (Buttons { false, false })) << "Load and Start are disabled while the upgrade runs";
            EXPECT_EQ (rig.status(), success);
            // Exactly one full programming sequence of the first image: no action added, repeated
            // or replaced a step.
            EXPECT_EQ (icspRequests (rig.device).joinIntoString (", "),
                       juce::String ("START, CONFIRM, ADDRESS 2800, DATA 64, ADDRESS 2900, DATA 64, ADDRESS 2a00, DATA 64, ADDRESS 2b00, DATA 64, FINISH"));
            EXPECT_TRUE (rig.device.readFlash (applicationStart, rig.device.getFlashSize()) == expectedFlash (first, rig.device))
                << "the device holds the image the upgrade started with";

            // Nothing else was shown: no load, no second start, no error.
            EXPECT_EQ (log.startingWith ("Restarting in Bootloader mode").size(), m.fromApplication ? 1 : 0);
            EXPECT_EQ (log.startingWith ("Starting Fw upgrade").size(), 1);
            EXPECT_EQ (log.startingWith ("Firmware file").size(), 0);
            EXPECT_EQ (log.startingWith ("Error").size(), 0);
            EXPECT_EQ (DeviceRig::takeAlertText(), "");

            // The kept image is checked only for the user's actions.
            if (a.byTheUser)
            {
                EXPECT_EQ (c.imageLength(), (std::uint32_t) first.size()) << "the image loaded stays";
                EXPECT_TRUE (imageOf (c, first.size()) == first);
            }

            // Once the result is shown, Load is usable again and Start follows whether an image is
            // still loaded.
            EXPECT_EQ (buttons (rig), (Buttons { true, c.imageLength() != 0 })) << "usable again once the result is shown";
            rig.controller().search().stop();
        }
    }
}

TEST (Upgrade, ARestartThatDoesNotTakeEndsTheUpgrade)
{
    // The restart request is lost. Either the application answers the next look, or nothing
    // answers and the look times out.
    struct Case { const char* name; bool applicationAnswers; juce::String status; };
    const Case cases[] = {
        { "the application answers again", true,  "-" },
        { "nothing answers",                false, "Error while reading/writing settings errorCode: 76h" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        DeviceRig rig (2);
        ASSERT_TRUE (rig.connect());
        TestClock clock (rig.controller());
        auto& p = page (rig);
        click (*p.manualUpdateToggle);
        p.loadFirmwareFile (demoFirmware (2).getFullPathName());
        ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; }));

        // The restart request is lost: the application's ports stay where they were.
        rig.device.setSilent (true);
        click (*p.startUpgradeButton);
        EXPECT_EQ (buttons (rig), (Buttons { false, false }));
        // Lets the device take the lost request before it starts answering again, or stays silent.
        ASSERT_TRUE (rig.syncWithDevice());
        rig.device.setSilent (! k.applicationAnswers);

        // The search looks at once when the restart's wait has passed.
        clock.now += 1000;
        ASSERT_TRUE (pumpUntil ([&] { return rig.controller().search().isRunning(); }));

        if (! k.applicationAnswers)
        {
            ASSERT_TRUE (rig.syncWithDevice());
            // Advancing by the reply timeout and checking deadlines raises the timeout without
            // waiting real time.
            clock.now += MidiController::replyTimeoutMs;
            rig.controller().checkDeadlines();
        }

        ASSERT_TRUE (pumpUntil ([&] { return rig.status() == k.status; })) << rig.status();
        ASSERT_TRUE (testing_support::drainMessages());
        // A timeout shows an alert; an answering application shows none.
        EXPECT_EQ (DeviceRig::takeAlertText(), k.applicationAnswers ? "" : "Info. Sysex Timeout\nNo answer received from the connected device");
        EXPECT_FALSE (rig.controller().isUpgrading());
        // Either way the upgrade is over with the image kept, so Start is enabled for another try.
        EXPECT_EQ (buttons (rig), (Buttons { true, true })) << "a new start may be tried";
        EXPECT_TRUE (icspRequests (rig.device).isEmpty());
        rig.controller().search().stop();
    }
}

TEST (Upgrade, TheBootloaderIsLookedForAtOnceAndOftenAfterTheRestartWait)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    TestClock clock (rig.controller());
    auto& c = rig.controller();
    auto& p = page (rig);
    ASSERT_TRUE (loadByHand (rig));

    // The bootloader takes its time to appear: the search keeps looking at a short interval meanwhile.
    rig.device.setRestartDelay (60000);
    click (*p.startUpgradeButton);
    // Waits until the device is unplugged or its protocol output is gone, so the search has
    // something to look for.
    ASSERT_TRUE (pumpUntil ([&] { return ! rig.device.isPlugged() || rig.device.getProtocolOutputIdentifier().isEmpty(); }));
    clock.now += 1000;
    ASSERT_TRUE (pumpUntil ([&] { return c.search().isRunning(); }));
    // While a bootloader is awaited, the search looks at the short bootloader interval.
    EXPECT_EQ (c.search().lookIntervalMs(), DeviceSearch::bootloaderLookMs);
    EXPECT_TRUE (c.isAwaitingBootloader());

    // With the upgrade over, the search looks once a second again.
    ASSERT_TRUE (c.cancelUpgrade());
    rig.tick();
    EXPECT_EQ (c.search().lookIntervalMs(), 1000);
}

TEST (Upgrade, AFirmwareDownloadEndingWhileStartWaitsIsNotTaken)
{
    constexpr std::uint8_t q4Code = 0x15;
    const auto first = image (1000, q4Code);
    LocalHttpServer server;
    // The server offers the inverted image, so flash contents show which image was written.
    server.serve ("/fw/q4.hex", hexText (applicationStart, otherImage (first)));

    DeviceRig rig (2);
    ASSERT_TRUE (connectBootloader (rig));
    TestClock clock (rig.controller());
    StatusLog log (*rig.main);
    auto& c = rig.controller();

    // The clock stands still, so START waits until the download has come and gone.
    page (rig).loadDownloadedFirmware (hexText (applicationStart, first));
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Starting Fw upgrade (SYSX_CMD_ICSP_START)"); }));
    rig.main->startDownload (2, server.urlOf ("/fw/q4.hex"), DownloadMode::FirmwareFile);
    // Waits until the download thread has ended or was never kept, so its result has been handed
    // over.
    ASSERT_TRUE (pumpUntil ([&]
    {
        auto* thread = rig.main->getDownloadThread();
        return thread == nullptr || ! thread->isThreadRunning();
    }));
    ASSERT_TRUE (testing_support::drainMessages());
    // Shows the download really reached the server, so an unchanged log means its result was
    // ignored.
    ASSERT_TRUE (server.getRequests().contains ("GET /fw/q4.hex"));

    // The log holds only the first load and START: the finished download showed nothing and did
    // not replace the image.
    EXPECT_EQ (log.texts.joinIntoString (" | "), "Firmware file successfully loaded | Starting Fw upgrade (SYSX_CMD_ICSP_START)");
    EXPECT_TRUE (imageOf (c, c.imageLength()) == first);

    // Moving the clock lets START's wait pass and the confirm step run; a further 100 lets the
    // upgrade go on to its end.
    clock.now += 500;
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Confirming Fw upgrade (SYSX_CMD_ICSP_CONFIRM)"); }));
    clock.now += 100;
    ASSERT_TRUE (pumpUntil ([&] { return log.contains (success) || rig.status().contains ("errorCode"); })) << log.texts.joinIntoString (" | ");
    EXPECT_EQ (rig.status(), success);
    // The device holds the first image, not the downloaded one.
    EXPECT_TRUE (rig.device.readFlash (applicationStart, rig.device.getFlashSize()) == expectedFlash (first, rig.device));
}
