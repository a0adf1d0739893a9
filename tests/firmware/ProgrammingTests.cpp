/*
 * Drives the firmware upgrade through a simulated device and checks what it sends and logs. A
 * loaded image goes out as START, CONFIRM, then an ADDRESS and DATA pair for each 256-byte chunk,
 * then FINISH, and each step adds a status text to the log. Three waits come before requests: 1000
 * ms for the restart into the bootloader, 500 ms before START and 100 ms before CONFIRM. These
 * tests run the waits on the real timers or on a TestClock held still, and check that the waits
 * never block the message thread. They also check that a failure status, a FINISH_ERROR or a reply
 * time-out (76h) ends the upgrade, puts the step back to Start and stops every later request.
 */
#include "FirmwareTestSupport.h"

#include <atomic>

using namespace fw;
using testing_support::pumpUntil;

namespace
{
    constexpr std::uint8_t q4Code = 0x15;
    // The longest a silent-bootloader case is pumped: one reply time-out plus the support's hang
    // margin, so pumpUntil does not give up before the 76h time-out can show.
    constexpr int timeoutWaitMs = MidiController::replyTimeoutMs + testing_support::hangTimeoutMs;
    const juce::String success ("FW upgrade finished with SUCCESS, please disconnect the device");

    // Builds the request list the device should record, e.g. chunks {2800, 2900} give START,
    // CONFIRM, ADDRESS 2800, DATA 64, ADDRESS 2900, DATA 64, FINISH.
    juce::StringArray expectedSteps (juce::StringArray chunks)
    {
        juce::StringArray steps { "START", "CONFIRM" };

        for (auto& address : chunks)
            steps.addArray ({ "ADDRESS " + address, "DATA 64" });

        steps.add ("FINISH");
        return steps;
    }
}

TEST (Programming, SendsTheImageChunkByChunk)
{
    // The progress is the share already written, truncated: 1000 bytes need four 256-byte chunks
    // from 0x2800, and before each chunk 0, 256, 512 and 768 of 1000 bytes give 0, 25.6, 51.2 and
    // 76.8, shown as 0, 25, 51 and 76.
    struct Case { std::size_t length; juce::StringArray chunks; juce::StringArray progress; };
    const Case cases[] = {
        { 1000, { "2800", "2900", "2a00", "2b00" }, { "0", "25", "51", "76" } },
        // An exact multiple of 256: the last DATA reply leads straight to the finish.
        { 512,  { "2800", "2900" },                 { "0", "50" } },
    };

    for (const auto& c : cases)
    {
        DeviceRig rig (2);
        ASSERT_TRUE (connectBootloader (rig));
        // Drops the requests recorded while connecting, so the comparisons below see only this
        // upgrade's requests.
        rig.device.clearReceivedRequests();
        StatusLog log (*rig.main);
        const auto bytes = image (c.length, q4Code);

        // Downloaded firmware starts at once, with "Manual update" off. A timer started before it, due well
        // before START, fires first unless the wait holds the message thread (timers fire in the order they fall due).
        auto stepsSent = std::make_shared<std::atomic<int>> (0);
        // -1 means the probe timer has not fired. Shared ownership keeps both counters alive for
        // the callbacks, which may run after this iteration ends.
        auto stepsAtProbe = std::make_shared<std::atomic<int>> (-1);
        rig.ports->setSendObserver ([stepsSent] (const juce::String&, const juce::MidiMessage& m)
        {
            // The size check keeps short messages from being read past their end. Only messages
            // whose byte 6 is the ICSP command are counted.
            if (m.getRawDataSize() > 6 && m.getRawData()[6] == SYSX_CMD_ICSP)
                ++*stepsSent;
        });
        // The probe fires at 250 ms, halfway into the 500 ms wait before START. It reads 0 only if
        // that wait leaves the message loop running.
        juce::Timer::callAfterDelay (250, [stepsSent, stepsAtProbe] { *stepsAtProbe = stepsSent->load(); });
        const auto started = juce::Time::getMillisecondCounter();
        page (rig).loadDownloadedFirmware (hexText (0x2800, bytes));

        ASSERT_TRUE (pumpUntil ([&] { return stepsAtProbe->load() >= 0; }));
        EXPECT_EQ (stepsAtProbe->load(), 0) << "the waits do not block the message thread";
        ASSERT_TRUE (pumpUntil ([&] { return ! icspRequests (rig.device).isEmpty(); }));
        // The 20 ms slack allows a timer that fires slightly early to still pass as a 500 ms wait.
        EXPECT_GE (juce::Time::getMillisecondCounter() - started + 20, 500u) << "START waits 500 ms (timers may fire a tick early)";

        ASSERT_TRUE (pumpUntil ([&] { return log.contains (success); })) << log.texts.joinIntoString (" | ");
        EXPECT_GE (juce::Time::getMillisecondCounter() - started, 600u) << "500 ms before START, 100 ms before CONFIRM";
        EXPECT_EQ (icspRequests (rig.device), expectedSteps (c.chunks)) << c.length;

        juce::StringArray progress;

        for (int i = 0; i < c.chunks.size(); ++i)
            progress.add ("Programming Flash at address " + c.chunks[i] + " (" + c.progress[i] + " %)");

        EXPECT_EQ (log.startingWith ("Programming Flash"), progress) << c.length;
        juce::StringArray texts { "Firmware file successfully loaded",
                                  "Starting Fw upgrade (SYSX_CMD_ICSP_START)",
                                  "Confirming Fw upgrade (SYSX_CMD_ICSP_CONFIRM)" };
        texts.addArray (progress);
        texts.addArray ({ "Finishing upgrade (SYSX_CMD_ICSP_FINISH_SUCCESS)", success });
        EXPECT_EQ (log.texts, texts) << c.length;

        // The last chunk carries the erased bytes after the image; the rest of the flash stays erased.
        auto expected = bytes;
        // Pads the image to whole chunks with 0xFF: 1000 bytes become 1024, and the last 24 are
        // erased bytes. The 512-byte case is left as it is.
        expected.resize (256 * (std::size_t) c.chunks.size(), 0xFF);
        EXPECT_TRUE (rig.device.readFlash (0x2800, expected.size()) == expected) << c.length;
        // The four bytes after the last chunk are still erased, so nothing was written past the
        // image's chunks.
        EXPECT_EQ (rig.device.readFlash (0x2800 + (std::uint32_t) expected.size(), 4), Bytes (4, 0xFF));
        // After a finished upgrade the controller's step is back at Start, ready for another
        // upgrade.
        EXPECT_EQ (rig.controller().upgrade().step(), UpgradeStep::Start);
    }
}

TEST (Programming, NoWaitEndsBeforeItsTimeHasPassedOnTheClock)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    TestClock clock (rig.controller());
    StatusLog log (*rig.main);
    auto& p = page (rig);
    ASSERT_TRUE (loadByHand (rig));

    // minimumMs is the length of the wait. beginsWith is the log text that marks its start, and
    // ended tells whether the step after it has happened.
    struct Wait { const char* name; int minimumMs; juce::String beginsWith; std::function<bool()> ended; };
    const Wait waits[] = {
        { "restart into the bootloader", 1000, "Restarting in Bootloader mode...", [&] { return rig.controller().search().isRunning(); } },
        { "before START", 500, "Starting Fw upgrade", [&] { return icspRequests (rig.device).contains ("START"); } },
        { "before CONFIRM", 100, "Confirming Fw upgrade", [&] { return icspRequests (rig.device).contains ("CONFIRM"); } },
    };

    // The clock stands still unless moved here, so each wait begins at the time it shows then.
    click (*p.startUpgradeButton);

    for (const auto& w : waits)
    {
        ASSERT_TRUE (pumpUntil ([&] { return ! log.startingWith (w.beginsWith).isEmpty(); })) << w.name;
        // The held clock has not moved since the step's text appeared, so its reading now is the
        // wait's start.
        const double begun = clock.now;

        clock.now = begun + w.minimumMs - 1;
        // Lets the controller read the clock one millisecond short before asking whether the wait
        // has ended.
        clock.awaitRead();
        EXPECT_FALSE (w.ended()) << w.name << " ended a millisecond early";

        clock.now = begun + w.minimumMs;
        ASSERT_TRUE (pumpUntil (w.ended, 20000)) << w.name;

        // Only the restart wait hands the link over to the bootloader. The device must be in it
        // and identified, and a tick lets the search find it before START's wait is checked.
        if (w.minimumMs == 1000)
        {
            ASSERT_TRUE (pumpUntil ([&] { return rig.device.isInBootloader() && rig.device.getProtocolInputIdentifier().isNotEmpty(); }));
            rig.tick();
        }
    }

    EXPECT_TRUE (pumpUntil ([&] { return log.contains (success); })) << log.texts.joinIntoString (" | ");
}

TEST (Programming, AFailureEndsTheUpgradeAndNothingMoreIsSent)
{
    struct Case
    {
        const char* name;
        std::function<void (SimulatedInterface&)> fault;
        juce::String lastRequest;
        juce::String expected;
    };

    // The status appears in hex with an h: status 3 gives 3h, 0x73 gives 73h, and FINISH_ERROR is
    // reported as 79h.
    const Case cases[] = {
        { "status 3 on the second DATA", [] (SimulatedInterface& d) { d.failIcspStep (SYSX_CMD_ICSP_DATA, 3, 1); },
          "DATA 64", "FW upgrade finished errorCode: 3h, please disconnect the device" },
        { "FINISH_ERROR",                [] (SimulatedInterface& d) { d.finishErrorAtIcspStep (SYSX_CMD_ICSP_FINISH_SUCCESS); },
          "FINISH",  "FW upgrade finished errorCode: 79h, please disconnect the device" },
        { "status 2 on CONFIRM",         [] (SimulatedInterface& d) { d.failIcspStep (SYSX_CMD_ICSP_CONFIRM, 2); },
          "CONFIRM", "FW upgrade finished errorCode: 2h, please disconnect the device" },
        // 0x73 is also the tool's own "nothing pending"; from the bootloader it is a failure like any other.
        { "status 73h on CONFIRM",       [] (SimulatedInterface& d) { d.failIcspStep (SYSX_CMD_ICSP_CONFIRM, 0x73); },
          "CONFIRM", "FW upgrade finished errorCode: 73h, please disconnect the device" },
        { "status 73h on the first DATA", [] (SimulatedInterface& d) { d.failIcspStep (SYSX_CMD_ICSP_DATA, 0x73); },
          "DATA 64", "FW upgrade finished errorCode: 73h, please disconnect the device" },
    };

    for (const auto& c : cases)
    {
        DeviceRig rig (2);
        ASSERT_TRUE (connectBootloader (rig));
        // The fault is set before the image is loaded, so it hits this run of the upgrade.
        c.fault (rig.device);

        page (rig).loadDownloadedFirmware (hexText (0x2800, image (600, q4Code)));
        ASSERT_TRUE (pumpUntil ([&] { return rig.status() == c.expected; })) << c.name << ": " << rig.status();

        const auto sent = icspRequests (rig.device);
        // The failing step is the last request sent: nothing follows the reply that ended the
        // upgrade.
        EXPECT_EQ (sent[sent.size() - 1], c.lastRequest) << c.name;
        EXPECT_EQ (rig.controller().upgrade().step(), UpgradeStep::Start);
        EXPECT_TRUE (rig.device.isInBootloader());
        // No request still awaits a reply, so no later time-out can overwrite the result.
        EXPECT_FALSE (rig.controller().hasRequestsInFlight()) << c.name << ": nothing is awaited after the end";

        // A step still waiting for its delay (500 ms at the most) would have gone out by then.
        ASSERT_TRUE (testing_support::pumpPastTimers (600));
        EXPECT_EQ (icspRequests (rig.device), sent) << c.name;
    }
}

TEST (Programming, AStepWaitingForItsDelayIsNotSentAfterTheUpgradeFailed)
{
    struct Case
    {
        const char* name;
        juce::String waitingStep;
        std::function<void (DeviceRig&, TestClock&)> failWhileWaiting;
        juce::String expected;
    };

    const Case cases[] = {
        { "a second answer to START reports status 3 while CONFIRM waits", "Confirming Fw upgrade",
          [] (DeviceRig& rig, TestClock&)
          {
              // A second reply to START arrives, carrying status 3. It comes while CONFIRM is held
              // by its 100 ms delay, and the upgrade must treat it as a failure.
              rig.device.sendRaw (sysex::frame (0x00, SYSX_CMD_ICSP | SYSX_REPLY_FLAG, SYSX_CMD_ICSP_START, { 0x03 }));
          },
          "FW upgrade finished errorCode: 3h, please disconnect the device" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        DeviceRig rig (2);
        ASSERT_TRUE (connectBootloader (rig));
        TestClock clock (rig.controller());
        StatusLog log (*rig.main);
        auto& p = page (rig);
        ASSERT_TRUE (loadByHand (rig));

        click (*p.startUpgradeButton);
        ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Starting Fw upgrade (SYSX_CMD_ICSP_START)"); }));
        // Moves the held clock past START's 500 ms wait, so START goes out.
        clock.now += 500;
        ASSERT_TRUE (pumpUntil ([&] { return icspRequests (rig.device).contains ("START"); }));

        // The single "Confirming" line shows that CONFIRM's delay has begun and its request has
        // not yet gone out.
        ASSERT_TRUE (pumpUntil ([&] { return log.startingWith (k.waitingStep).size() == 1; }));
        k.failWhileWaiting (rig, clock);
        ASSERT_TRUE (pumpUntil ([&] { return rig.status() == k.expected; })) << rig.status();

        // Past the waiting step's time: it looks at the clock and must find the upgrade over.
        clock.now += 1000;
        clock.awaitRead();
        ASSERT_TRUE (rig.settle());     // a step that went out anyway has reached the device
        // CONFIRM never went out: the failure reached it while it waited.
        EXPECT_EQ (icspRequests (rig.device).joinIntoString (", "), "START");
        EXPECT_EQ (rig.status(), k.expected);
        EXPECT_EQ (rig.controller().upgrade().step(), UpgradeStep::Start);
    }
}

TEST (Programming, AStartDeliveredWhileSTARTAwaitsItsAnswerChangesNothing)
{
    DeviceRig rig (2);
    ASSERT_TRUE (connectBootloader (rig));
    TestClock clock (rig.controller());
    StatusLog log (*rig.main);
    auto& p = page (rig);
    ASSERT_TRUE (loadByHand (rig));

    // A silent device leaves START waiting for its answer until the time-out ends it.
    rig.device.setSilent (true);
    click (*p.startUpgradeButton);
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("Starting Fw upgrade (SYSX_CMD_ICSP_START)"); }));
    clock.now += 500;
    ASSERT_TRUE (pumpUntil ([&] { return icspRequests (rig.device).contains ("START"); }));

    // Delivered although the button is disabled: the upgrade that runs refuses it.
    EXPECT_FALSE (p.startUpgradeButton->isEnabled());
    // Called directly, since a click on a disabled button would not reach the page.
    p.buttonClicked (p.startUpgradeButton.get());

    // Moving the held clock by one reply time-out and checking deadlines ends START with 76h,
    // without waiting in real time.
    clock.now += MidiController::replyTimeoutMs;
    rig.controller().checkDeadlines();
    const juce::String timedOut ("FW upgrade finished errorCode: 76h, please disconnect the device");
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == timedOut; })) << rig.status();

    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (icspRequests (rig.device).joinIntoString (", "), "START");
    // One "Starting" line only: the second start did not begin a new upgrade.
    EXPECT_EQ (log.startingWith ("Starting Fw upgrade").size(), 1);
    EXPECT_EQ (rig.status(), timedOut);
}

TEST (Programming, TheResultStaysAfterTheRequestTimeOutWouldHaveRun)
{
    DeviceRig rig (2);
    ASSERT_TRUE (connectBootloader (rig));
    // The DATA failure ends the upgrade while a time-out for an earlier request may still be
    // armed.
    rig.device.failIcspStep (SYSX_CMD_ICSP_DATA, 3);

    page (rig).loadDownloadedFirmware (hexText (0x2800, image (600, q4Code)));
    const juce::String failed ("FW upgrade finished errorCode: 3h, please disconnect the device");
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == failed; }));

    // Every time-out armed before the failure has fired by then.
    ASSERT_TRUE (testing_support::pumpPastTimers (MidiController::replyTimeoutMs + 500));
    EXPECT_EQ (rig.status(), failed);
    // The failure raises no alert, and no time-out added one afterwards.
    EXPECT_EQ (DeviceRig::takeAlertText(), "");
}

TEST (Programming, ASilentBootloaderEndsTheUpgradeAfterFourSeconds)
{
    struct Case { const char* silentFrom; juce::StringArray sent; };

    // Silent from the named step on, START included: every step keeps its own time-out.
    const Case cases[] = {
        { "Starting", { "START" } },
        { "Confirming", { "START", "CONFIRM" } },
    };

    for (const auto& c : cases)
    {
        DeviceRig rig (2);
        ASSERT_TRUE (connectBootloader (rig));
        StatusLog log (*rig.main);

        // When the tool sent its last request: the time-out runs from there.
        auto lastSentAt = std::make_shared<std::atomic<juce::uint32>> (0);
        // Records the time of every send. The time-out is measured from the last request, not from
        // the start of the upgrade.
        rig.ports->setSendObserver ([lastSentAt] (const juce::String&, const juce::MidiMessage&) { *lastSentAt = juce::Time::getMillisecondCounter(); });

        // Replaces the status handler and keeps logging. The device goes silent as the named
        // step's text appears, before that step's request leaves, so the request gets no reply.
        rig.main->onStatusText = [&] (const juce::String& text)
        {
            log.texts.add (text);

            if (text.startsWith (c.silentFrom))
                rig.device.setSilent (true);
        };

        page (rig).loadDownloadedFirmware (hexText (0x2800, image (600, q4Code)));
        ASSERT_TRUE (pumpUntil ([&] { return rig.device.getReceivedRequestCount() > 0 && icspRequests (rig.device) == c.sent; }));

        const juce::String timedOut ("FW upgrade finished errorCode: 76h, please disconnect the device");
        ASSERT_TRUE (pumpUntil ([&] { return rig.status() == timedOut; }, timeoutWaitMs)) << c.silentFrom << ": " << rig.status();
        // The 50 ms slack allows for timer jitter. The time-out must still come about one full
        // reply time-out after the last request.
        EXPECT_GE (juce::Time::getMillisecondCounter() - lastSentAt->load() + 50, (juce::uint32) MidiController::replyTimeoutMs);
        EXPECT_EQ (DeviceRig::takeAlertText(), "Info. Sysex Timeout\nNo answer received from the connected device");
        // No step after the unanswered one was sent.
        EXPECT_EQ (icspRequests (rig.device), c.sent) << c.silentFrom;
        EXPECT_EQ (rig.controller().upgrade().step(), UpgradeStep::Start);
    }
}
