/*
 * The MIDI Routing page, an 8 by 8 matrix. Rows 0 to 3 are the USB inputs and outputs and rows 4
 * to 7 the MIDI ones; the basic view hides the USB rows. Each input's routing byte has one bit per
 * output row. paint draws a line for every set bit of every existing input, stronger for the
 * selected input, and ticks that input's outputs. Clicking an output flips its bit through
 * editRouting, and a one-second timer writes the table after the last edit. The link's callbacks
 * re-lay the matrix and switch controls on or off.
 */
#include "Router.h"

#include "device/MidiController.h"

namespace
{
    const juce::Colour background (0xff323e44);
    const juce::Colour accent (0xffff7f50);
    const juce::Colour routeColour (0xffffa500);

    constexpr int lineStartX = 135;     // right edge of the row buttons
    constexpr int lineEndX = 456;       // left edge of the output toggles

    /** Inputs 1..k of each kind exist, USB rows 0..3 and MIDI rows 4..7 alike; outputs follow the same rule. */
    bool rowExists (int row, int k)
    {
        // Example: k = 2 gives rows 0, 1, 4 and 5. Row 6 fails because 6 - 4 = 2 is not below 2.
        return row < 4 ? row < k : row - 4 < k;
    }

    int inputIndexOfRow (int row, int k)
    {
        // USB rows map straight to input indices and MIDI rows come after the k USB inputs.
        // Example: k = 2 maps row 5 to input 3.
        return row < 4 ? row : k + row - 4;
    }
}

Router::Router (MidiController& controller) : link (controller)
{
    // A TooltipWindow created without a parent shows the tooltips of every component in the
    // application.
    tooltipWindow = std::make_unique<juce::TooltipWindow>();

    resetButton = std::make_unique<juce::TextButton> ("buttonReset");
    resetButton->setButtonText ("Reset");
    resetButton->setColour (juce::TextButton::buttonColourId, accent);
    resetButton->setTooltip ("Set the product's default routing and write it to the interface");
    resetButton->addListener (this);
    resetButton->setBounds (272, 360, 70, 24);
    addAndMakeVisible (*resetButton);

    viewToggle = std::make_unique<juce::ToggleButton> ("new toggle button");
    viewToggle->setButtonText ("Show advanced  routing");
    viewToggle->setTooltip ("Show the USB inputs and outputs as well");
    viewToggle->addListener (this);
    viewToggle->setBounds (424, 362, 144, 19);
    addAndMakeVisible (*viewToggle);

    // viewToggle already exists here, which matters because rebuildMatrix reads it through
    // firstShownRow.
    createMatrix();
    rebuildMatrix();
    setSize (600, 400);
    setEditState (EditState::Off);
    link.addListener (this);
}

Router::~Router()
{
    link.removeListener (this);
}

//==============================================================================
void Router::settingsReset()
{
    rebuildMatrix();
}

void Router::editStateChanged (bool routing, bool, EditState state)
{
    if (routing)
        setEditState (state);
}

void Router::settingsReplyApplied (int block, int, bool read)
{
    // Filter replies belong to the Filter page.
    if (block != SettingsBlock::Routing)
        return;

    setEditState (EditState::Normal);

    if (read)
        rebuildMatrix();
}

void Router::deviceLost()
{
    setEditState (EditState::Off);
}

//==============================================================================
int Router::firstShownRow() const
{
    // The basic view starts at row 4 and hides the USB rows.
    return viewToggle->getToggleState() ? 0 : 4;
}

// k of a product of kind k: it has k USB inputs and k MIDI inputs; 0 without a product.
int Router::usbInputCount() const
{
    return products::isProduct (link.productKind()) ? link.productKind() : 0;
}

int Router::rowY (int row, int first)
{
    // Rows are 32 pixels apart, counted from the first shown row, with 12 extra pixels before the
    // MIDI group. Example: in the basic view row 4 gets 44 and row 7 gets 140. In the advanced
    // view row 3 gets 128 and row 4 gets 172.
    return 32 * (row - first + 1) + (row >= 4 ? 12 : 0);
}

void Router::createMatrix()
{
    for (int i = 0; i < rowCount; ++i)
    {
        inputButtons[(size_t) i] = std::make_unique<juce::TextButton> ("new button");
        auto& button = *inputButtons[(size_t) i];
        button.setButtonText (i < 4 ? juce::String::formatted ("USB Input %d", i + 1)
                                    : juce::String::formatted ("MIDI Input %d", i - 3));
        // Radio group 1 lets at most one input button be on, which selectedInput relies on.
        button.setRadioGroupId (1);
        button.setColour (juce::TextButton::buttonOnColourId, accent);
        button.addListener (this);
        // Added hidden; rebuildMatrix decides which rows show.
        addChildComponent (button);

        outputToggles[(size_t) i] = std::make_unique<juce::ToggleButton> ("new toggle button");
        auto& toggle = *outputToggles[(size_t) i];
        toggle.setButtonText (i < 4 ? juce::String::formatted ("USB Output %d", i + 1)
                                    : juce::String::formatted ("MIDI Output %d", i - 3));
        toggle.addListener (this);
        addChildComponent (toggle);
    }
}

void Router::rebuildMatrix()
{
    const auto k = usbInputCount();
    const auto first = firstShownRow();

    // Laid out again in place: a reply that reads the routing comes many times a second while the settings are read,
    // and changes nothing here but the rows that exist.
    for (int i = 0; i < rowCount; ++i)
    {
        const auto y = rowY (i, first);
        const auto exists = rowExists (i, k);

        auto& button = *inputButtons[(size_t) i];
        // Each rebuild drops the selection, so no route lines are highlighted afterwards.
        button.setToggleState (false, juce::dontSendNotification);
        button.setEnabled (exists);
        button.setBounds (32, y, 103, 24);
        button.setVisible (i >= first);

        auto& toggle = *outputToggles[(size_t) i];
        toggle.setEnabled (exists);
        toggle.setBounds (456, y, 112, 24);
        toggle.setVisible (i >= first);
    }

    repaint();
}

void Router::setEditState (EditState state)
{
    editState = state;

    const auto connected = link.mode() == LinkMode::application;
    const auto k = usbInputCount();

    for (int i = 0; i < rowCount; ++i)
    {
        const auto exists = rowExists (i, k);
        // An input can be picked in any state other than Off, but routes change only in Normal.
        inputButtons[(size_t) i]->setEnabled (state != EditState::Off && connected && exists);
        outputToggles[(size_t) i]->setEnabled (state == EditState::Normal && connected && exists);
    }

    resetButton->setEnabled (state == EditState::Normal && connected);

    if (state == EditState::Off)
        repaint();
}

int Router::selectedInput() const
{
    // Returns the first button that is on; radio group 1 allows no more than one.
    for (int i = 0; i < rowCount; ++i)
        if (inputButtons[(size_t) i]->getToggleState())
            return i;

    return -1;
}

void Router::resetRouting (bool write)
{
    // The default is loaded and shown first, and only sent when write is true.
    link.resetRouting (false);
    rebuildMatrix();

    if (write)
        link.resetRouting (true);
}

//==============================================================================
void Router::paint (juce::Graphics& g)
{
    g.fillAll (background);

    const auto kind = link.productKind();
    const auto selected = selectedInput();

    // The toggles show the routes of the selected input only, in the colour of its lines.
    std::array<bool, rowCount> ticked {};

    // Without a product, or on the bootloader, only the background is drawn and no output is
    // ticked.
    if (kind != products::noKind && kind != products::bootloaderKind)
    {
        const auto k = products::isProduct (kind) ? kind : 0;
        const auto first = firstShownRow();

        for (int i = first; i < rowCount; ++i)
        {
            if (! rowExists (i, k))
                continue;

            // Bit t of the routing byte routes this input to output row t.
            const auto routing = link.tables().routing (inputIndexOfRow (i, k));

            for (int t = 0; t < rowCount; ++t)
            {
                // MIDI outputs are always drawn. USB output t is drawn only in the advanced view
                // and only if the product has it. Example: byte 0x12 sets bits 1 and 4, so a line
                // goes to MIDI Output 1, and to USB Output 2 only in the advanced view.
                const auto shown = t >= 4 || (first == 0 && t < k);

                if (! shown || (routing & (1 << t)) == 0)
                    continue;

                const auto isSelected = i == selected;
                // The lines of the other inputs stay faint at 15 % opacity, so the selected
                // input's routes stand out.
                g.setColour (routeColour.withAlpha (isSelected ? 1.0f : 0.15f));
                // Adding 12, half the 24-pixel control height, joins the vertical centres of the
                // two rows.
                g.drawLine ((float) lineStartX, (float) (rowY (i, first) + 12),
                            (float) lineEndX, (float) (rowY (t, first) + 12),
                            isSelected ? 2.0f : 1.0f);

                if (isSelected)
                    ticked[(size_t) t] = true;
            }
        }
    }

    // Set once per paint, so an unchanged toggle asks for no further repaint.
    for (size_t t = 0; t < outputToggles.size(); ++t)
    {
        outputToggles[t]->setColour (juce::ToggleButton::tickColourId, ticked[t] ? routeColour : juce::Colours::white);
        // The ticks follow the selected input's table, not the clicks, so a refused or reverted
        // edit is undone on the next paint.
        outputToggles[t]->setToggleState (ticked[t], juce::dontSendNotification);
    }
}

void Router::resized()
{
}

void Router::timerCallback()
{
    stopTimer();
    link.writeRouting();
}

void Router::buttonClicked (juce::Button* button)
{
    if (button == resetButton.get())
    {
        resetRouting (true);
        return;
    }

    if (button == viewToggle.get())
    {
        // Switching the view re-lays the rows and drops the selection.
        rebuildMatrix();
        return;
    }

    for (auto& row : inputButtons)
    {
        if (button == row.get())
        {
            // Turning a row on turns the others of radio group 1 off.
            row->setToggleState (! row->getToggleState(), juce::dontSendNotification);
            // The repaint redraws the lines and ticks for the newly selected input.
            repaint();
            return;
        }
    }

    for (int t = 0; t < rowCount; ++t)
    {
        if (button != outputToggles[(size_t) t].get())
            continue;

        const auto selected = selectedInput();

        if (selected < 0)
            return;

        // The row is turned into the link's input index. Example: k = 2 and row 5 give input 3.
        const auto input = inputIndexOfRow (selected, usbInputCount());

        if (input < 0 || input >= products::maxInputs)
            return;

        // Only a routing read from the device, or set by the user, is edited; the toggle goes back.
        if (! link.editRouting (input, (std::uint8_t) (link.tables().routing (input) ^ (1u << t))))
        {
            // The click has already flipped the toggle, so it is set back.
            button->setToggleState (! button->getToggleState(), juce::dontSendNotification);
            return;
        }

        stopTimer();
        // Each accepted edit restarts the timer, so the whole table is written one second after
        // the last edit.
        startTimer (1000);
        repaint();
        return;
    }
}
