#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The Firmware page. */
class Upgrader : public juce::Component,
                 public juce::Button::Listener
{
public:
    explicit Upgrader (MainComponent* owner);
    ~Upgrader() override;

    void updateButtons();

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void buttonClicked (juce::Button*) override {}

    std::unique_ptr<juce::TextButton> loadFirmwareButton;

private:
    MainComponent* mainComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Upgrader)
};
