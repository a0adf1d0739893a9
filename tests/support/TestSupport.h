#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace testing_support
{
    /** Runs the message loop until the condition holds or the deadline passes; returns the condition. */
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

    /** Runs the message loop for a while, for things that must not happen. */
    void pumpFor (int milliseconds);

    /** Hex text of bytes, "F0 00 20 ...", for readable assertion messages. */
    juce::String hex (const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> bytesOf (const juce::MidiMessage& message);
    std::vector<std::uint8_t> parseHex (const juce::String& text);
}
