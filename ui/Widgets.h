/*
 * Builds a read-only label in the page style in one call. It sets the font, justification and
 * colours, places the label and adds it to the owner as a visible child, then returns it, so the
 * caller keeps ownership.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A read-only label in the house style: plain "Regular" font, black editor text on a clear background. */
inline std::unique_ptr<juce::Label> makeLabel (juce::Component& owner, const juce::String& name, const juce::String& text,
                                               float fontHeight, juce::Justification justification,
                                               juce::Rectangle<int> bounds = {})
{
    auto label = std::make_unique<juce::Label> (name, text);
    label->setFont (juce::Font (fontHeight, juce::Font::plain).withTypefaceStyle ("Regular"));
    label->setJustificationType (justification);
    label->setEditable (false, false, false);
    label->setColour (juce::TextEditor::textColourId, juce::Colours::black);
    label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    /* Without bounds the label stays at zero size until the caller places it. */
    label->setBounds (bounds);
    owner.addAndMakeVisible (*label);
    return label;
}
