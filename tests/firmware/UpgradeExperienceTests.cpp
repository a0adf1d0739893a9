// The upgrade as the user lives it: its progress, its result on the page, and the window closed under it.
#include "FirmwareTestSupport.h"
#include "ui/UpgradeProgress.h"

#include <atomic>

using namespace fw;
using testing_support::pumpUntil;

namespace
{
    constexpr std::uint8_t q4Code = 0x15;

    /** The page's progress each time the link reports some. */
    struct ProgressLog final : public MidiController::Listener
    {
        explicit ProgressLog (DeviceRig& r) : rig (r)   { rig.controller().addListener (this); }
        ~ProgressLog() override                         { rig.controller().removeListener (this); }

        void upgradeProgress (std::uint32_t, std::uint32_t) override
        {
            // The window heard it first: its page shows the figures already.
            auto& shown = *page (rig).progress;
            fractions.push_back (shown.getProgress());
            secondsLeft.push_back (shown.getSecondsLeft());
        }

        DeviceRig& rig;
        std::vector<double> fractions;
        std::vector<int> secondsLeft;
    };

    /** The device goes silent as the first DATA request leaves; the flag says that it has left. */
    std::shared_ptr<std::atomic<bool>> silenceAtTheFirstChunk (DeviceRig& rig)
    {
        auto firstData = std::make_shared<std::atomic<bool>> (false);
        rig.ports->setSendObserver ([&rig, firstData] (const juce::String&, const juce::MidiMessage& m)
        {
            if (m.getRawDataSize() > 7 && m.getRawData()[6] == SYSX_CMD_ICSP && m.getRawData()[7] == SYSX_CMD_ICSP_DATA
                 && ! firstData->exchange (true))
                rig.device.setSilent (true);
        });
        return firstData;
    }

    /** Where an upgrade from the application can be caught, with the clock held so that nothing moves on by itself. */
    enum class Point { waitingForTheBootloader, waitingForStart, midTransfer };

    const char* nameOf (Point p)
    {
        return p == Point::waitingForTheBootloader ? "waiting for the bootloader"
             : p == Point::waitingForStart         ? "waiting for the START delay"
                                                   : "mid-transfer";
    }
}

TEST (UpgradeProgress, TheBarOnlyMovesOnAndTheTimeLeftOnlyFalls)
{
    UpgradeProgress progress;
    progress.begin();

    // An uneven rate: the estimate may rise, the time shown does not.
    const std::pair<std::uint32_t, double> steps[] = { { 0, 0 }, { 256, 100 }, { 512, 150 }, { 768, 600 }, { 1024, 650 },
                                                       { 1000, 700 }, { 2048, 800 }, { 4096, 1000 } };
    double lastFraction = 0.0;
    int lastSeconds = 1 << 30;

    for (auto [done, at] : steps)
    {
        progress.update (done, 4096, at);
        EXPECT_GE (progress.getProgress(), lastFraction) << done;
        lastFraction = progress.getProgress();

        if (progress.getSecondsLeft() >= 0)
        {
            EXPECT_LE (progress.getSecondsLeft(), lastSeconds) << done;
            lastSeconds = progress.getSecondsLeft();
        }
    }

    EXPECT_EQ (progress.getProgress(), 1.0);
    EXPECT_EQ (progress.getText(), "4.0 KB of 4.0 KB, 100 %, about 0 s left");
}

TEST (UpgradeProgress, ThePageFollowsTheUpgradeToTheEndAndKeepsItsResult)
{
    DeviceRig rig (2);
    ASSERT_TRUE (connectBootloader (rig));
    StatusLog log (*rig.main);
    ProgressLog shown (rig);
    const auto bytes = image (3000, q4Code);

    auto& p = page (rig);
    p.loadDownloadedFirmware (hexText (0x2800, bytes));
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("FW upgrade finished with SUCCESS, please disconnect the device"); }))
        << log.texts.joinIntoString (" | ");

    ASSERT_GE (shown.fractions.size(), 12u) << "one report as writing begins and one per chunk";
    EXPECT_TRUE (std::is_sorted (shown.fractions.begin(), shown.fractions.end()));
    EXPECT_EQ (shown.fractions.front(), 0.0);
    EXPECT_EQ (shown.fractions.back(), 1.0);

    std::vector<int> told;
    std::copy_if (shown.secondsLeft.begin(), shown.secondsLeft.end(), std::back_inserter (told), [] (int s) { return s >= 0; });
    ASSERT_FALSE (told.empty());
    EXPECT_TRUE (std::is_sorted (told.rbegin(), told.rend())) << "the time left never goes up";

    EXPECT_TRUE (p.resultLabel->getText().startsWith ("Upgrade to V1.0 finished in ")) << p.resultLabel->getText();
    EXPECT_TRUE (p.resultLabel->getText().endsWith (" s."));
    EXPECT_TRUE (p.stageLabel->getText().isEmpty());

    // The result stays through what follows, until the next file or upgrade.
    const auto result = p.resultLabel->getText();
    rig.tick();
    ASSERT_TRUE (testing_support::pumpPastTimers (100));
    EXPECT_EQ (p.resultLabel->getText(), result);
}

TEST (ProtectedUpgrade, ClosingAsksFirstAndKeepsUpgradingUnlessTheUserInsists)
{
    for (const auto point : { Point::waitingForTheBootloader, Point::waitingForStart, Point::midTransfer })
    {
        // The answer to "Upgrade in progress": Escape, Return, or a click on Quit.
        for (const auto answer : { juce::KeyPress::escapeKey, juce::KeyPress::returnKey, 0 })
        {
            const auto insist = answer == 0;
            SCOPED_TRACE (std::string (nameOf (point)) + (insist ? ", Quit" : answer == juce::KeyPress::escapeKey ? ", Escape" : ", Return"));
            DeviceRig rig (2);
            ASSERT_TRUE (rig.connect());
            TestClock clock (rig.controller());
            auto& c = rig.controller();
            auto& p = page (rig);
            ASSERT_TRUE (loadByHand (rig));

            // The device stops answering as the first chunk leaves: the transfer stands still there.
            const auto firstData = silenceAtTheFirstChunk (rig);

            click (*p.startUpgradeButton);
            ASSERT_TRUE (c.isAwaitingBootloader());

            if (point != Point::waitingForTheBootloader)
            {
                clock.now += 1000;      // the restart wait ends; the search finds the bootloader
                ASSERT_TRUE (pumpUntil ([&] { return c.search().isRunning() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }));
                rig.tick();
                ASSERT_TRUE (pumpUntil ([&] { return c.mode() == LinkMode::bootloader && ! c.isAwaitingBootloader() && c.isProgramming(); }));

                if (point == Point::midTransfer)
                {
                    clock.now += 500;
                    ASSERT_TRUE (pumpUntil ([&] { return icspRequests (rig.device).contains ("START"); }));
                    ASSERT_TRUE (pumpUntil ([&] { return c.isProgramming() && c.upgrade().step() == UpgradeStep::Confirm; }));
                    clock.now += 100;
                    ASSERT_TRUE (pumpUntil ([&] { return firstData->load(); }));
                }
            }

            ASSERT_TRUE (testing_support::drainMessages());
            const auto sentBefore = rig.device.getReceivedRequestCount();
            const auto imageBefore = c.imageLength();

            // What a user may try meanwhile: another page, Load and Start again. Nothing of it reaches the interface.
            rig.main->getTabs().setCurrentTabIndex (MainComponent::FilterTab);
            EXPECT_TRUE (rig.main->getStatusProgress().isVisible());
            EXPECT_EQ (rig.status(), "The firmware is being upgraded: routing and filters can be changed when it has finished");
            rig.main->getTabs().setCurrentTabIndex (MainComponent::FirmwareTab);
            EXPECT_FALSE (p.loadFirmwareButton->isEnabled());
            EXPECT_FALSE (p.startUpgradeButton->isEnabled());
            p.loadFirmwareFile (demoFirmware (4).getFullPathName());
            c.startUpgrade();
            ASSERT_TRUE (testing_support::drainMessages());
            EXPECT_EQ (c.imageLength(), imageBefore);
            EXPECT_EQ (rig.device.getReceivedRequestCount(), sentBefore);
            EXPECT_TRUE (c.isUpgrading());

            bool quit = false;
            rig.main->closeRequested ([&quit] { quit = true; });
            // A key reaches the box once it is shown and waits for its answer, as a user's would.
            ASSERT_TRUE (pumpUntil ([] { auto* box = findWindow<juce::AlertWindow>(); return box != nullptr && box->isCurrentlyModal(); }));
            EXPECT_TRUE (findWindow<juce::AlertWindow>()->getDescription().startsWith ("Upgrade in progress."));

            if (! insist)
            {
                static_cast<juce::Component*> (findWindow<juce::AlertWindow>())->keyPressed (juce::KeyPress (answer));
                // The key clicks a button, whose click and the box's end are messages of their own. On a slow machine
                // the silent interface's time-out may have put up its own box meanwhile: the question is what must go.
                EXPECT_TRUE (pumpUntil ([]
                {
                    auto* box = findWindow<juce::AlertWindow>();
                    return box == nullptr || ! box->getDescription().startsWith ("Upgrade in progress.");
                }));
                EXPECT_FALSE (quit);
                EXPECT_TRUE (c.isUpgrading());
                EXPECT_EQ (rig.device.getReceivedRequestCount(), sentBefore);
                EXPECT_TRUE (p.resultLabel->getText().isEmpty()) << "the upgrade goes on: " << p.resultLabel->getText();
                continue;
            }

            ASSERT_TRUE (clickButtonIn ("Quit"));
            EXPECT_FALSE (c.isUpgrading());
            EXPECT_FALSE (quit) << "not before the user was told how to finish";
            ASSERT_TRUE (pumpUntil ([] { return findWindow<juce::AlertWindow>() != nullptr; }));
            EXPECT_EQ (findWindow<juce::AlertWindow>()->getDescription(),
                       "Upgrade stopped. " + juce::String (MidiController::unfinishedUpgradeAdvice));
            ASSERT_TRUE (clickButtonIn ("OK"));
            EXPECT_TRUE (quit);

            EXPECT_TRUE (p.resultLabel->getText().startsWith ("Upgrade stopped after ")) << p.resultLabel->getText();
            EXPECT_TRUE (rig.status().startsWith ("Upgrade stopped.")) << rig.status();

            // Nothing more goes out, whatever was waiting: the restart wait, START's delay, the reply time-out.
            clock.now += 10000;
            ASSERT_TRUE (testing_support::pumpPastTimers (600));
            rig.device.setSilent (false);
            EXPECT_TRUE (pumpUntil ([&] { return rig.device.isInBootloader() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }))
                << "left in its bootloader, as the box says";
            ASSERT_TRUE (rig.settle());
            EXPECT_EQ (rig.device.getReceivedRequestCount(), sentBefore);
        }
    }
}

TEST (ProtectedUpgrade, EditsAndASecondStartAreRefusedWhileItRuns)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    TestClock clock (rig.controller());
    auto& c = rig.controller();
    ASSERT_TRUE (loadByHand (rig));
    const auto routing = c.tables().routing (0);

    click (*page (rig).startUpgradeButton);
    ASSERT_TRUE (c.isUpgrading());
    const auto sent = rig.device.getReceivedRequestCount();

    EXPECT_FALSE (c.editRouting (0, (std::uint8_t) (routing ^ 1)));
    EXPECT_FALSE (c.editChannelFilter (0, 0x0001));
    c.resetRouting (true);
    c.resetFilters (true);
    c.startUpgrade();
    EXPECT_FALSE (page (rig).startUpgradeButton->isEnabled());
    EXPECT_FALSE (page (rig).loadFirmwareButton->isEnabled());

    // A tab switch is allowed, and the status says why the other pages wait.
    rig.main->getTabs().setCurrentTabIndex (MainComponent::FilterTab);
    EXPECT_EQ (rig.status(), "The firmware is being upgraded: routing and filters can be changed when it has finished");
    EXPECT_TRUE (rig.main->getStatusProgress().isVisible());
    rig.main->getTabs().setCurrentTabIndex (MainComponent::FirmwareTab);
    EXPECT_FALSE (rig.main->getStatusProgress().isVisible());

    ASSERT_TRUE (pumpUntil ([&] { return rig.device.isInBootloader() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }));
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.device.getReceivedRequestCount(), sent) << "nothing but the restart request went out";
}

TEST (ProtectedUpgrade, AnInterfacePulledOutMidTransferIsReportedAtOnceWithHowToFinish)
{
    DeviceRig rig (2);
    ASSERT_TRUE (connectBootloader (rig));
    TestClock clock (rig.controller());     // held: the reply's time-out cannot be what reports it
    auto& c = rig.controller();

    // The device stops answering as the first chunk leaves, and is pulled out.
    const auto firstData = silenceAtTheFirstChunk (rig);
    page (rig).loadDownloadedFirmware (hexText (0x2800, image (3000, q4Code)));
    clock.now += 500;
    ASSERT_TRUE (pumpUntil ([&] { return c.upgrade().step() == UpgradeStep::Confirm; }));
    clock.now += 100;
    ASSERT_TRUE (pumpUntil ([&] { return firstData->load(); }));
    rig.ports->setSendObserver (nullptr);

    rig.device.unplug();
    // Replies that arrived before the unplug are heard first; the search looks at the ports after them.
    ASSERT_TRUE (pumpUntil ([&] { return c.queuedReplyCount() == 0; }));
    rig.tick();

    EXPECT_FALSE (c.isUpgrading());
    EXPECT_EQ (rig.status(), "FW upgrade finished errorCode: 76h, please disconnect the device");
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. " + juce::String (MidiController::lostUpgradeNotice));
    EXPECT_TRUE (page (rig).resultLabel->getText().contains ("it can be finished from the bootloader")) << page (rig).resultLabel->getText();
}
