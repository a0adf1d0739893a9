#pragma once

#include "device/MidiController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

/**
    The MIDI Routing page: the inputs as a column of buttons, the outputs as a column of tick boxes
    and a line for every route. The whole routing table is written one second after the last edit.
    It also owns the application's one tooltip window. It follows the link's news of the routing itself.
*/
class Router : public juce::Component,
               public juce::Timer,
               public juce::Button::Listener,
               private MidiController::Listener
{
public:
    explicit Router (MidiController& link);
    ~Router() override;

    /** Lays out the row buttons and output toggles for the product and view; clears the selection. */
    void rebuildMatrix();

    void setEditState (EditState state);

    /** The row (0..3 USB inputs, 4..7 MIDI inputs) that is selected, or -1. */
    int selectedInput() const;

    /** Loads the product's default routing; with write, sends the whole table to the device. */
    void resetRouting (bool write);

    static constexpr int rowCount = 8;

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void buttonClicked (juce::Button* button) override;

private:
    // What the link reports of the routing.
    void settingsReset() override;
    void editStateChanged (bool routing, bool filters, EditState state) override;
    void settingsReplyApplied (int block, int input, bool read) override;
    void deviceLost() override;

    void createMatrix();
    int firstShownRow() const;
    int usbInputCount() const;
    static int rowY (int row, int first);

    MidiController& link;
    EditState editState = EditState::Off;

    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    std::unique_ptr<juce::TextButton> resetButton;
    std::unique_ptr<juce::ToggleButton> viewToggle;
    std::array<std::unique_ptr<juce::TextButton>, rowCount> inputButtons;
    std::array<std::unique_ptr<juce::ToggleButton>, rowCount> outputToggles;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Router)
};
