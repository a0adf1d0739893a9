#pragma once

#include "device/MidiController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

/**
    The MIDI Filter page: the channels and message kinds that one input of the interface drops.
    Edits change the link's filter tables at once; the edited blocks are written one second
    after the last edit. It follows the link's news of the filters itself.
*/
class Filter : public juce::Component,
               public juce::Timer,
               public juce::Button::Listener,
               public juce::ComboBox::Listener,
               private MidiController::Listener
{
public:
    explicit Filter (MidiController& link);
    ~Filter() override;

    /** Refills the input selector for the product, with nothing selected. */
    void rebuildInputList();

    /** Shows the filters of an input if it is the selected one; -1 clears the display. */
    void showInput (int inputIndex);

    void setEditState (EditState state);
    void clearChannelButtons();
    void clearMessageToggles();

    /** Selects the first input, as a user would. */
    void showFirstInput();

    /** The input index of the selected input, or -1. */
    int selectedInput() const;

    /** Clears the filters of every input; with write, sends both filter blocks of every input. */
    void resetFilters (bool write);

    static constexpr int channelCount = 16;
    static constexpr int messageKindCount = 18;

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* comboBox) override;

private:
    // What the link reports of the filters.
    void settingsReset() override;
    void editStateChanged (bool routing, bool filters, EditState state) override;
    void settingsReplyApplied (int block, int input, bool read) override;
    void deviceLost() override;

    MidiController& link;
    EditState editState = EditState::Off;

    std::unique_ptr<juce::Label> inputLabel;
    std::unique_ptr<juce::ComboBox> inputSelector;
    std::unique_ptr<juce::TextButton> resetButton;
    std::unique_ptr<juce::Label> channelsLabel;
    std::unique_ptr<juce::Label> messagesLabel;
    std::unique_ptr<juce::Label> commonLabel;
    std::unique_ptr<juce::Label> realtimeLabel;
    std::array<std::unique_ptr<juce::TextButton>, channelCount> channelButtons;
    std::array<std::unique_ptr<juce::ToggleButton>, messageKindCount> messageToggles;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Filter)
};
