#pragma once

#include "device/PortSearch.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MidiController;

/** The Settings page: the system's MIDI ports, the recognised interfaces and the choice of one. */
class Settings : public juce::Component,
                 public juce::ComboBox::Listener,
                 public juce::Button::Listener
{
public:
    explicit Settings (MidiController& link);
    ~Settings() override;

    /** Has the link look at the ports now, with the product chosen in the list; returns the kind it chose (1..4, 5, or 255 for none). */
    int detectProduct();

    /** Shows what a look at the ports found. */
    void showScan (const portsearch::Scan& scan);

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void comboBoxChanged (juce::ComboBox* box) override;
    void buttonClicked (juce::Button*) override {}

    std::unique_ptr<juce::Label> productLabel;
    std::unique_ptr<juce::ComboBox> productBox;
    std::unique_ptr<juce::Label> inputLabel;
    std::unique_ptr<juce::ComboBox> inputBox;
    std::unique_ptr<juce::TextButton> rescanButton;
    std::unique_ptr<juce::Label> outputLabel;
    std::unique_ptr<juce::ComboBox> outputBox;

private:
    MidiController& link;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Settings)
};
