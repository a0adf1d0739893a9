#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The Settings page: the system's MIDI ports, the recognised interfaces and the choice of one. */
class Settings : public juce::Component,
                 public juce::ComboBox::Listener,
                 public juce::Button::Listener
{
public:
    explicit Settings (MainComponent* owner);
    ~Settings() override;

    /** Kind of a port by its name: 1..4 a product, 5 the bootloader, 255 anything else. */
    static int classifyPortName (const juce::String& name);

    /** Rebuilds the lists, chooses the ports and returns their product kind (1..4, 5, or 255 for none). */
    int detectProduct();

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void comboBoxChanged (juce::ComboBox*) override {}
    void buttonClicked (juce::Button*) override {}

    std::unique_ptr<juce::Label> productLabel;
    std::unique_ptr<juce::ComboBox> productBox;
    std::unique_ptr<juce::Label> inputLabel;
    std::unique_ptr<juce::ComboBox> inputBox;
    std::unique_ptr<juce::TextButton> rescanButton;
    std::unique_ptr<juce::Label> outputLabel;
    std::unique_ptr<juce::ComboBox> outputBox;

private:
    MainComponent* mainComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Settings)
};
