// A reply dropped, late, doubled, corrupted or meant for another input, at each stage of a read-all,
// an edit, a Reset and an upgrade: what the user is left with, and that the tool works afterwards.
#include "FaultRig.h"

#include <tuple>

using namespace reliability;
using testing_support::pumpUntil;

namespace
{
    // The four operations a fault can interrupt; each one decides how the test below starts the
    // operation and which outcome it expects.
    enum class Flow { readAll, edit, reset, upgrade };

    // One point in a flow where a reply is faulted; together with a Fault it makes one
    // parameterised scenario.
    struct Stage
    {
        // Used both by PrintTo and as the first half of each generated test name.
        const char* name;
        Flow flow;
        // Must match what RequestKey::of reads from the sent request, so programming and
        // information requests use input -1.
        RequestKey request;
        int occurrence;         // of that request within the flow, from 0
        // Also used for upgrades: it indexes the flow's cleanRequests list, so firstOf (clean,
        // position + 1) is everything that should have gone out up to and including the faulted
        // request.
        int position;           // of the request in the flow's list of requests; -1: not a settings request
    };

    // Short aliases so the stage table's RequestKey initialisers stay on one line each.
    constexpr int infoCmd = SYSX_CMD_INFO, readCmd = SYSX_CMD_READ, writeCmd = SYSX_CMD_WRITE, icspCmd = SYSX_CMD_ICSP;

    // Worked example: ReadAllMiddleRead is the first read of block ChannelFilter for input 1,
    // which is "R1:1", index 5 in the read-all list. UpgradeMiddleData is occurrence 2 of DATA,
    // the third DATA request, which is index 7 in the upgrade list.
    const Stage stages[] = {
        { "ReadAllInformation",  Flow::readAll, { infoCmd, 0, -1 },                            0, -1 },
        { "ReadAllFirstRead",    Flow::readAll, { readCmd, SettingsBlock::Routing, 0 },        0, 0 },
        { "ReadAllMiddleRead",   Flow::readAll, { readCmd, SettingsBlock::ChannelFilter, 1 },  0, 5 },
        { "ReadAllLastRead",     Flow::readAll, { readCmd, SettingsBlock::MessageFilter, 3 },  0, 11 },
        { "EditWrite",           Flow::edit,    { writeCmd, SettingsBlock::ChannelFilter, 2 }, 0, 0 },
        { "ResetFirstWrite",     Flow::reset,   { writeCmd, SettingsBlock::ChannelFilter, 0 }, 0, 0 },
        { "ResetMiddleWrite",    Flow::reset,   { writeCmd, SettingsBlock::MessageFilter, 0 }, 0, 4 },
        { "ResetLastWrite",      Flow::reset,   { writeCmd, SettingsBlock::MessageFilter, 3 }, 0, 7 },
        { "UpgradeStart",        Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_START, -1 },          0, 0 },
        { "UpgradeConfirm",      Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_CONFIRM, -1 },        0, 1 },
        { "UpgradeAddress",      Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_ADDRESS, -1 },        0, 2 },
        { "UpgradeFirstData",    Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_DATA, -1 },           0, 3 },
        { "UpgradeMiddleData",   Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_DATA, -1 },           2, 7 },
        { "UpgradeLastData",     Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_DATA, -1 },           3, 9 },
        { "UpgradeFinish",       Flow::upgrade, { icspCmd, SYSX_CMD_ICSP_FINISH_SUCCESS, -1 }, 0, 10 },
    };

    // Every Fault value, so each stage is tried with each kind of bad reply: 15 stages by 5 faults
    // gives 75 scenarios.
    const Fault faults[] = { Fault::drop, Fault::delay, Fault::duplicate, Fault::corrupt, Fault::wrongInput };

    // Programming waits 500 ms before START and 100 ms before CONFIRM: a step still waiting has gone out after this.
    constexpr int stepDelaysOutlastedMs = 600;

    // Readable scenario names in the test list.
    void PrintTo (const Stage& stage, std::ostream* os)   { *os << stage.name; }

    /** The requests of each flow when nothing goes wrong: settings as "R0:1", programming as fw::icspRequests names them. */
    juce::StringArray cleanRequests (Flow flow)
    {
        // A settings entry is "R" or "W", then the block, then the input. Read-all goes block by
        // block over all four inputs; Reset writes only blocks 1 and 2.
        switch (flow)
        {
            case Flow::readAll: return { "R0:0", "R0:1", "R0:2", "R0:3", "R1:0", "R1:1", "R1:2", "R1:3", "R2:0", "R2:1", "R2:2", "R2:3" };
            case Flow::edit:    return { "W1:2" };
            case Flow::reset:   return { "W1:0", "W1:1", "W1:2", "W1:3", "W2:0", "W2:1", "W2:2", "W2:3" };
            // Four chunks of 64 words, one per upgradeImage chunk, each preceded by its address.
            case Flow::upgrade: return { "START", "CONFIRM", "ADDRESS 2800", "DATA 64", "ADDRESS 2900", "DATA 64",
                                         "ADDRESS 2a00", "DATA 64", "ADDRESS 2b00", "DATA 64", "FINISH" };
        }

        // Reached only for a value outside the enum; it yields an empty list.
        return {};
    }

    juce::StringArray firstOf (const juce::StringArray& list, int count)
    {
        juce::StringArray first;

        // Clamped to the list's size, and a count of 0 gives an empty list. For the information
        // stage (position -1), firstOf (clean, 0) therefore means that no settings request went
        // out at all.
        for (int i = 0; i < count && i < list.size(); ++i)
            first.add (list[i]);

        return first;
    }

    using Scenario = std::tuple<Stage, Fault>;

    class ReplyFault : public ::testing::TestWithParam<Scenario>
    {
    protected:
        const Stage& stage() const    { return std::get<0> (GetParam()); }
        Fault fault() const           { return std::get<1> (GetParam()); }

        // Whether the scenario's end is a reply time-out status rather than success or an
        // immediate error.
        bool endsInATimeout() const
        {
            // A doubled reply still delivers one good answer, so the flow completes.
            if (fault() == Fault::duplicate)
                return false;

            // A corrupted programming reply ends the upgrade at once; only START still counts as a settings error.
            if (fault() == Fault::corrupt && stage().flow == Flow::upgrade)
                return stage().request.subCommand == SYSX_CMD_ICSP_START;

            // Drop, delay and wrong input leave the request unanswered, and so does a corrupted
            // settings reply.
            return true;
        }

        /** Waits for the end of a scenario that times out: the time-out, then the late reply, let go only now and handled. */
        bool waitForTheTimeout (const juce::String& text)
        {
            // The deadline is the reply time-out plus the hang allowance, so a real time-out has
            // room to fire.
            if (! pumpUntil ([&] { return rig.status() == text; }, timeoutWaitMs))
                return false;

            // Only for a delay: the held reply is handed over after the tool has given up, then
            // drained so its handling is part of what is checked.
            return fault() != Fault::delay || (injector.releaseLateReply() && testing_support::drainMessages());
        }

        // Members are built in declaration order, so rig exists before the log and injector that
        // refer to it. They are destroyed in reverse, so the injector removes its send observer
        // while the rig is still alive.
        DeviceRig rig { kind, false };
        fw::StatusLog log { *rig.main };
        FaultInjector injector { rig };
    };

    //==============================================================================
    TEST_P (ReplyFault, EndsInAStateTheUserCanTrustAndTheToolWorksAfterwards)
    {
        giveDistinctiveSettings (rig.device);
        rig.device.plug (*rig.ports);
        auto& c = rig.controller();
        auto& filter = *rig.main->getFilter();
        const auto clean = cleanRequests (stage().flow);
        const auto heldBefore = rig.device.getChannelFilters();
        const auto image = upgradeImage();

        if (stage().flow == Flow::readAll)
        {
            // Armed before the first tick, so even the information request of the initial read-all
            // can be hit.
            injector.arm (fault(), stage().request, stage().occurrence);
            rig.tick();
        }
        else if (stage().flow == Flow::upgrade)
        {
            // Upgrades start from the bootloader. Clearing the received requests leaves only this
            // upgrade's requests for sent() to compare.
            ASSERT_TRUE (fw::connectBootloader (rig));
            rig.device.clearReceivedRequests();
            injector.arm (fault(), stage().request, stage().occurrence);
            fw::page (rig).loadDownloadedFirmware (fw::hexText (fw::applicationStart, image));
        }
        else
        {
            ASSERT_TRUE (rig.connect());
            rig.device.clearReceivedRequests();
            injector.arm (fault(), stage().request, stage().occurrence);

            if (stage().flow == Flow::edit)
            {
                // Button "5" on input 2 toggles bit 0x0010, which is what the edit assertion below
                // expects.
                page_widgets::choose (page_widgets::selector (filter), 2);
                ASSERT_TRUE (page_widgets::click (page_widgets::get<juce::TextButton> (filter, "5")));
                filter.timerCallback();
            }
            else
            {
                ASSERT_TRUE (page_widgets::click (page_widgets::get<juce::TextButton> (filter, "Reset")));
            }
        }

        // Without this, a scenario whose request was never sent would pass without a fault having
        // been applied.
        ASSERT_TRUE (pumpUntil ([&] { return injector.hasFired(); })) << "the flow never sent the request";

        //==============================================================================
        if (stage().flow == Flow::upgrade)
        {
            // Re-read at each use, so it reflects requests sent after earlier waits.
            const auto sent = [&] { return fw::icspRequests (rig.device); };

            if (fault() == Fault::duplicate)
            {
                ASSERT_TRUE (pumpUntil ([&] { return rig.status() == upgradeSuccess; })) << rig.status();
                EXPECT_EQ (sent(), clean) << "a doubled reply moves the upgrade on once";
                EXPECT_TRUE (flashHoldsTheImage (rig.device, image));
            }
            else if (stage().request.subCommand == SYSX_CMD_ICSP_FINISH_SUCCESS)
            {
                // Every block was written and acknowledged: whatever became of FINISH's answer, the firmware is programmed.
                const auto programmed = c.upgradeResultText (MidiController::finishUnconfirmed);
                // At FINISH every block has already been acknowledged, so losing or spoiling
                // FINISH's answer still ends with the unconfirmed-finish text and a programmed
                // flash state.
                ASSERT_TRUE (pumpUntil ([&] { return rig.status() == programmed; }, timeoutWaitMs)) << log.texts.joinIntoString (" | ");
                EXPECT_EQ (c.flashState(), MidiController::FlashState::programmed);
                EXPECT_NE (DeviceRig::takeAlertText(), lostUpgradeAlert) << "no word of a lost interface";

                if (fault() == Fault::delay)
                {
                    // The late FINISH answer arrives after the result has been shown; the checks
                    // below confirm it changed neither the flash nor the requests.
                    ASSERT_TRUE (injector.releaseLateReply() && testing_support::drainMessages());
                }

                EXPECT_TRUE (flashHoldsTheImage (rig.device, image));
                EXPECT_EQ (sent(), clean);
            }
            else if (endsInATimeout())
            {
                ASSERT_TRUE (waitForTheTimeout (upgradeTimeout)) << log.texts.joinIntoString (" | ");

                EXPECT_EQ (DeviceRig::takeAlertText(), timeoutAlert);

                // The 7Eh settings error appears in the log only when the reply was corrupted,
                // here only for START.
                EXPECT_EQ (log.contains ("Error while reading/writing settings errorCode: 7Eh"), fault() == Fault::corrupt);

                // Outlasting the 500 ms and 100 ms step delays makes the sent list final, so a
                // step still waiting would be caught as sent after the failure.
                ASSERT_TRUE (testing_support::pumpPastTimers (stepDelaysOutlastedMs));
                EXPECT_EQ (sent(), firstOf (clean, stage().position + 1)) << "nothing is sent after the step that failed";
            }
            else
            {
                // Every corrupted programming reply other than START's ends the upgrade with this
                // code at once, with no time-out and no alert.
                const juce::String corrupted ("FW upgrade finished errorCode: 7Eh, please disconnect the device");
                ASSERT_TRUE (pumpUntil ([&] { return rig.status() == corrupted; })) << rig.status();
                ASSERT_TRUE (testing_support::pumpPastTimers (stepDelaysOutlastedMs));
                EXPECT_EQ (sent(), firstOf (clean, stage().position + 1)) << "nothing is sent after the step that failed";
                EXPECT_EQ (DeviceRig::findAlert(), nullptr);
            }

            // Whatever the outcome, the upgrade is back at its first step, nothing is waiting for
            // a reply, the firmware tab stays shown and settings stay disabled.
            EXPECT_EQ (c.upgrade().step(), UpgradeStep::Start);
            EXPECT_FALSE (c.hasRequestsInFlight());
            EXPECT_EQ (rig.main->getTabs().getCurrentTabIndex(), (int) MainComponent::FirmwareTab);
            EXPECT_FALSE (page_widgets::get<juce::TextButton> (filter, "Reset").isEnabled()) << "no settings while the bootloader runs";
            EXPECT_TRUE (everyDataWordIsTheImage (rig.device, image));

            // What the device holds is the image or still erased, never anything else.
            const auto flash = rig.device.readFlash (fw::applicationStart, image.size());
            // A partial write is allowed, but no byte may hold anything other than the image or
            // the erased value.
            for (std::size_t i = 0; i < flash.size(); ++i)
                ASSERT_TRUE (flash[i] == image[i] || flash[i] == 0xFF) << "flash byte " << i;

            ASSERT_TRUE (testing_support::drainMessages());
            // The interface must take the whole image after a replug, whatever state the fault
            // left it in.
            expectUpgradeWorksAfterReplug (rig, image);
            return;
        }

        //==============================================================================
        const auto requests = [&] { return rig.settingsRequests(); };
        // 255 from firstPendingBlock is the value the rig also treats as "no block pending" when
        // reconnecting.
        const auto allDone = [&] { return rig.status() == "-" && c.firstPendingBlock() == 255 && ! c.hasRequestsInFlight(); };

        // A reply to the information request that comes late still identifies the device, which then reads everything.
        const auto lateIdentification = fault() == Fault::delay && stage().request.command == infoCmd;

        // Both cases end in a complete read-all: the doubled reply is ignored, and the late
        // identification starts the reads once it arrives.
        if (fault() == Fault::duplicate || lateIdentification)
        {
            if (lateIdentification)
            {
                ASSERT_TRUE (waitForTheTimeout (settingsTimeout)) << log.texts.joinIntoString (" | ");
            }

            ASSERT_TRUE (pumpUntil ([&] { return c.mode() == LinkMode::application && allDone(); })) << log.texts.joinIntoString (" | ");
            // Lets any stray extra request show up before the request list is compared.
            ASSERT_TRUE (rig.settle());
            EXPECT_EQ (requests(), clean) << "nothing is asked twice";
            EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));
            EXPECT_TRUE (page_widgets::get<juce::TextButton> (filter, "Reset").isEnabled()) << "the Filter page is ready for edits";

            // Only the late identification went through a time-out, so only it leaves the time-out
            // alert.
            EXPECT_EQ (DeviceRig::takeAlertText(), lateIdentification ? timeoutAlert : juce::String());
        }
        else
        {
            // A late answer to the last request of a transfer completes it; to any other it cannot.
            const auto lateButComplete = fault() == Fault::delay && stage().position == clean.size() - 1;

            ASSERT_TRUE (waitForTheTimeout (settingsTimeout)) << log.texts.joinIntoString (" | ");
            EXPECT_EQ (DeviceRig::takeAlertText(), timeoutAlert);
            EXPECT_EQ (rig.status(), lateButComplete ? juce::String ("-") : settingsTimeout) << log.texts.joinIntoString (" | ");
            EXPECT_EQ (c.firstPendingBlock(), 255);
            EXPECT_FALSE (c.hasRequestsInFlight());

            EXPECT_EQ (log.contains ("Error while reading/writing settings errorCode: 7Eh"), fault() == Fault::corrupt);

            // A failed request is not retried, and nothing after it is sent.
            EXPECT_EQ (requests(), firstOf (clean, stage().position + 1)) << "the transfer stops at the request that failed, and nothing is repeated";

            if (stage().request.command == infoCmd)
            {
                // Without an identified device the tool has no mode and shows no product
                // information.
                EXPECT_EQ (c.mode(), LinkMode::none);
                EXPECT_EQ (rig.info(), "Information: -\n");
                EXPECT_FALSE (page_widgets::selector (filter).isEnabled()) << "no settings from an unknown device";
            }

            // The device acted on the request; only its answer went wrong.
            if (stage().flow == Flow::edit)
            {
                // Button "5" toggled bit 0x0010, and the device kept that change even though its
                // reply went wrong.
                EXPECT_EQ (rig.device.getChannelFilters()[2], heldBefore[2] ^ 0x0010);
            }
        }

        // These checks close every settings scenario, whatever path it took above.
        expectNoFalseSettings (rig);
        rig.tick();
        // kind is the product the rig simulates; still finding it after a tick shows the fault did
        // not make the search drop the device.
        EXPECT_EQ (rig.controller().search().connectionState, kind) << "the device is not taken for gone";
        expectSettingsWorkAfterReplug (rig);
    }

    std::string scenarioName (const ::testing::TestParamInfo<Scenario>& param)
    {
        // Stage name plus fault name, for example "ReadAllFirstReadDropped".
        return std::string (std::get<0> (param.param).name) + nameOf (std::get<1> (param.param));
    }

    // Combine runs every stage with every fault.
    INSTANTIATE_TEST_SUITE_P (AtEveryStage, ReplyFault, ::testing::Combine (::testing::ValuesIn (stages), ::testing::ValuesIn (faults)), scenarioName);
}
