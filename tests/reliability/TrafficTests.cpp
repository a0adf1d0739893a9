// What else arrives on MIDI inputs: floods of unrelated messages, SysEx longer than any reply,
// and an interface that names a product the tool does not know.
#include "FaultRig.h"

using namespace reliability;
using testing_support::pumpUntil;

namespace
{
    /**
        Unrelated traffic at a steady rate from its own thread: SysEx of other makers and channel and
        real-time messages on the device's own port, and on another input, besides messages that look
        like replies but come from that other input.
    */
    class Flood : private juce::Thread
    {
    public:
        // perMillisecond is the rate divided by 1000 in integer arithmetic. floodRate 4000 gives 4
        // iterations per pass of run, while any rate under 1000 gives 0 and leaves the thread only
        // waiting. The thread starts here, so the flood runs from construction.
        Flood (DeviceRig& r, int messagesPerSecond) : juce::Thread ("Flood"), rig (r), perMillisecond (messagesPerSecond / 1000)
        {
            startThread();
        }

        ~Flood() override
        {
            // The observer is cleared before the thread stops because it captures this and calls
            // sent(). Otherwise a request the tool sends during or after destruction would wait on
            // a flood that no longer exists.
            rig.ports->setSendObserver (nullptr);
            // Waits at most hangTimeoutMs for run to see threadShouldExit, which it checks about
            // every millisecond.
            stopThread (testing_support::hangTimeoutMs);
        }

        // Grows by three per inner iteration, one for each source, so it always moves in steps of
        // 3.
        int sent() const    { return count.load(); }

        /**
            From now on every request the tool sends waits until the flood has sent that many more messages,
            so the flood runs through every exchange however the threads are scheduled.
        */
        void interleaveWithRequests (int messagesBetween)
        {
            // The observer runs on whichever thread sends the request and blocks it there. For
            // example, with sent() at 120 and messagesBetween 40, the send waits until the count
            // reaches 162, the first step of three at or past 160. The hangTimeoutMs deadline lets
            // a send go on if the flood has stopped, so the test fails on its assertions instead
            // of hanging.
            rig.ports->setSendObserver ([this, messagesBetween] (const juce::String&, const juce::MidiMessage&)
            {
                const auto target = sent() + messagesBetween;
                const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;

                while (sent() < target && juce::Time::getMillisecondCounter() < deadline)
                    juce::Thread::sleep (1);
            });
        }

    private:
        void run() override
        {
            // A routing reply for input 0 that no device sent: taken from another input it must change nothing.
            const auto fakeReply = sysex::frame (productCode, SYSX_CMD_READ | SYSX_REPLY_FLAG, SettingsBlock::Routing, { 0x01, 0x00, 0x0A, 0x0A });
            const Bytes traffic[] = {
                { 0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7 },                                    // another maker's SysEx
                { 0xF0, 0x00, 0x20, 0x63, 0x0F, productCode, 0x02, 0x00, 0x01, 0x00, 0x03, 0xF7 },   // a request, not a reply
                { 0x90, 0x3C, 0x64 }, { 0x80, 0x3C, 0x00 }, { 0xB0, 0x07, 0x64 }, { 0xE0, 0x00, 0x40 },
                { 0xF8 }, { 0xFE },
            };

            // The controller is looked up once before the loop. deliver hands it the look-alike
            // reply tagged with the unrelated input's identifier, while sendFromSource passes the
            // same traffic through the port layer.
            auto* controller = &rig.controller();
            std::size_t next = 0;

            while (! threadShouldExit())
            {
                for (int i = 0; i < perMillisecond; ++i)
                {
                    // Cycles through the eight messages in order, one per iteration, so each kind
                    // recurs every eight iterations. next is touched only on this thread.
                    const auto& bytes = traffic[next++ % std::size (traffic)];
                    const juce::MidiMessage message (bytes.data(), (int) bytes.size());

                    // Each iteration puts the same message on the device's own port and on the
                    // unrelated input, then the look-alike reply on the unrelated input only.
                    rig.device.sendRaw (bytes);
                    rig.ports->sendFromSource (rig.unrelated.input, message);
                    controller->deliver (rig.unrelated.input,
                                                           juce::MidiMessage (fakeReply.data(), (int) fakeReply.size()));
                    count += 3;
                }

                // Waits about a millisecond, or less if stopThread signals, so the rate stays near
                // perMillisecond iterations per millisecond and exit is prompt.
                wait (1);
            }
        }

        DeviceRig& rig;
        const int perMillisecond;
        std::atomic<int> count { 0 };
    };

    constexpr int floodRate = 4000;     // messages per second of each kind of source

    // Builds the requests a complete read-all makes, block by block and input by input within each
    // block, in the form rig.settingsRequests records them. With 2 * kind inputs, kind 2 gives
    // R0:0 to R0:3, then R1:0 to R1:3, and so on.
    juce::StringArray readAllRequests()
    {
        juce::StringArray reads;

        for (int block = 0; block < SettingsBlock::count; ++block)
            for (int input = 0; input < 2 * kind; ++input)
                reads.add ("R" + juce::String (block) + ":" + juce::String (input));

        return reads;
    }
}

//==============================================================================
TEST (Flood, DuringAReadAllEverySettingIsReadOnce)
{
    DeviceRig rig (kind, false);
    giveDistinctiveSettings (rig.device);
    rig.device.plug (*rig.ports);
    rig.device.setReplyDelay (20);      // a read-all that lasts long enough to be flooded

    // Each request of the read-all is held until 40 more flood messages have gone out, so flood
    // traffic lands between every request and its reply.
    Flood flood (rig, floodRate);
    flood.interleaveWithRequests (40);
    // Waiting for more than 300 messages before connecting makes sure the thread is already
    // running when the first request is sent.
    ASSERT_TRUE (pumpUntil ([&] { return flood.sent() > 300; }));
    const auto sentBefore = flood.sent();
    ASSERT_TRUE (rig.connect()) << rig.status();
    EXPECT_GT (flood.sent() - sentBefore, 300) << "the flood ran through the read-all";

    // An exact, ordered match: a look-alike reply taken as an answer would skip or repeat a read
    // and change this list.
    EXPECT_EQ (rig.settingsRequests(), readAllRequests());
    EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);
    // The delay is removed so the replug check that follows waits on no artificial reply delay.
    rig.device.setReplyDelay (0);
    expectSettingsWorkAfterReplug (rig);
    EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig)) << "the flood's look-alike replies changed nothing";
}

TEST (Flood, DuringAnUpgradeEveryWordIsTheImage)
{
    DeviceRig rig (kind);
    // The upgrade runs against a device already in its bootloader. Its recorded requests are
    // cleared so icspRequests counts only this upgrade's steps.
    ASSERT_TRUE (fw::connectBootloader (rig));
    rig.device.clearReceivedRequests();
    rig.device.setReplyDelay (10);
    const auto image = fw::image (4000, productCode);
    fw::StatusLog log (*rig.main);

    Flood flood (rig, floodRate);
    flood.interleaveWithRequests (40);
    fw::page (rig).loadDownloadedFirmware (fw::hexText (fw::applicationStart, image));
    ASSERT_TRUE (pumpUntil ([&] { return log.contains (upgradeSuccess); })) << log.texts.joinIntoString (" | ");
    EXPECT_GT (flood.sent(), 1000) << "the flood ran through the upgrade";

    const auto steps = fw::icspRequests (rig.device);
    // START and CONFIRM, sixteen ADDRESS and DATA pairs and one more step. A request repeated or
    // skipped because of the flood would change this count.
    EXPECT_EQ (steps.size(), 2 + 2 * 16 + 1) << steps.joinIntoString (", ");
    EXPECT_TRUE (everyDataWordIsTheImage (rig.device, image));
    EXPECT_TRUE (flashHoldsTheImage (rig.device, image));
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);
}

TEST (Flood, RepliesArrivingFasterThanTheyAreHandledAreBoundedAndCounted)
{
    DeviceRig rig (kind, false);
    giveDistinctiveSettings (rig.device);
    rig.device.plug (*rig.ports);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();

    // The device's own port delivers replies while the message thread is busy: here, in this loop.
    const auto ack = sysex::frame (productCode, SYSX_CMD_WRITE | SYSX_REPLY_FLAG, SettingsBlock::Routing, { 0x01, 0x00 });
    const juce::MidiMessage message (ack.data(), (int) ack.size());
    const auto input = rig.device.getProtocolInputIdentifier();
    constexpr int floodSize = 20000;

    for (int i = 0; i < floodSize; ++i)
        c.deliver (input, message);

    // The queue stops growing at maxQueuedReplies and every later reply is counted as dropped. Of
    // the 20000 deliveries, maxQueuedReplies are queued and the remaining 20000 minus that are
    // dropped.
    EXPECT_EQ (c.queuedReplyCount(), MidiController::maxQueuedReplies);
    EXPECT_EQ (c.droppedReplyCount(), floodSize - MidiController::maxQueuedReplies);

    // Handling the queued acks may take long, hence the 30 second limit. Afterwards the settings
    // shown, and those after a replug, must still match the device, so the unsolicited acks
    // changed nothing.
    ASSERT_TRUE (pumpUntil ([&] { return c.queuedReplyCount() == 0; }, 30000));
    EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));
    expectSettingsWorkAfterReplug (rig);
}

//==============================================================================
TEST (LongSysex, IsDroppedWholeDuringAReadAllAndAnUpgrade)
{
    // Longer than the 256 bytes the receive path copies; each starts like an information reply.
    for (const int length : { 257, 300, 5000 })
    {
        // Each length is reported with any failure inside the loop.
        SCOPED_TRACE (length);

        {
            DeviceRig rig (kind, false);
            giveDistinctiveSettings (rig.device);
            rig.device.plug (*rig.ports);
            FaultInjector injector (rig);
            // The oversized message goes out when the device receives the first read of the
            // ChannelFilter block for input 1, the sixth read of the read-all.
            injector.arm ({ SYSX_CMD_READ, SettingsBlock::ChannelFilter, 1 }, 0, [&] { rig.device.sendOversizedSysex (length); });

            ASSERT_TRUE (rig.connect()) << rig.status();
            EXPECT_TRUE (injector.hasFired());
            // Each request is still made once and in order, and the information line still names
            // the product. The dropped message neither answered a request nor replaced the
            // information.
            EXPECT_EQ (rig.settingsRequests(), readAllRequests());
            EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));
            EXPECT_EQ (rig.info().upToFirstOccurrenceOf ("\n", false, false), "Q4PORT Pro");
        }

        {
            DeviceRig rig (kind);
            ASSERT_TRUE (fw::connectBootloader (rig));
            FaultInjector injector (rig);
            // Here the trigger is the second DATA request of the upgrade, occurrence 1.
            injector.arm ({ SYSX_CMD_ICSP, SYSX_CMD_ICSP_DATA, -1 }, 1, [&] { rig.device.sendOversizedSysex (length); });
            const auto image = upgradeImage();

            fw::page (rig).loadDownloadedFirmware (fw::hexText (fw::applicationStart, image));
            // Success and the flash holding the image show the upgrade carried on past the dropped
            // message.
            ASSERT_TRUE (pumpUntil ([&] { return rig.status() == upgradeSuccess; })) << rig.status();
            EXPECT_TRUE (injector.hasFired());
            EXPECT_TRUE (flashHoldsTheImage (rig.device, image));
        }
    }
}

//==============================================================================
TEST (UnknownProduct, IsShownAsTheDeviceNamesItAndNothingIsReadOrWritten)
{
    struct Case
    {
        const char* what;
        std::uint8_t productByte, productId;
        juce::String info, status;
    };

    const Case cases[] = {
        { "an application of a model not in the table", 0x30, 0x30,
          "\nFirmware: V1.2\nSerial: 000000010000000200000003", "USB Midi device found, reading information..." },
        { "a known model naming an unknown product", 0x15, 0x7F,
          "Q4PORT Pro\nFirmware: V1.2\nSerial: 000000010000000200000003", "USB Midi device found, reading information..." },
        { "a bootloader of an unknown model", 0x00, 0x09,
          "Vexlo Q18PORT Bootloader\nFirmware: V1.2\nSerial: 000000010000000200000003", "Bootloader connected" },
        { "a product byte of FF, which is no reply", 0xFF, 0x15, "Information: -\n", settingsTimeout },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        DeviceRig rig (kind);
        // While silent, the device records the information request without answering it, so the
        // hand-built reply sent next is the only one the tool sees.
        rig.device.setSilent (true);
        rig.tick();
        // Waiting for exactly one request makes sure the tool has asked before the hand-built
        // reply arrives.
        ASSERT_TRUE (pumpUntil ([&] { return rig.device.getReceivedRequestCount() == 1; }));
        // infoReply is built from each case's product byte and product id. The other arguments are
        // the same in every case, which is why the expected texts share their firmware and serial
        // lines.
        rig.device.sendRaw (DeviceRig::infoReply (k.productByte, 1, 2, k.productId, { 1, 2, 3 }));

        // Status and information are polled together until both match or timeoutWaitMs passes.
        EXPECT_TRUE (pumpUntil ([&] { return rig.status() == k.status && rig.info() == k.info; }, timeoutWaitMs))
            << rig.status() << " / " << rig.info();
        // Draining the message queue first lets any read the tool would start be recorded before
        // the empty list is checked.
        ASSERT_TRUE (testing_support::drainMessages());
        EXPECT_EQ (rig.settingsRequests(), juce::StringArray()) << "nothing to read from a product without known inputs";
        EXPECT_EQ (rig.controller().firstPendingBlock(), 255);

        // Once answering again, the device must work normally after a replug in every case.
        rig.device.setSilent (false);
        expectSettingsWorkAfterReplug (rig);
    }
}
