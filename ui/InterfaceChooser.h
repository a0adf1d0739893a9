#pragma once

#include "device/InterfaceRoster.h"
#include "device/MidiController.h"

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The window's list of every interface plugged in (model, firmware, mode, serial number), where the user chooses the
    one the pages show. The choice is taken at once; while a write or an upgrade runs on the interface shown, the user
    is asked first, and keeping it is the answer of Escape and Return.
*/
class InterfaceChooser final : public juce::Component
{
public:
    explicit InterfaceChooser (MidiController& link);
    ~InterfaceChooser() override;

    /** Shows the interface of that slot in the pages, asking first when the one shown is being written to or upgraded. */
    void choose (int slot);

    const InterfaceRoster& roster() const       { return interfaces; }
    juce::ComboBox& box()                       { return list; }

    /** The open question, while one is. */
    juce::AlertWindow* openQuestion() const     { return question.getComponent(); }

    void resized() override                     { list.setBounds (getLocalBounds()); }

private:
    /** Shows the list as the roster has it now. */
    void showList();
    void switchTo (const juce::String& input);
    /** The list shows the interface the pages show, whatever was picked in it. */
    void showShown();

    MidiController& link;
    InterfaceRoster interfaces;
    juce::ComboBox list { "Interfaces" };
    juce::Component::SafePointer<juce::AlertWindow> question;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterfaceChooser)
};
