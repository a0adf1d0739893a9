/*
 * Drives the filter page against a simulated device, checking the exact bytes of requests and
 * acknowledgements, the one-second delay between an edit and its write, how message-kind slots are
 * filled and cleared, Reset writing every input, the selector's items, which widgets are enabled
 * as the link and transfers change, which read replies redraw the page, and edits refused before
 * anything is read. The helpers find widgets by their text and read the page's shown state back as
 * a mask or a list of ticked kinds. Each test connects its rig before touching the page. Calling
 * timerCallback directly sends a pending write at once, and finishTransfer waits until it ends.
 */
#include "support/DeviceRig.h"
#include "support/PageWidgets.h"
#include "ui/pages/Filter.h"

#include <gtest/gtest.h>


using testing_support::hex;
using testing_support::pumpUntil;
using namespace page_widgets;

namespace
{
    // The texts of the 18 tick boxes, which are also how the helpers find them; the index of each
    // text pairs it with the byte at the same index of kindStatus.
    const juce::StringArray kindTexts { "Note Off", "Note On", "Key Pressure", "Program Change", "Control Change",
                                        "Channel Pressure", "Pitch Bend", "System Exclusive", "Midi Time Code",
                                        "Song Pointer Pos", "Song Select", "Tune Request", "Clock", "Start",
                                        "Continue", "Stop", "Active Sense", "System Reset" };

    // The status byte of each kind, in the order of kindTexts; it is used to build the slot lists
    // the tests expect.
    const std::uint8_t kindStatus[] { 0x80, 0x90, 0xA0, 0xC0, 0xB0, 0xD0, 0xE0, 0xF0, 0xF1,
                                      0xF2, 0xF3, 0xF6, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF };

    Filter& filterOf (DeviceRig& rig)
    {
        return *rig.main->getFilter();
    }

    // Bit n-1 is set when channel button n is on: with buttons 1 and 3 on, the mask is 0x0001 |
    // 0x0004 = 0x0005.
    std::uint16_t shownMask (Filter& page)
    {
        std::uint16_t mask = 0;

        for (int n = 1; n <= 16; ++n)
            if (get<juce::TextButton> (page, juce::String (n)).getToggleState())
                mask = (std::uint16_t) (mask | (1u << (n - 1)));

        return mask;
    }

    // Ticked kinds come back in kindTexts order rather than click order, so "Note On" always comes
    // before "Clock" in the expected lists.
    juce::StringArray tickedKinds (Filter& page)
    {
        juce::StringArray ticked;

        for (auto& text : kindTexts)
            if (get<juce::ToggleButton> (page, text).getToggleState())
                ticked.add (text);

        return ticked;
    }

    /** Every editing widget of the page: the 16 channel buttons and the 18 tick boxes. */
    juce::Array<juce::Button*> editingWidgets (Filter& page)
    {
        juce::Array<juce::Button*> widgets;

        for (int n = 1; n <= 16; ++n)
            widgets.add (&get<juce::TextButton> (page, juce::String (n)));

        for (auto& text : kindTexts)
            widgets.add (&get<juce::ToggleButton> (page, text));

        return widgets;
    }

    // Tests compare this with widgets.size() to mean all are enabled, and with 0 to mean none is.
    int countEnabled (const juce::Array<juce::Button*>& widgets)
    {
        int n = 0;

        for (auto* w : widgets)
            n += w->isEnabled() ? 1 : 0;

        return n;
    }

    // A channel-filter read reply for one input, with the 16-bit mask packed into three bytes
    // after the input byte.
    sysex::Bytes channelFilterReply (std::uint8_t product, std::uint8_t input, std::uint16_t mask)
    {
        const auto packed = sysex::packWord16 (mask);
        return sysex::frame (product, SYSX_CMD_READ | SYSX_REPLY_FLAG, SettingsBlock::ChannelFilter,
                             { 0x01, input, packed[0], packed[1], packed[2] });
    }
}

//==============================================================================
TEST (FilterWire, RequestsAndAcknowledgementAsOnTheWire)
{
    {
        // A kind-2 rig in a scope of its own, destroyed before the second rig is built: it keeps
        // only the requests longer than 9 bytes whose byte 6 is the read command, byte 7 the
        // channel-filter block and byte 9 input 2, and expects exactly one of them.
        DeviceRig rig (2);
        ASSERT_TRUE (rig.connect());

        juce::StringArray channelReads;

        for (auto& r : rig.device.getReceivedRequests())
            if (r.size() > 9 && r[6] == SYSX_CMD_READ && r[7] == SettingsBlock::ChannelFilter && r[9] == 2)
                channelReads.add (hex (r));

        EXPECT_EQ (channelReads, juce::StringArray ("F0 00 20 63 0F 15 02 01 01 02 06 F7"));
    }

    DeviceRig rig (1);
    ASSERT_TRUE (rig.connect());
    auto& page = filterOf (rig);

    // Channels 1 and 16 set bits 0 and 15, so after timerCallback writes at once the device holds
    // 0x8001.
    choose (selector (page), 0);
    ASSERT_TRUE (click (get<juce::TextButton> (page, "1")));
    ASSERT_TRUE (click (get<juce::TextButton> (page, "16")));
    page.timerCallback();
    ASSERT_TRUE (rig.finishTransfer());
    EXPECT_EQ (hex (rig.device.getReceivedRequests().back()), "F0 00 20 63 0F 14 03 01 01 00 01 00 40 46 F7");
    EXPECT_EQ (rig.device.getChannelFilters()[0], 0x8001);

    choose (selector (page), 1);
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "Clock")));
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "Active Sense")));
    page.timerCallback();
    ASSERT_TRUE (rig.finishTransfer());

    // The 32 zero bytes of the request are built by the loop below rather than written out.
    juce::String zeros;

    for (int i = 0; i < 32; ++i)
        zeros << "00 ";

    EXPECT_EQ (hex (rig.device.getReceivedRequests().back()), "F0 00 20 63 0F 14 03 02 12 01 08 0F 0E 0F " + zeros + "4C F7");
    EXPECT_EQ (hex (rig.device.getSentReplies().back()), "F0 00 20 63 0F 14 43 02 12 01 58 F7");
}

//==============================================================================
TEST (FilterEdits, AChannelClickIsWrittenOneSecondAfterTheLastClick)
{
    // Two clicks 400 ms apart, on the real clock: the cleared mask goes once, a second after the last click.
    // That needs the second click before the first one's second is up. Where a busy machine was slower (the
    // first write had gone out), the round shows nothing either way and is played again on a fresh rig.
    std::unique_ptr<DeviceRig> rig;
    // Kept outside the loop because the elapsed time after the loop is measured from the round
    // that succeeded.
    juce::uint32 lastClick = 0;

    for (int round = 1;; ++round)
    {
        rig.reset();
        rig = std::make_unique<DeviceRig> (1);
        ASSERT_TRUE (rig->connect());
        auto& page = filterOf (*rig);
        auto& channel16 = get<juce::TextButton> (page, "16");
        choose (selector (page), 0);

        ASSERT_TRUE (click (channel16));
        ASSERT_TRUE (testing_support::pumpPastTimers (400));
        lastClick = juce::Time::getMillisecondCounter();      // before the click, so the second is measured from no later
        const auto clicked = click (channel16);

        // No write has gone out yet, so the second click came within the first click's second, and
        // this round counts.
        if (rig->settingsWrites().isEmpty())
        {
            ASSERT_TRUE (clicked);
            break;
        }

        // At most four rounds are played before the test gives up.
        ASSERT_LT (round, 5) << "in every round the first click's write went out before the second click";
    }

    auto& page = filterOf (*rig);
    auto& c = rig->controller();
    auto& channel16 = get<juce::TextButton> (page, "16");
    EXPECT_FALSE (channel16.getToggleState());

    ASSERT_TRUE (pumpUntil ([&] { return ! rig->settingsWrites().isEmpty(); }));
    // At least 950 ms since just before the second click; the small margin below 1000 allows for
    // timer granularity.
    EXPECT_GE (juce::Time::getMillisecondCounter() - lastClick, 950u);
    ASSERT_TRUE (rig->finishTransfer());
    EXPECT_FALSE (page.isTimerRunning()) << "no other write is due";
    EXPECT_EQ (rig->settingsWrites(), juce::StringArray ("W1:0"));
    EXPECT_EQ (hex (rig->device.getReceivedRequests().back()), "F0 00 20 63 0F 14 03 01 01 00 00 00 00 05 F7");

    // A click updates the link's table at once, 0x8000 for channel 16, and restarts the page's
    // one-second timer, while the write count stays at 1 until the timer fires.
    ASSERT_TRUE (click (channel16));
    EXPECT_EQ (c.tables().channels (0), 0x8000);
    EXPECT_TRUE (channel16.getToggleState());
    EXPECT_EQ (channel16.findColour (juce::TextButton::buttonOnColourId), juce::Colour (0xffff7f50));
    EXPECT_TRUE (page.isTimerRunning());
    EXPECT_EQ (page.getTimerInterval(), 1000);
    EXPECT_EQ (rig->settingsWrites().size(), 1);

    // Fires the timer by hand instead of waiting the second.
    page.timerCallback();
    ASSERT_TRUE (rig->finishTransfer());
    EXPECT_EQ (rig->settingsWrites(), juce::StringArray ({ "W1:0", "W1:0" }));
    EXPECT_EQ (rig->device.getChannelFilters()[0], 0x8000);
}

TEST (FilterEdits, ALateAcknowledgementLeavesTheNextEditOfThatInputToBeWritten)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& page = filterOf (rig);
    choose (selector (page), 2);

    // The device takes the first write of input 2, but its acknowledgement is held back.
    rig.device.dropNextReplies (1);
    ASSERT_TRUE (click (get<juce::TextButton> (page, "5")));
    page.timerCallback();
    // Channel 5 is bit 4, so the device holds 0x0010.
    ASSERT_TRUE (pumpUntil ([&] { return rig.device.getChannelFilters()[2] == 0x0010; }));

    // The user picks the input again, which makes the page editable, and edits it; then the first write's acknowledgement arrives.
    choose (selector (page), 3);
    choose (selector (page), 2);
    // Channel 6 adds bit 5: the mask to be written becomes 0x0030.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "6")));
    // Stopped so the second write goes out only when the test calls timerCallback, after the late
    // acknowledgement.
    page.stopTimer();
    // Any status other than "-" will do, so that the wait below shows the late acknowledgement was
    // handled.
    rig.main->setStatusText ("x");
    rig.device.sendRaw (sysex::frame (0x15, SYSX_CMD_WRITE | SYSX_REPLY_FLAG, SettingsBlock::ChannelFilter, { 0x01, 0x02 }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "-"; }));

    page.timerCallback();
    // On failure, the writes the device took are printed.
    EXPECT_TRUE (pumpUntil ([&] { return rig.device.getChannelFilters()[2] == 0x0030; })) << rig.settingsWrites().joinIntoString (", ");
    EXPECT_TRUE (rig.finishTransfer());
}

TEST (FilterEdits, MessageListsKeepTheirSlots)
{
    using Slots = std::vector<std::pair<int, std::uint8_t>>;

    struct Case
    {
        const char* name;
        Slots onDevice;
        juce::StringArray clicks;
        Slots expected;
        juce::StringArray expectedTicked;
    };

    // allKinds holds kind j's byte in slot j; fullWithoutClock fills all 18 slots but puts 0x42
    // where Clock's byte would go, so Clock is absent and no slot is free.
    Slots allKinds, fullWithoutClock;

    for (int j = 0; j < 18; ++j)
        allKinds.push_back ({ j, kindStatus[j] });

    for (int j = 0; j < 18; ++j)
        fullWithoutClock.push_back ({ j, kindTexts[j] == "Clock" ? (std::uint8_t) 0x42 : kindStatus[j] });

    auto allButClock = kindTexts;
    allButClock.removeString ("Clock");

    const Case cases[] = {
        { "ticking all 18 kinds fills all 18 slots", {}, kindTexts, allKinds, kindTexts },
        { "a full list takes no new kind", fullWithoutClock, { "Clock" }, fullWithoutClock, allButClock },
        { "a doubled byte: one untick clears the lower slot", { { 0, 0xF8 }, { 5, 0xF8 } }, { "Clock" }, { { 5, 0xF8 } }, { "Clock" } },
        { "a doubled byte: two unticks clear both", { { 0, 0xF8 }, { 5, 0xF8 } }, { "Clock", "Clock" }, {}, {} },
        { "a byte of no kind survives", { { 0, 0x42 }, { 3, 0xF8 } }, { "Note On" }, { { 0, 0x42 }, { 1, 0x90 }, { 3, 0xF8 } }, { "Note On", "Clock" } },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);

        // Slots not named in a case stay zero, both on the device and in what is expected.
        SimulatedInterface::MessageFilterList initial {}, expected {};

        for (auto [slot, status] : k.onDevice)
            initial[(size_t) slot] = status;

        for (auto [slot, status] : k.expected)
            expected[(size_t) slot] = status;

        // The device gets its lists before it is plugged, so the connection reads the case's list
        // for input 1.
        DeviceRig rig (1, false);
        auto lists = rig.device.getMessageFilters();
        lists[1] = initial;
        rig.device.setMessageFilters (lists);
        rig.device.plug (*rig.ports);
        ASSERT_TRUE (rig.connect());

        auto& page = filterOf (rig);
        choose (selector (page), 1);

        for (auto& text : k.clicks)
            ASSERT_TRUE (click (get<juce::ToggleButton> (page, text)));

        // Checked straight after the clicks, before any write goes out: the link's table already
        // holds the edited slots.
        EXPECT_EQ (rig.controller().tables().messages (1), expected);
        EXPECT_EQ (tickedKinds (page), k.expectedTicked);

        page.timerCallback();
        ASSERT_TRUE (rig.finishTransfer());
        // However many clicks a case makes, a single write of the list follows.
        EXPECT_EQ (rig.settingsWrites(), juce::StringArray ("W2:1"));
        EXPECT_EQ (rig.device.getMessageFilters()[1], expected);
    }
}

TEST (FilterEdits, ResetClearsEveryInputAndWritesMasksThenLists)
{
    DeviceRig rig (1, false);
    // Input 0 starts with channels 1 and 3 (0x0005) and input 1 with channel 16; each input also
    // has one filled slot.
    rig.device.setChannelFilters ({ 0x0005, 0x8000, 0, 0, 0, 0, 0, 0 });
    auto lists = rig.device.getMessageFilters();
    lists[0][0] = 0xF8;
    lists[1][4] = 0x90;
    rig.device.setMessageFilters (lists);
    rig.device.plug (*rig.ports);
    ASSERT_TRUE (rig.connect());

    auto& page = filterOf (rig);
    choose (selector (page), 0);
    ASSERT_EQ (shownMask (page), 0x0005);
    ASSERT_EQ (tickedKinds (page), juce::StringArray ("Clock"));

    juce::StringArray statuses;
    // Collects every status text, in order, to check the sequence Reset produces.
    rig.main->onStatusText = [&] (const juce::String& text) { statuses.add (text); };

    // The page clears at once, before anything is written; the writes follow, the masks of both
    // inputs first, then their lists.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "Reset")));
    EXPECT_EQ (shownMask (page), 0);
    EXPECT_TRUE (tickedKinds (page).isEmpty());

    ASSERT_TRUE (pumpUntil ([&] { return statuses.contains ("-"); }));
    EXPECT_EQ (rig.settingsWrites(), juce::StringArray ({ "W1:0", "W1:1", "W2:0", "W2:1" }));
    EXPECT_EQ (statuses, juce::StringArray ({ "Writing filter settings...", "-" }));
    EXPECT_EQ (rig.device.getChannelFilters(), SimulatedInterface::ChannelFilters {});
    EXPECT_EQ (rig.device.getMessageFilters(), SimulatedInterface::MessageFilters {});
}

//==============================================================================
TEST (FilterPage, SelectorOffersTheInputsOfTheProduct)
{
    struct Case { int kind; juce::StringArray items; };
    const Case cases[] = {
        { 1, { "USB Input 1", "MIDI Input 1" } },
        { 4, { "USB Input 1", "USB Input 2", "USB Input 3", "USB Input 4",
               "MIDI Input 1", "MIDI Input 2", "MIDI Input 3", "MIDI Input 4" } },
    };

    for (const auto& k : cases)
    {
        DeviceRig rig (k.kind);
        ASSERT_TRUE (rig.connect());
        auto& page = filterOf (rig);
        auto& box = selector (page);

        EXPECT_EQ (itemTexts (box), k.items) << "kind " << k.kind;
        // Refilling the selector leaves no input chosen, which shows as -1.
        EXPECT_EQ (page.selectedInput(), -1) << "refilled with nothing selected";

        // The first MIDI input comes after the k USB inputs, whatever lies between them in the list.
        choose (box, k.kind);
        EXPECT_EQ (page.selectedInput(), k.kind);
        EXPECT_EQ (box.getText(), "MIDI Input 1");
    }
}

TEST (FilterPage, StatesFollowTheLinkAndTheTransfers)
{
    DeviceRig rig (1);
    auto& page = filterOf (rig);
    auto& box = selector (page);
    auto& reset = get<juce::TextButton> (page, "Reset");
    const auto widgets = editingWidgets (page);

    // Nothing connected yet.
    EXPECT_FALSE (box.isEnabled());
    EXPECT_EQ (box.getNumItems(), 0);
    EXPECT_EQ (box.getTextWhenNoChoicesAvailable(), "Please select USB or MIDI input to filter");
    EXPECT_FALSE (reset.isEnabled());
    EXPECT_EQ (countEnabled (widgets), 0);

    // Connected, nothing chosen: only the selector and Reset.
    ASSERT_TRUE (rig.connect());
    EXPECT_TRUE (box.isEnabled());
    EXPECT_TRUE (reset.isEnabled());
    EXPECT_EQ (countEnabled (widgets), 0);

    choose (box, 0);
    EXPECT_EQ (countEnabled (widgets), widgets.size());

    // A write in flight: the selector stays usable, editing waits.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "3")));
    page.timerCallback();
    EXPECT_TRUE (box.isEnabled());
    EXPECT_FALSE (reset.isEnabled());
    EXPECT_EQ (countEnabled (widgets), 0);

    ASSERT_TRUE (rig.finishTransfer());
    EXPECT_TRUE (reset.isEnabled());
    EXPECT_EQ (countEnabled (widgets), widgets.size());

    // Choosing an input during a transfer enables editing again.
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "Stop")));
    page.timerCallback();
    ASSERT_EQ (countEnabled (widgets), 0);
    choose (box, 1);
    EXPECT_EQ (countEnabled (widgets), widgets.size());
    ASSERT_TRUE (rig.finishTransfer());

    // Unplugged: everything off, unticked and disabled.
    choose (box, 0);
    // Channel 3 alone is bit 2, 0x0004, and the only kind ticked is Stop, both from the edits
    // above.
    ASSERT_EQ (shownMask (page), 0x0004);
    ASSERT_EQ (tickedKinds (page), juce::StringArray ("Stop"));
    rig.device.unplug();
    // The tick lets the link notice the device is gone.
    rig.tick();
    ASSERT_EQ (rig.info(), "Information: No device connected");
    EXPECT_EQ (shownMask (page), 0);
    EXPECT_TRUE (tickedKinds (page).isEmpty());
    EXPECT_FALSE (box.isEnabled());
    EXPECT_FALSE (reset.isEnabled());
    EXPECT_EQ (countEnabled (widgets), 0);
}

TEST (FilterPage, AReadReplyRedrawsOnlyTheShownInput)
{
    DeviceRig rig (1, false);
    rig.device.setChannelFilters ({ 0x0003, 0, 0, 0, 0, 0, 0, 0 });
    rig.device.plug (*rig.ports);
    ASSERT_TRUE (rig.connect());
    auto& page = filterOf (rig);
    auto& c = rig.controller();
    choose (selector (page), 0);
    ASSERT_EQ (shownMask (page), 0x0003);

    // A reply for input 1 updates the table but leaves input 0's shown mask as it was.
    rig.device.sendRaw (channelFilterReply (0x14, 1, 0xFFFF));
    ASSERT_TRUE (pumpUntil ([&] { return c.tables().channels (1) == 0xFFFF; }));
    EXPECT_EQ (shownMask (page), 0x0003);

    rig.device.sendRaw (channelFilterReply (0x14, 0, 0x0100));
    ASSERT_TRUE (pumpUntil ([&] { return c.tables().channels (0) == 0x0100; }));
    EXPECT_EQ (shownMask (page), 0x0100);
}

//==============================================================================
TEST (FilterEdits, AnEditOfWhatWasNeverReadIsRefusedAndWritesNothing)
{
    // The device holds settings of its own; the tool has asked for the first routing byte and heard nothing yet.
    DeviceRig rig (2, false);
    SimulatedInterface::ChannelFilters masks {};
    masks.fill (0x0F0F);
    rig.device.setChannelFilters (masks);
    SimulatedInterface::RoutingTable routing {};
    routing.fill (0x55);
    rig.device.setRoutingTable (routing);
    rig.device.plug (*rig.ports);
    TestClock clock (rig.controller());     // no reply time-out while the test looks

    // The device goes silent once reading starts, so only the first routing request goes out and
    // no reply ever comes.
    ASSERT_TRUE (rig.startReadingAll ([&] { rig.device.setSilent (true); }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.settingsRequests() == juce::StringArray ("R0:0"); }));

    // The user picks an input, which makes the page editable, and clicks a channel and a message kind.
    auto& page = filterOf (rig);
    choose (selector (page), 1);
    // The results of these clicks are not asserted, since the page is expected to refuse them.
    click (get<juce::TextButton> (page, "3"));
    click (get<juce::ToggleButton> (page, "Clock"));
    page.timerCallback();
    ASSERT_TRUE (rig.settle());

    // Only the first read was sent: neither the device's masks nor its routing changed, and the
    // page still shows nothing.
    EXPECT_EQ (rig.settingsRequests(), juce::StringArray ("R0:0")) << "nothing was written";
    EXPECT_EQ (rig.device.getChannelFilters(), masks);
    EXPECT_EQ (rig.device.getRoutingTable(), routing);
    EXPECT_EQ (rig.controller().tables().channels (1), 0) << "the click was refused";
    EXPECT_EQ (shownMask (page), 0);
    EXPECT_TRUE (tickedKinds (page).isEmpty());
}
