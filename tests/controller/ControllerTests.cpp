/*
 * Tests of the controller's request building, its read of every settings block from the device,
 * its handling of replies and its time-outs. Each test drives a DeviceRig, which holds a simulated
 * interface and the main window. Settings traffic is checked through settingsRequests(), whose
 * entries have the form "R<block>:<input>". onRequest injects a fault into the device at one
 * chosen request. pumpUntil runs the message loop until a condition holds, so replies and news get
 * processed.
 */
#include "support/DeviceRig.h"
#include "support/PageWidgets.h"
#include "ui/pages/Filter.h"
#include "ui/pages/Router.h"

#include <gtest/gtest.h>

using testing_support::hex;
using testing_support::bytesOf;
using testing_support::pumpUntil;

namespace
{
    // Lists blocks in the outer loop and inputs in the inner one, matching the order the read-all
    // asks in. With kind 2 there are 4 inputs and 3 blocks, giving 12 entries from "R0:0" to
    // "R2:3". That is the 3 * 4 expected after Read again and the 12 replies counted in the
    // lagging-thread test.
    juce::StringArray expectedReadAll (int kind)
    {
        juce::StringArray reads;

        for (int block = 0; block < 3; ++block)
            for (int input = 0; input < 2 * kind; ++input)
                reads.add ("R" + juce::String (block) + ":" + juce::String (input));

        return reads;
    }

    // A time-out test waits this long, so the controller's own reply time-out can expire inside
    // the wait and the hang margin still applies on top.
    constexpr int timeoutWaitMs = MidiController::replyTimeoutMs + testing_support::hangTimeoutMs;

    /** Runs the action once, as the tool sends that settings request ("R0:1"), before the device handles it. */
    void onRequest (DeviceRig& rig, const juce::String& request, std::function<void()> action)
    {
        // The lambda holds its own copies of request and action. Its mutable done flag makes the
        // action run at most once, even if a matching request is sent again later.
        rig.ports->setSendObserver ([request, action, done = false] (const juce::String&, const juce::MidiMessage& m) mutable
        {
            const auto r = bytesOf (m);

            // Offsets follow the requests built below: byte 6 is the command, 7 the block and 9
            // the input. The size check guards the read of byte 9. Info requests are ten bytes
            // long and get past it, so the command test is what skips them.
            if (done || r.size() <= 9 || (r[6] != SYSX_CMD_READ && r[6] != SYSX_CMD_WRITE))
                return;

            // Rebuilds the key in the same "R0:1" form as settingsRequests() and compares it with
            // the requested one exactly.
            if ((r[6] == SYSX_CMD_READ ? "R" : "W") + juce::String (r[7]) + ":" + juce::String (r[9]) == request)
            {
                done = true;
                action();
            }
        });
    }
}

TEST (BuildRequest, AssemblesEveryRequestKind)
{
    DeviceRig rig (4, false);
    auto& c = rig.controller();
    c.setProduct (4);

    // The info request carries no block and no input bytes.
    ASSERT_EQ (c.buildRequest (SYSX_CMD_INFO, 0, nullptr, 0), SYSX_OK);
    EXPECT_EQ (hex (bytesOf (c.lastRequest())), "F0 00 20 63 0F 17 01 00 01 F7");

    // Input 3 left to read, as a read-all that has done inputs 0 to 2 leaves it.
    c.markAllToRead();

    // Completing inputs 0 to 2 of MessageFilter leaves input 3 as the only pending one. The read
    // that follows names it, as the 03 in byte 9.
    for (int input = 0; input < 3; ++input)
        c.completePending (true, SettingsBlock::MessageFilter, input);

    ASSERT_EQ (c.buildRequest (SYSX_CMD_READ, SettingsBlock::MessageFilter, nullptr, 0), SYSX_OK);
    EXPECT_EQ (hex (bytesOf (c.lastRequest())), "F0 00 20 63 0F 17 02 02 12 03 19 F7");

    // A write is only built for a block with something to send. Editing input 0 makes it pending.
    // The value 0xFFFF, cut into 7-bit groups from the top, gives the 03 7F 7F in the request.
    c.setByUser (SettingsBlock::ChannelFilter);
    ASSERT_TRUE (c.editChannelFilter (0, 0xFFFF));
    ASSERT_EQ (c.buildRequest (SYSX_CMD_WRITE, SettingsBlock::ChannelFilter, nullptr, 0), SYSX_OK);
    EXPECT_EQ (hex (bytesOf (c.lastRequest())), "F0 00 20 63 0F 17 03 01 01 00 03 7F 7F 06 F7");

    const std::uint32_t address = 0x12345678;
    ASSERT_EQ (c.buildRequest (SYSX_CMD_ICSP, SYSX_CMD_ICSP_ADDRESS, &address, 1), SYSX_OK);
    // The expected checksum is computed here over the seven bytes from the command on, so it is
    // not written out by hand.
    EXPECT_EQ (hex (bytesOf (c.lastRequest())), "F0 00 20 63 0F 17 04 03 08 67 0A 0D 09 " + hex ({ sysex::checksum (bytesOf (c.lastRequest()).data() + 6, 7) }) + " F7");

    std::uint32_t words[64] {};
    // Sixty-four data words give a 331-byte message. This checks the length only, not the content.
    ASSERT_EQ (c.buildRequest (SYSX_CMD_ICSP, SYSX_CMD_ICSP_DATA, words, 64), SYSX_OK);
    EXPECT_EQ (c.lastRequest().getRawDataSize(), 331);
}

TEST (BuildRequest, RefusalsSendNothingAndKeepTheLastRequest)
{
    // Built without a connection, so no block is pending to read or write.
    DeviceRig rig (2, false);
    auto& c = rig.controller();
    c.setProduct (2);
    ASSERT_EQ (c.buildRequest (SYSX_CMD_INFO, 0, nullptr, 0), SYSX_OK);
    const auto before = hex (bytesOf (c.lastRequest()));

    struct Case { std::uint8_t command, subCommand; int expected; };
    const Case cases[] = {
        { SYSX_CMD_SYSTEM, 0, SYSX_ERR_UNKNOWN },
        { SYSX_CMD_INFO, 1, SYSX_ERR_UNKNOWN },
        { SYSX_CMD_READ, 3, SYSX_ERR_UNKNOWN },
        { SYSX_CMD_READ, SettingsBlock::Routing, SYSX_ERR_NOTHING_PENDING },
        { SYSX_CMD_WRITE, SettingsBlock::MessageFilter, SYSX_ERR_NOTHING_PENDING },
        { SYSX_CMD_ICSP, 2, SYSX_ERR_UNKNOWN },
        { SYSX_CMD_ICSP, 5, SYSX_ERR_UNKNOWN },
        { SYSX_CMD_ICSP, 8, SYSX_ERR_UNKNOWN },
        { 5, 0, SYSX_ERR_UNKNOWN },
    };

    for (const auto& k : cases)
    {
        EXPECT_EQ (c.buildRequest (k.command, k.subCommand, nullptr, 0), k.expected) << (int) k.command << "/" << (int) k.subCommand;
        // A refused request must leave the previously built message untouched.
        EXPECT_EQ (hex (bytesOf (c.lastRequest())), before);
    }

    // Without an open output a request simply goes nowhere.
    c.closeOutput();
    // With the output closed the request is still counted as in flight. Opening an empty device
    // name fails with -1 and leaves no output.
    c.sendRequest (4.0f);
    EXPECT_TRUE (c.hasRequestsInFlight());
    EXPECT_EQ (c.openOutput ({}), -1);
    EXPECT_FALSE (c.hasOutput());
}

TEST (ReadAll, ReadsEveryBlockOfEveryInputInOrder)
{
    for (int kind : { 2, 4 })
    {
        DeviceRig rig (kind);
        ASSERT_TRUE (rig.connect()) << "kind " << kind << ": " << rig.status();

        // Each kind doubles the number of inputs, so the same order is checked for 4 and 8 inputs.
        EXPECT_EQ (rig.settingsRequests(), expectedReadAll (kind)) << "kind " << kind;
        EXPECT_EQ (rig.controller().firstPendingBlock(), 255);
        EXPECT_FALSE (rig.controller().hasRequestsInFlight());
    }
}

TEST (ReadAll, StoresWhatTheDeviceHolds)
{
    // Not plugged yet, so the tables set next are the ones the read-all finds on connect.
    DeviceRig rig (3, false);
    rig.device.setRoutingTable ({ 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0 });
    rig.device.setChannelFilters ({ 0x8001, 0, 0, 0, 0, 0xFFFF, 0, 0 });
    auto lists = rig.device.getMessageFilters();
    lists[2][0] = 0xF8;
    lists[2][17] = 0x42;
    rig.device.setMessageFilters (lists);
    rig.device.plug (*rig.ports);

    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();
    // Entry 4 of the routing table set above is 0x55.
    EXPECT_EQ (c.tables().routing (4), 0x55);
    EXPECT_EQ (c.tables().channels (0), 0x8001);
    EXPECT_EQ (c.tables().channels (5), 0xFFFF);
    EXPECT_EQ (c.tables().messages (2)[0], 0xF8);
    EXPECT_EQ (c.tables().messages (2)[17], 0x42);
}

TEST (Replies, BackToBackRepliesAreEachProcessedOnce)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();

    // Two replies sent with nothing between them. Both must be taken out of the receive queue and
    // applied, and the queue must end empty.
    rig.device.sendRaw (sysex::frame (0x15, 0x42, SettingsBlock::Routing, { 0x01, 0x00, 0x05, 0x05 }));
    rig.device.sendRaw (sysex::frame (0x15, 0x42, SettingsBlock::Routing, { 0x01, 0x01, 0x06, 0x06 }));

    ASSERT_TRUE (pumpUntil ([&] { return c.tables().routing (1) == 0x66; }));
    EXPECT_EQ (c.tables().routing (0), 0x55);
    EXPECT_EQ (c.queuedReplyCount(), 0);
}

TEST (Replies, ADoubledReplyDoesNotDoubleTheTransfer)
{
    DeviceRig rig (2);
    // Each of the next three replies arrives twice. The request list must still be the plain
    // read-all, with no extra requests.
    rig.device.duplicateNextReplies (3);
    ASSERT_TRUE (rig.connect());
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.settingsRequests(), expectedReadAll (2));
    EXPECT_FALSE (rig.controller().hasRequestsInFlight());
}

TEST (Replies, WhatIsNotAReplyOfTheChosenInputChangesNothing)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();
    const auto routing = c.tables().routingTable();
    const auto status = rig.status();

    const auto reply = sysex::frame (0x15, 0x42, SettingsBlock::Routing, { 0x01, 0x00, 0x0F, 0x0F });
    // Each of the three messages here must be ignored: a reply on another input, sysex not meant
    // for the tool, and an oversized message.
    rig.device.sendRaw (reply, rig.unrelated.input);    // from another input
    rig.device.sendUnrelatedSysex();
    rig.device.sendOversizedSysex (300);                // longer than the receive copy: dropped whole
    ASSERT_TRUE (rig.syncWithDevice());

    EXPECT_EQ (c.tables().routingTable(), routing);
    EXPECT_EQ (rig.status(), status);
    EXPECT_EQ (c.queuedReplyCount(), 0);

    // The chosen input still works afterwards.
    rig.device.sendRaw (reply);
    // The same reply on the chosen input is applied, so the rejections above left the receiver
    // working.
    EXPECT_TRUE (pumpUntil ([&] { return c.tables().routing (0) == 0xFF; }));
}

TEST (Timeout, ADroppedReplyEndsTheTransferOnceWithoutRepeating)
{
    DeviceRig rig (2);
    // Installed before the first tick, so the very first read of the read-all loses its reply.
    onRequest (rig, "R0:0", [&rig] { rig.device.dropNextReplies (1); });     // the answer to the first read of the read-all
    rig.tick();

    ASSERT_TRUE (pumpUntil ([&] { return rig.status().contains ("76h"); }, timeoutWaitMs));
    EXPECT_EQ (rig.status(), "Error while reading/writing settings errorCode: 76h");
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. Sysex Timeout\nNo answer received from the connected device");
    EXPECT_EQ (rig.controller().firstPendingBlock(), 255);
    EXPECT_FALSE (rig.controller().hasRequestsInFlight());

    const auto requests = rig.settingsRequests();
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.settingsRequests(), requests) << "nothing is repeated";
    EXPECT_EQ (requests, juce::StringArray ("R0:0")) << "the transfer ends at the read that got no answer";
}

TEST (Timeout, ThePagesStayUsableAndReadAgainReadsEverything)
{
    DeviceRig rig (2);
    // The reply to the third input of block 1 is dropped, in the middle of the read-all.
    onRequest (rig, "R1:2", [&rig] { rig.device.dropNextReplies (1); });     // a read in the middle of the read-all
    rig.tick();
    ASSERT_TRUE (pumpUntil ([&] { return rig.status().contains ("76h"); }, timeoutWaitMs));
    DeviceRig::takeAlertText();

    // What failed is on the status line, and the pages are not left waiting for an answer that will not come.
    auto& again = rig.main->getReadAgainButton();
    EXPECT_TRUE (again.isVisible());
    EXPECT_TRUE (page_widgets::get<juce::TextButton> (*rig.main->getRouter(), "Reset").isEnabled());
    EXPECT_TRUE (page_widgets::get<juce::TextButton> (*rig.main->getFilter(), "Reset").isEnabled());

    // The observer is removed and the request log cleared, so only the requests made by Read again
    // are counted.
    rig.ports->setSendObserver (nullptr);
    rig.device.clearReceivedRequests();
    page_widgets::click (again);
    ASSERT_TRUE (rig.finishTransfer());
    EXPECT_FALSE (again.isVisible());
    EXPECT_EQ (rig.settingsRequests().size(), 3 * 4) << "every block of every input read once more";

    const auto routing = rig.device.getRoutingTable();
    const auto channels = rig.device.getChannelFilters();

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (rig.controller().tables().routing (i), routing[(size_t) i]);
        EXPECT_EQ (rig.controller().tables().channels (i), channels[(size_t) i]);
        EXPECT_EQ (rig.controller().tables().knowledgeOf (SettingsBlock::MessageFilter, i), SettingsTables::Knowledge::read);
    }
}

TEST (Timeout, ABadChecksumIsReportedThenTheRequestTimesOut)
{
    DeviceRig rig (2);
    // A garbled reply is reported as 7Eh but does not complete the request. The request stays
    // pending until the time-out reports 76h and clears it.
    onRequest (rig, "R0:1", [&rig] { rig.device.corruptNextReplies (1); });  // the answer to the second read
    rig.tick();

    ASSERT_TRUE (pumpUntil ([&] { return rig.status().contains ("7Eh"); }));
    EXPECT_EQ (rig.status(), "Error while reading/writing settings errorCode: 7Eh");
    EXPECT_NE (rig.controller().firstPendingBlock(), 255);

    ASSERT_TRUE (pumpUntil ([&] { return rig.status().contains ("76h"); }, timeoutWaitMs));
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. Sysex Timeout\nNo answer received from the connected device");
    EXPECT_EQ (rig.controller().firstPendingBlock(), 255);
}

TEST (Replies, WhoTheDeviceIsIsToldBeforeWhatWentWrongLaterWhenTheMessageThreadLags)
{
    // A busy message thread: the whole read runs on the MIDI thread, its last reply garbled, before any news is heard.
    struct Heard : MidiController::Listener
    {
        juce::StringArray events;
        // Only an information text with a line break counts, so plain status messages passed
        // through this callback are not logged as information.
        void informationTextChanged (const juce::String& text) override   { if (text.contains ("\n")) events.add ("information"); }
        void deviceIdentified (const DeviceIdentity&) override           { events.add ("identified"); }
        void statusTextChanged (const juce::String& text) override        { if (text.contains ("7Eh")) events.add ("garbled"); }
    } heard;

    DeviceRig rig (2);
    auto& c = rig.controller();
    c.addListener (&heard);
    std::atomic<bool> lastReadSent { false };
    // Corrupts the reply to the last read of the read-all. The flag is set when that read goes
    // out.
    onRequest (rig, "R2:3", [&] { rig.device.corruptNextReplies (1); lastReadSent = true; });
    rig.tick();

    const auto deadline = juce::Time::getMillisecondCounter() + testing_support::hangTimeoutMs;
    // The wait sleeps without pumping messages, so nothing queued reaches the message thread. It
    // waits for the info reply plus all 12 settings replies.
    while (! (lastReadSent && c.queuedReplyCount() == 1 + 12) && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
    ASSERT_EQ (c.queuedReplyCount(), 1 + 12) << "every reply waits for the message thread";

    ASSERT_TRUE (pumpUntil ([&] { return heard.events.contains ("garbled"); }));
    // Although all replies were queued at once, the news must come out in arrival order: identity
    // first, then the checksum error.
    EXPECT_EQ (heard.events.joinIntoString (", "), "information, identified, garbled");
    c.removeListener (&heard);
}

TEST (Timeout, ASilentDeviceDuringTheFirstReadEndsInTheTimeout)
{
    DeviceRig rig (2);
    // The silent device records requests but answers none, so after the first tick only the info
    // request is counted.
    rig.device.setSilent (true);
    rig.tick();
    ASSERT_TRUE (pumpUntil ([&] { return rig.device.getReceivedRequestCount() == 1; }));

    // The information arrives; the first read that its processing sends is never answered.
    rig.device.sendRaw (DeviceRig::infoReply (0x15, 1, 2, 0x15, { 1, 2, 3 }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.controller().mode() == LinkMode::application; }));
    EXPECT_TRUE (rig.controller().hasRequestsInFlight()) << "the first read keeps its own time-out";

    ASSERT_TRUE (pumpUntil ([&] { return rig.status().contains ("76h"); }, timeoutWaitMs));
    EXPECT_FALSE (rig.controller().hasRequestsInFlight());
    EXPECT_EQ (rig.controller().firstPendingBlock(), 255);
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. Sysex Timeout\nNo answer received from the connected device");
}

TEST (Timeout, ALateReplyIsStillAppliedAndEndsTheChain)
{
    DeviceRig rig (1);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();
    // Calling the deadline check with nothing in flight must raise no alert.
    c.checkDeadlines();      // with nothing awaited the timer only stops
    EXPECT_EQ (DeviceRig::takeAlertText(), juce::String());

    rig.main->setStatusText ("x");
    // A reply no request asked for is still applied to the routing table. Applying it also resets
    // the status text that was set to "x" just before.
    rig.device.sendRaw (sysex::frame (0x14, 0x42, SettingsBlock::Routing, { 0x01, 0x01, 0x03, 0x00 }));
    ASSERT_TRUE (pumpUntil ([&] { return c.tables().routing (1) == 0x03; }));
    EXPECT_TRUE (pumpUntil ([&] { return rig.status() == "-"; }));
}
