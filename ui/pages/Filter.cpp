/*
 * The MIDI Filter page. It shows and edits, for the input picked in the selector, a 16-bit channel
 * mask and a list of message status bytes, both read from and written back through the link's
 * filter tables. A click builds the new mask or list, hands it to the link and then redraws every
 * control from the tables, so the screen shows what the link accepted. A one-second timer,
 * restarted by each accepted edit, sends the edits once the user pauses. The link's callbacks
 * re-enable the controls, refresh the shown input or clear it when the device goes away.
 */
#include "Filter.h"

#include "device/MidiController.h"
#include "ui/Widgets.h"

#include <algorithm>

namespace
{
    const juce::Colour background (0xff323e44);
    const juce::Colour accent (0xffff7f50);

    // One tick box. It holds its label, the status byte stored in the device's message filter
    // list, and its place on screen: the x and width of its column and its row from the top. Its
    // index in messageKinds is also its index in messageToggles.
    struct MessageKind
    {
        const char* text;
        std::uint8_t status;
        int x, width, row;      // column of its group and place in it
    };

    // "Program Change" is listed above "Control Change", whatever their status bytes say.
    const std::array<MessageKind, Filter::messageKindCount> messageKinds {{
        { "Note Off",         0x80, 144, 144, 0 },
        { "Note On",          0x90, 144, 144, 1 },
        { "Key Pressure",     0xA0, 144, 144, 2 },
        { "Program Change",   0xC0, 144, 144, 3 },
        { "Control Change",   0xB0, 144, 144, 4 },
        { "Channel Pressure", 0xD0, 144, 144, 5 },
        { "Pitch Bend",       0xE0, 144, 144, 6 },
        { "System Exclusive", 0xF0, 144, 144, 7 },
        { "Midi Time Code",   0xF1, 304, 144, 0 },
        { "Song Pointer Pos", 0xF2, 304, 144, 1 },
        { "Song Select",      0xF3, 304, 144, 2 },
        { "Tune Request",     0xF6, 304, 144, 3 },
        { "Clock",            0xF8, 472, 112, 0 },
        { "Start",            0xFA, 472, 112, 1 },
        { "Continue",         0xFB, 472, 112, 2 },
        { "Stop",             0xFC, 472, 112, 3 },
        { "Active Sense",     0xFE, 472, 112, 4 },
        { "System Reset",     0xFF, 472, 112, 5 }
    }};

    using SlotList = std::array<std::uint8_t, sysex::messageFilterSlots>;

    // The list is a set kept in slots: never reordered or compacted, a full list takes nothing more.
    void addStatus (SlotList& list, std::uint8_t status)
    {
        // A byte already in the list is not added again, so ticking twice or a copy from the
        // device never takes a second slot.
        if (std::find (list.begin(), list.end(), status) != list.end())
            return;

        // A slot holding 0 is free. No status byte in messageKinds is 0, so a free slot can never
        // be mistaken for a kind. Example: adding 0xB0 to {0x90, 0, 0xF8, ...} fills index 1.
        const auto freeSlot = std::find (list.begin(), list.end(), (std::uint8_t) 0);

        // When no slot is free the byte is not stored. The caller still passes the list on, and
        // showInput then clears the tick again because the byte is not in it.
        if (freeSlot != list.end())
            *freeSlot = status;
    }

    // Only the lowest copy goes: a byte the device holds twice stays filtered.
    void removeStatus (SlotList& list, std::uint8_t status)
    {
        // std::find stops at the first match, so only that copy is zeroed.
        const auto slot = std::find (list.begin(), list.end(), status);

        if (slot != list.end())
            *slot = 0;
    }
}

// The widgets are created first, then the filters are reset without writing, then the size and the
// Off state are set, and the page subscribes to the link last. No link callback can reach the page
// before every control it touches exists.
Filter::Filter (MidiController& controller) : link (controller)
{
    inputLabel = makeLabel (*this, "new label", "Input\n", 15.0f, juce::Justification::centred, { 16, 28, 96, 24 });

    inputSelector = std::make_unique<juce::ComboBox> ("new combo box");
    inputSelector->setEditableText (false);
    inputSelector->setJustificationType (juce::Justification::centredLeft);
    inputSelector->setTooltip ("Select USB or MIDI inputs where filtering is applied\n");
    inputSelector->setTextWhenNothingSelected ("Please select USB or MIDI input to filter");
    inputSelector->setTextWhenNoChoicesAvailable ("Please select USB or MIDI input to filter");
    inputSelector->setTitle ("Input to filter");
    // The page listens to its own selector, so picking an input runs comboBoxChanged, which shows
    // that input's filters.
    inputSelector->addListener (this);
    inputSelector->setBounds (142, 28, 298, 24);
    addAndMakeVisible (*inputSelector);

    resetButton = std::make_unique<juce::TextButton> ("buttonReset");
    resetButton->setButtonText ("Reset");
    resetButton->setColour (juce::TextButton::buttonColourId, accent);
    resetButton->setTooltip ("Clear the filters of every input and write them to the interface");
    resetButton->addListener (this);
    resetButton->setBounds (504, 28, 70, 24);
    addAndMakeVisible (*resetButton);

    channelsLabel = makeLabel (*this, "new label", "Channels\n", 15.0f, juce::Justification::centred, { 16, 78, 96, 24 });
    messagesLabel = makeLabel (*this, "new label", "Messages\n", 15.0f, juce::Justification::centred, { 144, 78, 128, 24 });
    commonLabel = makeLabel (*this, "new label", "\nCommon\n", 15.0f, juce::Justification::centred, { 304, 78, 136, 24 });
    realtimeLabel = makeLabel (*this, "new label", "Realtime\n\n", 15.0f, juce::Justification::centred, { 472, 78, 104, 24 });

    for (int n = 1; n <= channelCount; ++n)
    {
        // Button n-1 stands for bit n-1 of the channel mask, the same bit that showInput reads and
        // buttonClicked flips.
        auto& button = channelButtons[(size_t) (n - 1)];
        button = std::make_unique<juce::TextButton> ("new button");
        button->setButtonText (juce::String (n));
        button->setTitle ("Channel " + juce::String (n));
        button->setTooltip ("Drop the messages of MIDI channel " + juce::String (n) + " on this input");
        button->setColour (juce::TextButton::buttonOnColourId, accent);
        button->addListener (this);
        // Channels 1 to 8 go in the left column at x 16 and 9 to 16 in the right column at x 72.
        // Example: channel 10 gives (10 - 1) % 8 = 1, so it sits at (72, 163).
        button->setBounds (n <= 8 ? 16 : 72, 131 + 32 * ((n - 1) % 8), 40, 24);
        addAndMakeVisible (*button);
    }

    for (size_t j = 0; j < messageKinds.size(); ++j)
    {
        const auto& kind = messageKinds[j];
        auto& toggle = messageToggles[j];
        toggle = std::make_unique<juce::ToggleButton> ("new toggle button");
        toggle->setButtonText (kind.text);
        toggle->addListener (this);
        // Rows are 32 pixels apart, starting at y 131. Example: "Song Select" is row 2 of the
        // column at x 304, so it sits at y 195.
        toggle->setBounds (kind.x, 131 + 32 * kind.row, kind.width, 24);
        addAndMakeVisible (*toggle);
    }

    // selectedInput is -1 here because the selector is still empty, so this only resets the link's
    // tables and shows nothing.
    resetFilters (false);
    setSize (600, 400);
    setEditState (EditState::Off);
    link.addListener (this);
}

Filter::~Filter()
{
    // Unsubscribing here keeps the link from calling back into a destroyed page.
    link.removeListener (this);
}

//==============================================================================
void Filter::settingsReset()
{
    if (selectedInput() >= 0)
        showInput (selectedInput());

    // rebuildInputList empties the selector, so the page ends with no input selected and the
    // controls cleared, whatever was shown just before.
    rebuildInputList();
}

void Filter::editStateChanged (bool, bool filters, EditState state)
{
    // Only the filters flag concerns this page; the routing flag belongs to the Router page.
    if (filters)
        setEditState (state);
}

void Filter::settingsReplyApplied (int block, int input, bool read)
{
    // Routing replies belong to the Router page. Any other block is a filter block and ends the
    // wait for the device.
    if (block == SettingsBlock::Routing)
        return;

    setEditState (EditState::Normal);

    // showInput ignores a reply for an input other than the selected one.
    if (read)
        showInput (input);
}

void Filter::deviceLost()
{
    clearMessageToggles();
    clearChannelButtons();
    setEditState (EditState::Off);
}

//==============================================================================
void Filter::rebuildInputList()
{
    const auto kind = link.productKind();
    // k is the number of inputs of each kind. A kind that is not a product gives 0, which leaves
    // only the separator in the selector.
    const auto k = products::isProduct (kind) ? kind : 0;

    // Clearing with an asynchronous notification makes comboBoxChanged run later with nothing
    // selected.
    inputSelector->clear (juce::sendNotificationAsync);

    for (int n = 1; n <= k; ++n)
        inputSelector->addItem (juce::String::formatted ("USB Input %d", n), n);

    inputSelector->addSeparator();

    // The separator has item id 0 and ComboBox does not count it as an item. So the item index
    // equals the input index: for k = 2, "MIDI Input 2" has id 4 and index 3.
    for (int n = 1; n <= k; ++n)
        inputSelector->addItem (juce::String::formatted ("MIDI Input %d", n), k + n);

    setEditState (EditState::Normal);
    // The selector was just cleared, so selectedInput is -1 here and the controls are cleared.
    showInput (selectedInput());
}

void Filter::showInput (int inputIndex)
{
    if (inputIndex == -1)
    {
        clearChannelButtons();
        clearMessageToggles();
        return;
    }

    // A reply for another input must not overwrite what the user is looking at.
    if (inputIndex != selectedInput() || inputIndex >= products::maxInputs)
        return;

    // Bit c of the mask is channel c + 1. Example: mask 0x0005 lights channels 1 and 3.
    const auto mask = link.tables().channels (inputIndex);
    const auto& list = link.tables().messages (inputIndex);

    for (size_t c = 0; c < channelButtons.size(); ++c)
        channelButtons[c]->setToggleState ((mask & (1u << c)) != 0, juce::dontSendNotification);

    for (size_t j = 0; j < messageToggles.size(); ++j)
    {
        // A kind is ticked when its status byte is found in any slot of the list.
        const auto filtered = std::find (list.begin(), list.end(), messageKinds[j].status) != list.end();
        messageToggles[j]->setToggleState (filtered, juce::dontSendNotification);
    }
}

void Filter::setEditState (EditState state)
{
    editState = state;

    // Editing needs the link to be talking to the application, not the bootloader.
    const auto connected = link.mode() == LinkMode::application;
    const auto hasSelection = selectedInput() >= 0;
    // The channel buttons and tick boxes need the Normal state, a connection and a selected input.
    // The selector stays usable in any state other than Off.
    const auto editable = state == EditState::Normal && connected && hasSelection;

    inputSelector->setEnabled (state != EditState::Off && connected);
    resetButton->setEnabled (state == EditState::Normal && connected);

    for (auto& button : channelButtons)
        button->setEnabled (editable);

    for (auto& toggle : messageToggles)
        toggle->setEnabled (editable);

    // With no input selected nothing is shown, whatever the state.
    if (! hasSelection)
    {
        clearChannelButtons();
        clearMessageToggles();
    }
}

void Filter::clearChannelButtons()
{
    for (auto& button : channelButtons)
        button->setToggleState (false, juce::dontSendNotification);
}

void Filter::clearMessageToggles()
{
    for (auto& toggle : messageToggles)
        toggle->setToggleState (false, juce::dontSendNotification);
}

void Filter::showFirstInput()
{
    // The synchronous notification runs comboBoxChanged before this returns, as a user's pick
    // would.
    inputSelector->setSelectedItemIndex (0, juce::sendNotificationSync);
}

int Filter::selectedInput() const
{
    return inputSelector->getSelectedItemIndex();
}

// The link's tables are reset first and shown at once, then sent only when write is true.
void Filter::resetFilters (bool write)
{
    link.resetFilters (false);

    if (selectedInput() >= 0)
        showInput (selectedInput());

    if (write)
        link.resetFilters (true);
}

//==============================================================================
void Filter::paint (juce::Graphics& g)
{
    g.fillAll (background);

    // Accent bars under the four headings.
    g.setColour (accent);
    // Each bar starts one pixel left of its heading and is one pixel wider. Example: the Channels
    // heading spans x 16 to 112, its bar x 15 to 112.
    g.fillRect (15, 105, 97, 3);
    g.fillRect (143, 105, 129, 3);
    g.fillRect (303, 105, 137, 3);
    g.fillRect (471, 105, 105, 3);
}

void Filter::resized()
{
}

void Filter::timerCallback()
{
    // The timer is one-shot: it stops before writing, so a run of edits goes out in one write.
    stopTimer();
    link.writeEdits();
}

void Filter::buttonClicked (juce::Button* button)
{
    if (button == resetButton.get())
    {
        resetFilters (true);
        return;
    }

    const auto input = selectedInput();

    // No selection, or an index beyond the link's tables, ignores the click.
    if (input < 0 || input >= products::maxInputs)
        return;

    for (size_t c = 0; c < channelButtons.size(); ++c)
    {
        if (button == channelButtons[c].get())
        {
            // Only what was read from the device, or set by the user, is edited.
            const auto edited = link.editChannelFilter (input, (std::uint16_t) (link.tables().channels (input) ^ (1u << c)));
            // The channel buttons do not toggle on a click. Their state comes only from the table,
            // so showInput shows the new mask, or the old one if the edit was refused. Example:
            // mask 0x0005 and a click on channel 3 (c = 2) give 0x0005 ^ 0x0004 = 0x0001.
            showInput (input);

            if (! edited)
                return;

            // Restarting the one-second timer on every accepted edit sends the edits one second
            // after the last click.
            stopTimer();
            startTimer (1000);
            return;
        }
    }

    for (size_t j = 0; j < messageToggles.size(); ++j)
    {
        if (button == messageToggles[j].get())
        {
            // A copy: the table changes only through editMessageFilter below.
            auto list = link.tables().messages (input);

            // A ToggleButton has already flipped by the time it reports the click, so a tick means
            // add and no tick means remove.
            if (button->getToggleState())
                addStatus (list, messageKinds[j].status);
            else
                removeStatus (list, messageKinds[j].status);

            // The tick box has already changed its own state: a refused edit puts it back.
            const auto edited = link.editMessageFilter (input, list);
            showInput (input);

            if (! edited)
                return;

            stopTimer();
            startTimer (1000);
            return;
        }
    }
}

void Filter::comboBoxChanged (juce::ComboBox*)
{
    // The input is shown before the state is set, because setEditState clears the controls only
    // when nothing is selected.
    showInput (selectedInput());
    setEditState (EditState::Normal);
}
