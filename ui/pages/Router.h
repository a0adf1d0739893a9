#pragma once

#include "device/EditState.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The MIDI Routing page. */
class Router : public juce::Component,
               public juce::Timer,
               public juce::Button::Listener
{
public:
    explicit Router (MainComponent* owner);
    ~Router() override;

    void rebuildMatrix();
    void setEditState (EditState state);
    int selectedInput() const;

    /** Loads the product's default routing; with write, sends the whole table to the device. */
    void resetRouting (bool write);
    void writeAllRouting();

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void timerCallback() override;
    void buttonClicked (juce::Button*) override {}

private:
    MainComponent* mainComponent;
    EditState editState = EditState::Off;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Router)
};
