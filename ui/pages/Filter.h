#pragma once

#include "device/EditState.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The MIDI Filter page. */
class Filter : public juce::Component,
               public juce::Timer,
               public juce::Button::Listener,
               public juce::ComboBox::Listener
{
public:
    explicit Filter (MainComponent* owner);
    ~Filter() override;

    void rebuildInputList();
    void showInput (int inputIndex);
    void setEditState (EditState state);
    void clearChannelButtons();
    void clearMessageToggles();
    int selectedInput() const;

    /** Clears the filters of every input; with write, sends both filter blocks of every input. */
    void resetFilters (bool write);

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void timerCallback() override;
    void buttonClicked (juce::Button*) override {}
    void comboBoxChanged (juce::ComboBox*) override {}

private:
    MainComponent* mainComponent;
    EditState editState = EditState::Off;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Filter)
};
