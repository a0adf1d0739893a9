/*
 * Drives the update check end to end. UpdateRig plugs a simulated interface running a chosen
 * firmware version into a DeviceRig, serves a one-release catalogue on loopback, and points the
 * main component at it. connectAndWaitForQuestion connects, waits until the catalogue answer is
 * handled, and returns whatever alert that raised. The tests then check the question's text and
 * buttons, answer it with keys or clicks, and follow the outcome: nothing on No, the Firmware tab
 * and a flash write on yes, and no question for a link that is gone. Two more tests build a
 * bootloader by hand from MIDI ports and an info reply, one while another process holds the
 * interface's lock.
 */
#include "firmware/FileDownloadThread.h"
#include "firmware/FirmwareTestSupport.h"
#include "support/DeviceRig.h"
#include "firmware/FileDownloadThread.h"
#include "sim/LocalHttpServer.h"
#include "support/LockHolderProcess.h"
#include "device/SettingsFile.h"

#include <gtest/gtest.h>

using testing_support::pumpUntil;
using testing_support::drainMessages;

namespace
{
    // Builds a catalogue with a single "q4portpro" release; the version goes in as a string, so
    // texts that are not numbers reach the parser unchanged. The raw DynamicObjects become owned
    // by the reference-counted var they are wrapped in.
    juce::String catalogueOffering (const juce::String& version, const juce::String& url)
    {
        auto* release = new juce::DynamicObject();
        release->setProperty ("product", "q4portpro");
        release->setProperty ("version", version);
        release->setProperty ("url", url);
        release->setProperty ("date", "2026-11-30");
        auto* root = new juce::DynamicObject();
        root->setProperty ("versions", juce::Array<juce::var> { juce::var (release) });
        return juce::JSON::toString (juce::var (root));
    }

    /** Presses a key in an alert box as a user would. */
    void press (juce::AlertWindow& alert, int keyCode)
    {
        // The call goes through Component's virtual keyPressed, so the alert's own key handling
        // runs without a real key event.
        static_cast<juce::Component&> (alert).keyPressed (juce::KeyPress (keyCode));
    }

    /** The answers an alert box offers, in their order. */
    juce::StringArray buttonsOf (juce::AlertWindow& alert)
    {
        // Collected in child order; the tests expect "No" first, then the acting answer.
        juce::StringArray texts;

        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child))
                texts.add (button->getButtonText());

        return texts;
    }

    /** A Q4PORT Pro (with firmware 1.2 unless told) and a catalogue on loopback that offers the given version. */
    struct UpdateRig
    {
        // The firmware version is set before the device is plugged, so the rig sees it from the
        // first contact. The catalogue URL is set before any connect, so every check fetches from
        // loopback.
        explicit UpdateRig (const juce::String& offeredVersion, SimulatedInterface::Version running = { 1, 2 }) : rig (2, false)
        {
            rig.device.setFirmwareVersion (running);
            rig.device.plug (*rig.ports);
            serveCatalogue (offeredVersion);
            rig.main->catalogueUrl = server.urlOf ("/qx/qx_port_firmware_v3.json");
        }

        void serveCatalogue (const juce::String& version)
        {
            server.serve ("/qx/qx_port_firmware_v3.json", catalogueOffering (version, server.urlOf ("/fw/q4.hex")));
        }

        /** Waits for the catalogue to be fetched and its answer handled: then the question is open, or none will be. */
        juce::AlertWindow* connectAndWaitForQuestion()
        {
            // Counted before connecting, so after a replug the wait is for a new fetch and not one
            // already made.
            const auto before = catalogueRequests();
            EXPECT_TRUE (rig.connect());
            EXPECT_TRUE (pumpUntil ([&] { return catalogueRequests() > before; }));

            // A download posts its result before it is told to stop or ends; the question opens as that is handled.
            EXPECT_TRUE (pumpUntil ([&]
            {
                auto* thread = rig.main->getDownloadThread();
                // A missing thread also ends the wait, so a rig that never started a download does
                // not hang here.
                return thread == nullptr || thread->threadShouldExit() || ! thread->isThreadRunning();
            }));
            EXPECT_TRUE (drainMessages());
            return DeviceRig::findAlert();
        }

        int catalogueRequests() const
        {
            const auto requests = server.getRequests();
            // Counts exact request lines, so only catalogue fetches count and firmware fetches do
            // not.
            return (int) std::count (requests.begin(), requests.end(), juce::String ("GET /qx/qx_port_firmware_v3.json"));
        }

        LocalHttpServer server;
        DeviceRig rig;
    };

    // The running V1.2 and offered 1.3 or 1.1 match UpdateRig's default and the offers used below.
    const char* const newFirmwareText =
        "New firmware available. A new firmware is available (Version 1.3) for the connected product, "
        "would you like to upgrade your product (current firmware is V1.2) ?";

    const char* const olderFirmwareText =
        "An older firmware is offered. The firmware catalogue offers V1.1 for the connected product. "
        "V1.1 is older than the V1.2 your interface runs; install it only if you want to go back.";
}

// Equal versions, including "2" against 2.0, raise no alert. A higher offer asks to upgrade with
// "Yes, upgrade", and a lower one warns with "Yes, go back". With no alert, both expectations
// compare empty strings.
TEST (UpdateCheck, AsksOnlyWhenTheVersionsDifferAndNeverCallsAnOlderReleaseNew)
{
    struct Case { SimulatedInterface::Version running; const char* offered; const char* question; const char* acting; };

    const Case cases[] = {
        { { 1, 2 }, "1.2", "", "" },
        { { 1, 2 }, "1.3", newFirmwareText, "Yes, upgrade" },
        { { 1, 2 }, "1.1", olderFirmwareText, "Yes, go back" },
        // Each number counts whole: 1.10 comes after 1.9, and is not 1.1.
        { { 1, 9 }, "1.10", "New firmware available. A new firmware is available (Version 1.10) for the connected product, "
                            "would you like to upgrade your product (current firmware is V1.9) ?", "Yes, upgrade" },
        { { 1, 10 }, "1.9", "An older firmware is offered. The firmware catalogue offers V1.9 for the connected product. "
                            "V1.9 is older than the V1.10 your interface runs; install it only if you want to go back.", "Yes, go back" },
        { { 1, 10 }, "1.1", "An older firmware is offered. The firmware catalogue offers V1.1 for the connected product. "
                            "V1.1 is older than the V1.10 your interface runs; install it only if you want to go back.", "Yes, go back" },
        { { 2, 0 }, "2", "", "" },
        { { 1, 2 }, "1.3 %s%n%x", "", "" },     // no plain number: a bad release, never put before the user
    };

    for (const auto& c : cases)
    {
        // Labels each failure with the running and offered version.
        SCOPED_TRACE (juce::String (c.running.majorNumber) + "." + juce::String (c.running.minorNumber) + " offered " + c.offered);
        UpdateRig update (c.offered, c.running);
        auto* alert = update.connectAndWaitForQuestion();
        EXPECT_EQ (alert != nullptr ? alert->getDescription() : juce::String(), c.question);
        EXPECT_EQ (alert != nullptr ? buttonsOf (*alert).joinIntoString ("|") : juce::String(),
                   alert != nullptr ? "No|" + juce::String (c.acting) : juce::String());
    }
}

// Return and Escape both act as No for either offer. The alert closes, the Routing tab stays, the
// status shows "-", the download thread stays in Catalogue mode, the firmware is never fetched,
// and the device receives nothing. After a replug the same question is asked again, so a No is not
// kept across connections.
TEST (UpdateCheck, ReturnAndEscapeAnswerNoAndAReplugAsksAgain)
{
    struct Offer { const char* version; const char* question; };

    for (const auto offer : { Offer { "1.3", newFirmwareText }, Offer { "1.1", olderFirmwareText } })
    for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::escapeKey })
    {
        SCOPED_TRACE (juce::String (key == juce::KeyPress::returnKey ? "Return to " : "Escape to ") + offer.version);
        UpdateRig update (offer.version);
        auto* alert = update.connectAndWaitForQuestion();
        ASSERT_NE (alert, nullptr);
        // Taken before the key press, so anything the answer sends to the device shows up as a
        // difference.
        const auto requestsBefore = update.rig.device.getReceivedRequestCount();

        press (*alert, key);
        ASSERT_TRUE (drainMessages());      // the answer is handled as a message
        EXPECT_EQ (DeviceRig::findAlert(), nullptr);
        EXPECT_EQ (update.rig.main->getTabs().getCurrentTabIndex(), MainComponent::RoutingTab);
        EXPECT_EQ (update.rig.status(), "-");
        ASSERT_NE (update.rig.main->getDownloadThread(), nullptr);
        EXPECT_EQ (update.rig.main->getDownloadThread()->mode, DownloadMode::Catalogue) << "no firmware download was started";
        EXPECT_FALSE (update.server.getRequests().contains ("GET /fw/q4.hex"));
        ASSERT_TRUE (update.rig.settle());
        EXPECT_EQ (update.rig.device.getReceivedRequestCount(), requestsBefore) << "nothing was sent to the interface";

        // Unplug, a tick so the rig notices, then plug back in to make a fresh connection.
        update.rig.device.unplug();
        update.rig.tick();
        update.rig.device.plug (*update.rig.ports);
        alert = update.connectAndWaitForQuestion();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getDescription(), offer.question);
    }
}

// The 'y' key picks the answer starting with Y even when it reads "Yes, go back"; the firmware
// fetch and the Firmware tab follow.
TEST (UpdateCheck, GoingBackIsChosenByTheAnswersFirstLetter)
{
    UpdateRig update ("1.1");
    auto* alert = update.connectAndWaitForQuestion();
    ASSERT_NE (alert, nullptr);

    press (*alert, 'y');
    EXPECT_TRUE (pumpUntil ([&] { return update.server.getRequests().contains ("GET /fw/q4.hex"); }));
    EXPECT_EQ (update.rig.main->getTabs().getCurrentTabIndex(), MainComponent::FirmwareTab);
}

// A yes carries through the whole upgrade: firmware download, restart into the bootloader,
// programming, and the success message.
TEST (UpdateCheck, YesProgramsTheOfferedFirmware)
{
    UpdateRig update ("1.4");
    const auto hexFile = fw::demoFirmware (2);
    update.server.serve ("/fw/q4.hex", hexFile.loadFileAsString());
    auto& rig = update.rig;
    auto* alert = update.connectAndWaitForQuestion();
    ASSERT_NE (alert, nullptr);

    fw::StatusLog log (*rig.main);
    rig.controller().search().start (100);     // the search runs as in the tool, through the restart into the bootloader
    press (*alert, 'y');                        // the answer's own key

    // On time-out, the whole log is printed so the step it stopped at is visible.
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("FW upgrade finished with SUCCESS, please disconnect the device"); }))
        << log.texts.joinIntoString (" | ");
    EXPECT_EQ (rig.main->getTabs().getCurrentTabIndex(), MainComponent::FirmwareTab);
    EXPECT_TRUE (update.server.getRequests().contains ("GET /fw/q4.hex"));
    // The log opens with the download message, then "-".
    EXPECT_EQ (log.texts[0], "Downloading firmware file...");
    EXPECT_EQ (log.texts[1], "-");

    // The device holds exactly the file's image.
    auto& c = rig.controller();
    const auto length = c.imageLength();
    ASSERT_GT (length, 0u);
    // Compares the flash from fw::applicationStart, over the length the controller parsed, with
    // the image taken from the file.
    EXPECT_TRUE (rig.device.readFlash (fw::applicationStart, length) == fw::imageOf (c, length));
}

// Answering yes after the device has gone still runs the parse. It ends with the product ID
// mismatch error, and nothing is programmed (image length 0).
TEST (UpdateCheck, YesAfterTheDeviceHasGoneEndsWithTheProductMismatch)
{
    UpdateRig update ("1.4");
    update.server.serve ("/fw/q4.hex", fw::demoFirmware (2).loadFileAsString());
    auto& rig = update.rig;
    auto* alert = update.connectAndWaitForQuestion();
    ASSERT_NE (alert, nullptr);

    // The question stays open while the device goes away; nothing checks the connection when it is answered.
    rig.device.unplug();
    rig.tick();
    // Confirmed before answering, so the answer comes strictly after the link has gone while the
    // question is still open.
    ASSERT_EQ (rig.controller().search().connectionState, 0);
    ASSERT_EQ (DeviceRig::findAlert(), alert);

    ASSERT_TRUE (fw::clickButtonIn ("Yes, upgrade"));
    EXPECT_TRUE (pumpUntil ([&] { return rig.status().contains ("Error 9"); })) << rig.status();
    EXPECT_EQ (rig.status(), "Error while parsing firmware file : Error 9: Product ID in firmware does not match connected product ID");
    EXPECT_EQ (rig.controller().imageLength(), 0u);
}

// A catalogue answer that arrives after its link has gone must raise no question, whether the
// device stays away or returns as a new link that has not yet reported its information.
TEST (UpdateCheck, AnAnswerForALinkThatIsGoneAsksNothing)
{
    struct Case { const char* name; bool pluggedBack; };

    // Plugged back: a new link, whose own information has not come yet (the device is slow to start).
    const Case cases[] = { { "unplugged", false }, { "unplugged and plugged back", true } };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        UpdateRig update ("1.3");
        auto& rig = update.rig;
        // Holds back the catalogue reply, so it can only arrive after the link has changed.
        update.server.holdAnswers();
        ASSERT_TRUE (rig.connect());
        ASSERT_TRUE (pumpUntil ([&] { return update.catalogueRequests() == 1; }));

        rig.device.unplug();
        rig.tick();
        ASSERT_EQ (rig.controller().search().connectionState, 0);

        if (k.pluggedBack)
        {
            // A silent device gives the new link no information of its own before the held answer
            // arrives.
            rig.device.setSilent (true);
            rig.device.plug (*rig.ports);
            // Each pump ticks the rig so its search moves forward.
            ASSERT_TRUE (pumpUntil ([&] { rig.tick(); return rig.controller().search().connectionState == 2; }));
        }

        update.server.releaseAnswers();
        ASSERT_TRUE (pumpUntil ([&] { return ! rig.main->getDownloadThread()->isThreadRunning(); }));

        // The answer was posted before the thread ended; a message posted now comes after it.
        bool fenced = false;
        juce::MessageManager::callAsync ([&fenced] { fenced = true; });
        ASSERT_TRUE (pumpUntil ([&] { return fenced; }));
        // No alert gives an empty description, so the expectation is that no question opened.
        EXPECT_EQ (DeviceRig::findAlert() != nullptr ? DeviceRig::findAlert()->getDescription() : juce::String(), juce::String());
    }
}

// A device seen only through "QxPORT Upg" ports, answering the info request with this reply, is
// asked whether to upgrade in bootloader mode.
TEST (UpdateCheck, ABootloaderWithoutAnImageIsOfferedTheFirmware)
{
    LocalHttpServer server;
    DeviceRig rig (2, false);
    server.serve ("/cat.json", catalogueOffering ("1.2", server.urlOf ("/fw/q4.hex")));
    rig.main->catalogueUrl = server.urlOf ("/cat.json");

    const auto source = rig.ports->addSource ("QxPORT Upg");
    rig.ports->addDestination ("QxPORT Upg", [] (const juce::MidiMessage&) {});
    rig.tick();
    ASSERT_EQ (rig.controller().search().connectionState, 5);

    const auto reply = DeviceRig::infoReply (0x00, 1, 0, 0x15, { 1, 2, 3 });
    // createSysExMessage adds the start and end bytes itself, so the reply's first and last bytes
    // are left off.
    rig.ports->sendFromSource (source, juce::MidiMessage::createSysExMessage (reply.data() + 1, (int) reply.size() - 2));

    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
    EXPECT_EQ (DeviceRig::findAlert()->getDescription(),
               "Firmware available. Your product is in bootloader mode, would you like to upgrade it ?");
}

// While another process holds the lock for this serial, the status and the device label name that
// holder, and later looks neither question the bootloader, fetch the catalogue nor open an alert.
// Once the holder is killed, the next look asks again and offers the firmware.
TEST (UpdateCheck, ABootloaderAnotherProgramHoldsIsNotOfferedAnUpgradeUntilItLetsGo)
{
    LocalHttpServer server;
    DeviceRig rig (2, false);
    server.serve ("/cat.json", catalogueOffering ("1.2", server.urlOf ("/fw/q4.hex")));
    rig.main->catalogueUrl = server.urlOf ("/cat.json");

    // Used both for the lock's name and for the bootloader's reply, so the held lock belongs to
    // the interface that answers.
    const std::array<std::uint32_t, 3> serial { 1, 2, 3 };
    testing_support::LockHolderProcess other (settingsfile::serialText (serial), "qxport", "upgrading");
    ASSERT_TRUE (other.waitUntilHeld());
    const auto holder = "qxport, process " + juce::String (other.pid()) + ", is upgrading this interface";

    // A bootloader that answers who it is each time it is asked.
    std::atomic<int> questions { 0 };
    const auto source = rig.ports->addSource ("QxPORT Upg");
    rig.ports->addDestination ("QxPORT Upg", [&questions] (const juce::MidiMessage& m)
    {
        // Only info requests count; the size check keeps the read of index 5 within the message.
        if (m.isSysEx() && m.getSysExDataSize() > 5 && (m.getSysExData()[5] & 0x0F) == SYSX_CMD_INFO)
            ++questions;
    });
    const auto answer = [&]
    {
        const auto reply = DeviceRig::infoReply (0x00, 1, 0, 0x15, serial);
        rig.ports->sendFromSource (source, juce::MidiMessage::createSysExMessage (reply.data() + 1, (int) reply.size() - 2));
    };

    rig.tick();
    ASSERT_TRUE (pumpUntil ([&] { return questions == 1; }));
    answer();
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == holder; })) << rig.status();
    EXPECT_EQ (fw::page (rig).deviceLabel->getText(), "Interface: in use by another program (" + holder + ")");

    // Later looks only try its lock: nothing is asked of it, no catalogue, no question.
    rig.tick();
    rig.tick();
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (questions.load(), 1);
    EXPECT_EQ (rig.status(), holder);
    EXPECT_TRUE (server.getRequests().isEmpty()) << server.getRequests().joinIntoString (", ");
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);

    // Once the other program is gone, the next look takes the bootloader and offers it the firmware.
    other.kill();
    rig.tick();
    ASSERT_TRUE (pumpUntil ([&] { return questions == 2; }));
    answer();
    ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; })) << rig.status();
    EXPECT_EQ (DeviceRig::findAlert()->getDescription(),
               "Firmware available. Your product is in bootloader mode, would you like to upgrade it ?");
}
