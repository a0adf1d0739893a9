#pragma once

#include <juce_gui_basics/juce_gui_basics.h>


/**
    How far the programming of an upgrade has come: a bar with the bytes written of the image's length,
    the percentage and the time left. The time left is the bytes still to send at the average rate since
    the first chunk, and is never shown going up, so it does not jump around.
*/
class UpgradeProgress : public juce::Component
{
public:
    UpgradeProgress();

    /** A new upgrade: the bar goes back to the start. */
    void begin();

    /** Bytes sent of the image's length so far, at that time in milliseconds. */
    void update (std::uint32_t bytesDone, std::uint32_t bytesTotal, double nowMs);

    double getProgress() const          { return progress; }

    /** Seconds left as shown, or -1 before there is a rate to tell. */
    int getSecondsLeft() const          { return secondsLeft; }

    /** "12.0 KB of 60.5 KB, 20 %, about 8 s left" */
    juce::String getText() const        { return text; }

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    double progress = 0.0;
    int secondsLeft = -1;
    juce::String text;
    double firstMs = 0.0;
    std::uint32_t firstBytes = 0;
    bool started = false;

    juce::Label label;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpgradeProgress)
};
