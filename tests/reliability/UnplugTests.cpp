// The interface pulled out in the middle of a read-all or an upgrade, then plugged back in: after the tool has
// noticed, or before, under new port identifiers or, as the ALSA sequencer numbers it, under the ones it had.
#include "FaultRig.h"

using namespace reliability;
using testing_support::pumpUntil;

namespace
{
    struct Replug
    {
        const char* name;
        bool beforeTheToolNotices;     // plugged back while the tool still waits for its reply
        bool sameIdentifiers;
    };

    const Replug replugs[] = { { "AfterTheToolNoticed", false, false },
                               { "BeforeTheToolNoticed", true, false },
                               { "BeforeTheToolNoticedUnderTheSameIdentifiers", true, true } };

    void PrintTo (const Replug& replug, std::ostream* os)   { *os << replug.name; }

    class Unplug : public ::testing::TestWithParam<Replug>
    {
    protected:
        /**
            Stops the device answering as the tool sends that request, so the cable goes while the tool waits for its
            reply. Armed before what starts the transfer: its requests may follow one another faster than this thread.
        */
        bool falterAt (FaultInjector& injector, RequestKey request, int occurrence, const std::function<void()>& start)
        {
            injector.arm (request, occurrence, [this] { rig.device.setSilent (true); });
            start();
            return pumpUntil ([&] { return injector.hasFired(); });
        }

        /** Unplugs at once, plugs back now or once the tool has disconnected, and lets the search find the device. */
        void unplugAndPlugBack (const juce::String& expectedStatus, const juce::String& expectedAlert)
        {
            rig.ports->reuseIdentifiers (GetParam().sameIdentifiers);
            const auto input = rig.device.getProtocolInputIdentifier();
            rig.device.unplug();
            rig.device.setSilent (false);      // plugged back in, it answers again

            if (GetParam().beforeTheToolNotices)
            {
                ASSERT_TRUE (testing_support::drainMessages());
                rig.device.plug (*rig.ports);
                ASSERT_EQ (rig.device.getProtocolInputIdentifier() == input, GetParam().sameIdentifiers);
            }

            // A transfer of settings waits for the reply's time-out before the ports are looked at again; an upgrade
            // has its ports watched all along.
            ASSERT_TRUE (pumpUntil ([&] { return rig.status() == expectedStatus; }, timeoutWaitMs)) << rig.status();
            EXPECT_EQ (DeviceRig::takeAlertText(), expectedAlert);

            if (! GetParam().beforeTheToolNotices)
            {
                rig.tick();
                EXPECT_EQ (rig.info(), "Information: No device connected");
                EXPECT_EQ (rig.controller().imageLength(), 0u) << "a disconnect forgets the image";
                rig.tick();
                EXPECT_EQ (rig.status(), "Searching connected device...");
                EXPECT_FALSE (page_widgets::get<juce::TextButton> (*rig.main->getFilter(), "Reset").isEnabled());
                rig.device.plug (*rig.ports);
            }

            ASSERT_TRUE (reconnect (rig)) << rig.status();
        }

        DeviceRig rig { kind, false };
    };

    TEST_P (Unplug, DuringAReadAll)
    {
        giveDistinctiveSettings (rig.device);
        rig.device.plug (*rig.ports);
        FaultInjector injector (rig);
        ASSERT_TRUE (falterAt (injector, { SYSX_CMD_READ, SettingsBlock::ChannelFilter, 1 }, 0, [&] { rig.tick(); })) << "the sixth read";

        unplugAndPlugBack (settingsTimeout, timeoutAlert);

        EXPECT_EQ (rig.controller().mode(), LinkMode::application);
        EXPECT_EQ (rig.status(), "-");
        EXPECT_EQ (rig.info().upToFirstOccurrenceOf ("\n", false, false), "Q4PORT Pro");
        EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));
        expectSettingsWorkAfterReplug (rig);
    }

    TEST_P (Unplug, DuringAnUpgrade)
    {
        rig.device.plug (*rig.ports);
        ASSERT_TRUE (fw::connectBootloader (rig));
        const auto image = fw::image (4000, productCode);
        FaultInjector injector (rig);
        ASSERT_TRUE (falterAt (injector, { SYSX_CMD_ICSP, SYSX_CMD_ICSP_DATA, -1 }, 3,
                               [&] { fw::page (rig).loadDownloadedFirmware (fw::hexText (fw::applicationStart, image)); }))
            << "the tenth step: START, CONFIRM, four ADDRESS and DATA pairs";

        unplugAndPlugBack (upgradeTimeout, lostUpgradeAlert);

        // The application was erased: the device comes back in its bootloader and waits for firmware.
        EXPECT_EQ (rig.controller().mode(), LinkMode::bootloader);
        EXPECT_EQ (rig.main->getTabs().getCurrentTabIndex(), (int) MainComponent::FirmwareTab);
        EXPECT_TRUE (rig.info().startsWith ("Vexlo Q4PORT Bootloader")) << rig.info();
        EXPECT_TRUE (everyDataWordIsTheImage (rig.device, image));
        EXPECT_FALSE (fw::page (rig).startUpgradeButton->isEnabled());

        expectUpgradeWorksAfterReplug (rig, image);
    }

    TEST (UnplugWhileAStepWaits, EndsTheUpgradeAndThePluggedBackDeviceIsNotPartOfIt)
    {
        DeviceRig rig (kind);
        ASSERT_TRUE (fw::connectBootloader (rig));
        TestClock clock (rig.controller());
        fw::StatusLog log (*rig.main);
        auto& c = rig.controller();

        // The clock stands still: CONFIRM waits for its delay with nothing awaited, so the search notices the unplug.
        fw::page (rig).loadDownloadedFirmware (fw::hexText (fw::applicationStart, upgradeImage()));
        ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Starting Fw upgrade (SYSX_CMD_ICSP_START)"); }));
        clock.now += 500;
        ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Confirming Fw upgrade (SYSX_CMD_ICSP_CONFIRM)"); }));

        rig.device.unplug();
        rig.tick();
        ASSERT_EQ (rig.controller().search().connectionState, 0);
        EXPECT_EQ (rig.status(), upgradeTimeout);
        EXPECT_EQ (c.upgrade().step(), UpgradeStep::Start);

        // CONFIRM never reached it, so it comes back running its application.
        rig.device.plug (*rig.ports);
        ASSERT_TRUE (reconnect (rig)) << rig.status();
        ASSERT_EQ (c.mode(), LinkMode::application);
        EXPECT_EQ (fw::icspRequests (rig.device).joinIntoString (", "), "START");

        // A settings time-out now is a settings error, not the end of an upgrade.
        auto& filter = *rig.main->getFilter();
        rig.device.dropNextReplies (1);
        page_widgets::choose (page_widgets::selector (filter), 3);
        ASSERT_TRUE (page_widgets::click (page_widgets::get<juce::TextButton> (filter, "16")));
        filter.timerCallback();
        ASSERT_TRUE (pumpUntil ([&] { return rig.settingsWrites().contains ("W1:3"); }));
        clock.now += MidiController::replyTimeoutMs;
        c.checkDeadlines();
        EXPECT_EQ (rig.status(), settingsTimeout);
    }

    INSTANTIATE_TEST_SUITE_P (PluggedBack, Unplug, ::testing::ValuesIn (replugs),
                              [] (const ::testing::TestParamInfo<Replug>& param) { return std::string (param.param.name); });
}
