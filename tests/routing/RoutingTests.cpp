/*
 * Tests the routing table and the Router page against a simulated interface. They cover default
 * tables per product, and the routing read, reply and Reset write as bytes on the wire. They also
 * cover edits gathered by a one-second timer into one write of the whole table, followed by any
 * pending filter write. Drawing is checked on snapshots by scanning one pixel column for runs of
 * orange and comparing their middles with where straight lines from row middles to output middles
 * cross it. Other tests follow the enabled states through connect, write and unplug, the two
 * views' layouts, row selection, and a routing that was never read.
 */
#include "support/DeviceRig.h"
#include "support/PageWidgets.h"
#include "ui/pages/Filter.h"
#include "ui/pages/Router.h"

#include <gtest/gtest.h>


using testing_support::hex;
using testing_support::pumpUntil;
using namespace page_widgets;

namespace
{
    using Table = std::array<std::uint8_t, 8>;

    // The colours pixels and tick colours are compared with: background is the page colour behind
    // the lines, orange the colour of lines and selected ticks.
    const juce::Colour background (0xff323e44);
    const juce::Colour orange (0xffffa500);

    Router& routerOf (DeviceRig& rig)
    {
        return *rig.main->getRouter();
    }

    // Routing writes are recorded as W0 followed by the input index, one per input of a product
    // with 2 * kind inputs, in input order. Kind 3 gives W0:0 to W0:5.
    juce::StringArray routingWritesOfAllInputs (int kind)
    {
        juce::StringArray result;

        for (int i = 0; i < 2 * kind; ++i)
            result.add ("W0:" + juce::String (i));

        return result;
    }

    // Row and output names follow a fixed eight-slot layout, four USB then four MIDI, whatever the
    // product: row 5 is MIDI Input 2. Only visibility and enabled state change with the product
    // and view.
    juce::String rowText (int row)
    {
        return row < 4 ? "USB Input " + juce::String (row + 1) : "MIDI Input " + juce::String (row - 3);
    }

    juce::String outputText (int t)
    {
        return t < 4 ? "USB Output " + juce::String (t + 1) : "MIDI Output " + juce::String (t - 3);
    }

    juce::Image snapshot (Router& page)
    {
        // Renders the page and its children at scale 1, so pixel coordinates in the image equal
        // the page's local coordinates used by the layout checks.
        return page.createComponentSnapshot (page.getLocalBounds(), true, 1.0f);
    }

    /** A line as the snapshot shows it where it crosses one pixel column: its middle and how opaque its orange is. */
    struct Crossing
    {
        int y;
        float alpha;
    };

    // Orange over the page colour, measured on the red channel: 0 nothing, 0.15 a faint line, 1 an opaque one.
    float orangeAlpha (juce::Colour pixel)
    {
        // A linear blend on the red channel alone. It gives 0 for the background, 1 for full
        // orange, and 0.5 for a pixel whose red lies halfway between them. Pixels with less red
        // than the background give negative values, which fall below any threshold used here.
        return (float) (pixel.getRed() - background.getRed()) / (float) (orange.getRed() - background.getRed());
    }

    // Each run of pixels above 0.03 down the column counts as one line. It is recorded by the
    // middle of the run and the strongest alpha within it.
    std::vector<Crossing> linesCrossing (const juce::Image& image, int x)
    {
        std::vector<Crossing> lines;
        int runStart = -1;
        float runAlpha = 0.0f;

        // The loop runs one row past the image with alpha forced to 0, so a run touching the
        // bottom edge is still closed and recorded.
        for (int y = 0; y <= image.getHeight(); ++y)
        {
            const auto alpha = y < image.getHeight() ? orangeAlpha (image.getPixelAt (x, y)) : 0.0f;

            if (alpha > 0.03f)
            {
                if (runStart < 0)
                    runStart = y;

                runAlpha = juce::jmax (runAlpha, alpha);
            }
            else if (runStart >= 0)
            {
                // y is the first pixel below the run, so the run spans runStart to y - 1. A run
                // from 100 to 104 gives a middle of 102.
                lines.push_back ({ (runStart + y - 1) / 2, runAlpha });
                runStart = -1;
                runAlpha = 0.0f;
            }
        }

        return lines;
    }

    // The lines run from x 135 to x 456, each from the middle of a row to the middle of an output.
    constexpr int sampleX = 215;

    // Interpolates a straight line from the row's middle (rowY + 12, for 24-pixel-high rows) at x
    // 135 to the output's middle at x 456, 321 pixels further on. lineYAtSample (32, 172) gives 44
    // + 140 * 80 / 321, about 78.9, which rounds to 79.
    int lineYAtSample (int rowY, int outputY)
    {
        return juce::roundToInt ((float) (rowY + 12) + (float) (outputY - rowY) * (float) (sampleX - 135) / 321.0f);
    }
}

//==============================================================================
TEST (RoutingModel, DefaultTableOfEveryProduct)
{
    const std::pair<int, Table> cases[] = {
        { 1, { 0x10, 0x01, 0, 0, 0, 0, 0, 0 } },
        { 2, { 0x10, 0x20, 0x01, 0x02, 0, 0, 0, 0 } },
        { 3, { 0x10, 0x20, 0x40, 0x01, 0x02, 0x04, 0, 0 } },
        { 4, { 0x10, 0x20, 0x40, 0x80, 0x01, 0x02, 0x04, 0x08 } },
    };

    DeviceRig rig (1, false);
    auto& c = rig.controller();

    for (const auto& [kind, expected] : cases)
    {
        // Every entry holds something else first, as the user may have set it.
        c.setProduct (4);
        c.setByUser (SettingsBlock::Routing);

        for (int input = 0; input < products::maxInputs; ++input)
            ASSERT_TRUE (c.editRouting (input, 0xEE));

        c.setProduct (kind);
        EXPECT_EQ (c.tables().routingTable(), expected) << "kind " << kind;
    }

    EXPECT_EQ (rig.device.getReceivedRequestCount(), 0) << "a default is loaded without writing";
}

TEST (RoutingWire, ReadReplyAndDefaultWriteAsOnTheWire)
{
    DeviceRig rig (2, false);
    // The device starts with a table unlike the default, so the table shown after connecting can
    // only come from the read.
    rig.device.setRoutingTable ({ 0x33, 0x00, 0x7F, 0x02, 0, 0, 0, 0 });
    rig.device.plug (*rig.ports);
    ASSERT_TRUE (rig.connect());
    auto& c = rig.controller();

    const auto requests = rig.device.getReceivedRequests();
    const auto replies = rig.device.getSentReplies();
    // Picks the routing read among the read-all's requests by fixed positions in the frame. Its
    // bytes and the matching reply are then compared whole.
    auto read = std::find_if (requests.begin(), requests.end(), [] (auto& r) { return r.size() > 9 && r[6] == SYSX_CMD_READ && r[7] == 0 && r[9] == 3; });
    ASSERT_NE (read, requests.end());
    EXPECT_EQ (hex (*read), "F0 00 20 63 0F 15 02 00 01 03 06 F7");
    EXPECT_NE (std::find_if (replies.begin(), replies.end(), [] (auto& r) { return hex (r) == "F0 00 20 63 0F 15 42 00 01 03 02 00 48 F7"; }),
               replies.end());
    EXPECT_EQ (c.tables().routingTable(), (Table { 0x33, 0x00, 0x7F, 0x02, 0, 0, 0, 0 }));

    // A reply for input 4 of a four-input product is refused.
    rig.device.sendRaw (sysex::frame (0x15, SYSX_CMD_READ | SYSX_REPLY_FLAG, SettingsBlock::Routing, { 0x01, 0x04, 0x0F, 0x0F }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status().contains ("7Ch"); }));
    EXPECT_EQ (rig.status(), "Error while reading/writing settings errorCode: 7Ch");
    // The refused reply sets the settings error status and leaves the table as it was read.
    EXPECT_EQ (c.tables().routingTable(), (Table { 0x33, 0x00, 0x7F, 0x02, 0, 0, 0, 0 }));

    // Requests are cleared so the first one recorded after the click is the Reset's first routing
    // write, which is checked byte for byte, followed by one write per input.
    rig.device.clearReceivedRequests();
    ASSERT_TRUE (click (get<juce::TextButton> (routerOf (rig), "Reset")));
    ASSERT_TRUE (pumpUntil ([&] { return rig.status() == "-"; }));
    ASSERT_FALSE (rig.device.getReceivedRequests().empty());
    EXPECT_EQ (hex (rig.device.getReceivedRequests().front()), "F0 00 20 63 0F 15 03 00 01 00 00 01 05 F7");
    EXPECT_EQ (rig.settingsWrites(), routingWritesOfAllInputs (2));
    EXPECT_EQ (rig.device.getRoutingTable(), SimulatedInterface::defaultRoutingOf (2));
}

//==============================================================================
TEST (RoutingEdits, TogglesWithinASecondWriteTheWholeTableOnce)
{
    DeviceRig rig (3);
    ASSERT_TRUE (rig.connect());
    auto& page = routerOf (rig);
    auto& c = rig.controller();

    // The advanced view is switched on first because the simple view hides the USB rows.
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "Show advanced  routing")));
    ASSERT_TRUE (click (get<juce::TextButton> (page, "USB Input 1")));
    ASSERT_EQ (page.selectedInput(), 0);

    juce::StringArray statuses;
    // Statuses are captured from here on, so only those of the routing write appear.
    rig.main->onStatusText = [&] (const juce::String& text) { statuses.add (text); };

    for (auto* output : { "MIDI Output 2", "USB Output 3", "MIDI Output 1" })
        ASSERT_TRUE (click (get<juce::ToggleButton> (page, output)));

    EXPECT_EQ (c.tables().routing (0), 0x24) << "0x10 with MIDI output 2 and USB output 3 added and MIDI output 1 removed";
    // Edits only change the controller's table and start a one-second timer. Nothing is written
    // until it fires, so three quick clicks make one write.
    EXPECT_TRUE (page.isTimerRunning());
    EXPECT_EQ (page.getTimerInterval(), 1000);
    EXPECT_TRUE (rig.settingsWrites().isEmpty());

    // Calling the callback directly fires the write without waiting the second. One write of every
    // input follows, shown by the two statuses and one W0 entry per input.
    page.timerCallback();
    ASSERT_TRUE (pumpUntil ([&] { return statuses.contains ("-"); }));
    EXPECT_EQ (statuses, juce::StringArray ({ "Writing router settings...", "-" }));
    EXPECT_EQ (rig.settingsWrites(), routingWritesOfAllInputs (3));
    EXPECT_EQ (rig.device.getRoutingTable(), c.tables().routingTable());

    // A MIDI row edits the input after the USB inputs: "MIDI Input 2" of a Q6PORT Pro is input index 4.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "MIDI Input 2")));
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "USB Output 1")));
    EXPECT_EQ (c.tables().routing (4), 0x03);
}

TEST (RoutingEdits, APendingFilterWriteFollowsTheRoutingBytes)
{
    DeviceRig rig (4);
    ASSERT_TRUE (rig.connect());
    auto& filter = *rig.main->getFilter();

    // Choosing filter entry 0 and clicking channel 5 leaves a filter edit pending. Stopping the
    // filter page's own timer leaves only the routing write to send it.
    choose (selector (filter), 0);
    ASSERT_TRUE (click (get<juce::TextButton> (filter, "5")));
    filter.stopTimer();     // left to the routing chain

    rig.controller().writeRouting();
    ASSERT_TRUE (rig.finishTransfer());

    // The filter write W1:0 must come after every routing write.
    auto expected = routingWritesOfAllInputs (4);
    expected.add ("W1:0");
    EXPECT_EQ (rig.settingsWrites(), expected);
    EXPECT_EQ (rig.device.getChannelFilters()[0], 0x0010);
}

//==============================================================================
TEST (RoutingDrawing, LinesOfAQ4PortProsDefaultRouting)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& page = routerOf (rig);

    // Simple view: both default routes cross between USB and DIN, so nothing is drawn between the columns.
    {
        const auto image = snapshot (page);
        int drawn = 0;

        // Counts every pixel that differs from the background between the row buttons and the
        // outputs, above y 355.
        for (int y = 0; y < 355; ++y)
            for (int x = 140; x < 450; ++x)
                drawn += image.getPixelAt (x, y) != background ? 1 : 0;

        EXPECT_EQ (drawn, 0);
    }

    // Advanced view: USB input n to MIDI output n and MIDI input n to USB output n, all faint (top to bottom at the sample column).
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "Show advanced  routing")));
    // Expected crossings, top to bottom: USB inputs at y 32 and 64 go to MIDI outputs at 172 and
    // 204, and the MIDI inputs come back. At the sample column this gives 79, 111, 149 and 181.
    const std::vector<int> expectedY { lineYAtSample (32, 172), lineYAtSample (64, 204),
                                       lineYAtSample (172, 32), lineYAtSample (204, 64) };
    {
        const auto lines = linesCrossing (snapshot (page), sampleX);
        ASSERT_EQ (lines.size(), 4u);

        for (size_t i = 0; i < lines.size(); ++i)
        {
            EXPECT_NEAR (lines[i].y, expectedY[i], 1);
            EXPECT_GT (lines[i].alpha, 0.05f);
            EXPECT_LT (lines[i].alpha, 0.2f);
        }
    }

    // Selecting MIDI input 1 draws its line opaque and ticks its output in orange.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "MIDI Input 1")));
    const auto lines = linesCrossing (snapshot (page), sampleX);
    ASSERT_EQ (lines.size(), 4u);

    for (auto& line : lines)
    {
        // MIDI Input 1 is the row at y 172, whose line is expectedY[2]; only that line may be
        // nearly opaque.
        const auto selected = std::abs (line.y - expectedY[2]) <= 1;
        EXPECT_EQ (line.alpha > 0.9f, selected) << "line at y " << line.y;
    }

    // Its default route goes to USB Output 1 only, so only that toggle is ticked and coloured
    // orange while the others keep white ticks.
    for (int t = 0; t < 8; ++t)
    {
        auto& toggle = get<juce::ToggleButton> (page, outputText (t));
        EXPECT_EQ (toggle.getToggleState(), t == 0) << outputText (t);
        EXPECT_EQ (toggle.findColour (juce::ToggleButton::tickColourId), t == 0 ? orange : juce::Colours::white);
    }
}

TEST (RoutingDrawing, SwitchingTheViewMovesTheRowsAndClearsTheSelection)
{
    DeviceRig rig (4);
    ASSERT_TRUE (rig.connect());
    auto& page = routerOf (rig);
    auto& view = get<juce::ToggleButton> (page, "Show advanced  routing");
    EXPECT_FALSE (view.getToggleState());

    // In the simple view the USB rows are hidden and the MIDI rows start at 44. The advanced view
    // stacks all eight rows 32 pixels apart, with a 44-pixel step from the last USB row to the
    // first MIDI row.
    const int simpleY[] { -1, -1, -1, -1, 44, 76, 108, 140 };      // -1: hidden
    const int advancedY[] { 32, 64, 96, 128, 172, 204, 236, 268 };

    const auto expectLayout = [&] (const int* ys, const char* viewName)
    {
        for (int i = 0; i < 8; ++i)
        {
            auto& row = get<juce::TextButton> (page, rowText (i));
            auto& output = get<juce::ToggleButton> (page, outputText (i));
            EXPECT_EQ (row.isVisible(), ys[i] >= 0) << viewName << ": " << rowText (i);
            EXPECT_EQ (output.isVisible(), ys[i] >= 0) << viewName << ": " << outputText (i);

            if (ys[i] >= 0)
            {
                // Rows end at x 135 and outputs start at x 456, the same points where
                // lineYAtSample starts and ends its lines.
                EXPECT_EQ (row.getBounds(), juce::Rectangle<int> (32, ys[i], 103, 24)) << viewName << ": " << rowText (i);
                EXPECT_EQ (output.getBounds(), juce::Rectangle<int> (456, ys[i], 112, 24)) << viewName << ": " << outputText (i);
            }
        }
    };

    expectLayout (simpleY, "simple");
    ASSERT_TRUE (click (get<juce::TextButton> (page, "MIDI Input 3")));
    // selectedInput reports the row slot, so MIDI Input 3 is 6 here.
    ASSERT_EQ (page.selectedInput(), 6);

    // Switching the view either way drops the selection, including one made in the view being
    // left.
    ASSERT_TRUE (click (view));
    expectLayout (advancedY, "advanced");
    EXPECT_EQ (page.selectedInput(), -1);

    ASSERT_TRUE (click (get<juce::TextButton> (page, "USB Input 2")));
    ASSERT_TRUE (click (view));
    expectLayout (simpleY, "simple again");
    EXPECT_EQ (page.selectedInput(), -1);
}

//==============================================================================
TEST (RoutingPage, StatesFollowTheLinkAndTheTransfers)
{
    // Not connected yet, so the page shows its state before any device appears.
    DeviceRig rig (2);
    auto& page = routerOf (rig);
    auto& reset = get<juce::TextButton> (page, "Reset");
    auto& view = get<juce::ToggleButton> (page, "Show advanced  routing");

    // Both lambdas list the enabled rows or outputs in slot order, so comparisons with the
    // expected arrays depend on order.
    const auto enabledRows = [&]
    {
        juce::StringArray names;

        for (int i = 0; i < 8; ++i)
            if (get<juce::TextButton> (page, rowText (i)).isEnabled())
                names.add (rowText (i));

        return names;
    };

    const auto enabledOutputs = [&]
    {
        juce::StringArray names;

        for (int t = 0; t < 8; ++t)
            if (get<juce::ToggleButton> (page, outputText (t)).isEnabled())
                names.add (outputText (t));

        return names;
    };

    // At start: the simple view's rows and outputs, all disabled, and no lines.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (get<juce::TextButton> (page, rowText (i)).isVisible(), i >= 4) << rowText (i);

    EXPECT_TRUE (enabledRows().isEmpty());
    EXPECT_TRUE (enabledOutputs().isEmpty());
    EXPECT_FALSE (reset.isEnabled());
    EXPECT_TRUE (view.isEnabled());
    EXPECT_TRUE (linesCrossing (snapshot (page), sampleX).empty());

    // A Q4PORT Pro: two of each kind.
    ASSERT_TRUE (rig.connect());
    const juce::StringArray rows { "USB Input 1", "USB Input 2", "MIDI Input 1", "MIDI Input 2" };
    const juce::StringArray outputs { "USB Output 1", "USB Output 2", "MIDI Output 1", "MIDI Output 2" };
    // Only the slots the product has are enabled: for kind 2, two USB and two MIDI rows and
    // outputs out of eight each.
    EXPECT_EQ (enabledRows(), rows);
    EXPECT_EQ (enabledOutputs(), outputs);
    EXPECT_TRUE (reset.isEnabled());

    // During a write the inputs stay selectable, the outputs and Reset wait.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "MIDI Input 1")));
    // writeRouting starts the write without waiting for it, so the states are checked while it is
    // still in progress.
    rig.controller().writeRouting();
    EXPECT_EQ (enabledRows(), rows);
    EXPECT_TRUE (enabledOutputs().isEmpty());
    EXPECT_FALSE (reset.isEnabled());
    EXPECT_TRUE (view.isEnabled());

    ASSERT_TRUE (rig.finishTransfer());
    EXPECT_EQ (enabledOutputs(), outputs);
    EXPECT_TRUE (reset.isEnabled());

    // Unplugged: nothing to edit and nothing drawn.
    ASSERT_TRUE (click (view));
    rig.device.unplug();
    rig.tick();
    ASSERT_EQ (rig.info(), "Information: No device connected");
    EXPECT_TRUE (enabledRows().isEmpty());
    EXPECT_TRUE (enabledOutputs().isEmpty());
    EXPECT_FALSE (reset.isEnabled());
    EXPECT_TRUE (view.isEnabled());
    EXPECT_TRUE (linesCrossing (snapshot (page), sampleX).empty());
}

TEST (RoutingPage, OutputsFollowTheSelection)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    auto& page = routerOf (rig);
    auto& c = rig.controller();
    const auto defaults = c.tables().routingTable();
    auto& midiIn1 = get<juce::TextButton> (page, "MIDI Input 1");
    auto& midiOut2 = get<juce::ToggleButton> (page, "MIDI Output 2");

    // No input selected: a tick changes no routing and is gone at the next repaint.
    ASSERT_TRUE (click (midiOut2));
    EXPECT_EQ (c.tables().routingTable(), defaults);
    EXPECT_FALSE (page.isTimerRunning());
    snapshot (page);
    EXPECT_FALSE (midiOut2.getToggleState());

    // Selecting, then clicking the selected row again, leaves nothing selected and nothing ticked.
    ASSERT_TRUE (click (midiIn1));
    ASSERT_TRUE (click (midiOut2));
    // For kind 2, MIDI Input 1 edits routing entry 2, and the tick adds MIDI Output 2 to its
    // default.
    EXPECT_EQ (c.tables().routing (2), 0x21);
    snapshot (page);
    EXPECT_TRUE (midiOut2.getToggleState());

    ASSERT_TRUE (click (get<juce::TextButton> (page, "MIDI Input 2")));
    EXPECT_FALSE (midiIn1.getToggleState()) << "one row at a time";
    // selectedInput reports the row slot, 5, not the product's input index 3.
    EXPECT_EQ (page.selectedInput(), 5);

    // Clicking the selected row again deselects it, and after the repaint no output is ticked.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "MIDI Input 2")));
    EXPECT_EQ (page.selectedInput(), -1);
    snapshot (page);

    for (int t = 0; t < 8; ++t)
        EXPECT_FALSE (get<juce::ToggleButton> (page, outputText (t)).getToggleState()) << outputText (t);
}

TEST (RoutingEdits, ARoutingNeverReadCannotBeEditedOrWritten)
{
    // The first routing read is answered for the second input instead, which leaves the page editable with
    // the second input's routing known and the others never read.
    DeviceRig rig (2, false);
    // Every entry holds 0x55, unlike any default, so 0x55 in the tool can only have come from a
    // read.
    SimulatedInterface::RoutingTable routing {};
    routing.fill (0x55);
    rig.device.setRoutingTable (routing);
    rig.device.plug (*rig.ports);
    // The frozen clock keeps the reply time-out from firing, so the unread inputs stay unread
    // instead of ending in a time-out.
    TestClock clock (rig.controller());     // no reply time-out while the test looks

    // The hook makes the device answer the first routing read as if for input 1. The tool sends no
    // further settings reads, so only R0:0 is recorded.
    ASSERT_TRUE (rig.startReadingAll ([&] { rig.device.answerNextForOtherInput (1); }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.settingsRequests() == juce::StringArray ("R0:0"); }));
    ASSERT_TRUE (rig.settle());

    auto& page = routerOf (rig);
    auto& c = rig.controller();
    ASSERT_EQ (c.tables().routing (1), 0x55) << "the second input's routing came in";

    ASSERT_TRUE (click (get<juce::TextButton> (page, "USB Input 1")));
    const auto before = c.tables().routing (0);
    auto& output = get<juce::ToggleButton> (page, "USB Output 1");
    const auto shown = output.getToggleState();
    // The click's result is not asserted because it is expected to be refused; the entry and the
    // toggle must stay as they were.
    click (output);
    EXPECT_EQ (c.tables().routing (0), before) << "the click was refused";
    EXPECT_EQ (output.getToggleState(), shown);

    // An edit of the known input writes that input only.
    ASSERT_TRUE (click (get<juce::TextButton> (page, "USB Input 2")));
    ASSERT_TRUE (click (get<juce::ToggleButton> (page, "USB Output 2")));
    page.timerCallback();
    ASSERT_TRUE (rig.settle());
    // Only the input whose routing was read is written. Entry 0 on the device keeps 0x55, and
    // entry 1 differs only by the one output toggled.
    EXPECT_EQ (rig.settingsWrites(), juce::StringArray ("W0:1"));
    EXPECT_EQ (rig.device.getRoutingTable()[0], 0x55);
    EXPECT_EQ (rig.device.getRoutingTable()[1], 0x55 ^ 0x02);
}
