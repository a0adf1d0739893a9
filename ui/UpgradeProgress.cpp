/*
 * Shows how far a firmware write has got: a bar with its percentage on top, and below it a label
 * with kilobytes done and total, the percentage and an estimate of the seconds left. begin clears
 * everything for a new run. update takes byte counts and a millisecond timestamp, never lets the
 * fraction go backwards, and estimates the time left from the average rate since the first report.
 */
#include "UpgradeProgress.h"

#include <cmath>

namespace
{
    juce::String kilobytes (std::uint32_t bytes)
    {
        // The value has one decimal, so 1536 bytes reads "1.5 KB".
        return juce::String ((double) bytes / 1024.0, 1) + " KB";
    }
}

UpgradeProgress::UpgradeProgress()
{
    label.setFont (juce::Font (14.0f));
    label.setJustificationType (juce::Justification::centred);
    label.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (label);

    setTitle ("Upgrade progress");
    setDescription ("How much of the firmware has been written, and the time left");
}

void UpgradeProgress::begin()
{
    progress = 0.0;
    secondsLeft = -1;
    started = false;
    text = {};
    label.setText ({}, juce::dontSendNotification);
    repaint();
}

void UpgradeProgress::update (std::uint32_t bytesDone, std::uint32_t bytesTotal, double nowMs)
{
    // A zero total is ignored, which also avoids dividing by zero.
    if (bytesTotal == 0)
        return;

    bytesDone = juce::jmin (bytesDone, bytesTotal);
    // Taking the maximum keeps the bar from moving backwards if an earlier count arrives late.
    progress = juce::jmax (progress, (double) bytesDone / (double) bytesTotal);

    if (! started)
    {
        // The first report only records the starting point, since a rate needs two.
        started = true;
        firstMs = nowMs;
        firstBytes = bytesDone;
    }
    else if (bytesDone > firstBytes && nowMs > firstMs)
    {
        // For example, 4096 bytes at 1000 ms, then 20480 bytes at 3000 ms, gives 16384 / 2000 =
        // 8.192 bytes/ms; with 65536 bytes in total, 45056 / 8.192 = 5500 ms, which rounds up to 6
        // s.
        const auto rate = (double) (bytesDone - firstBytes) / (nowMs - firstMs);     // bytes per millisecond
        const auto estimate = (int) std::ceil ((double) (bytesTotal - bytesDone) / rate / 1000.0);
        // Only the smallest estimate so far is kept, so the time left never goes up.
        secondsLeft = secondsLeft < 0 ? estimate : juce::jmin (secondsLeft, estimate);
    }

    text = kilobytes (bytesDone) + " of " + kilobytes (bytesTotal) + ", "
         + juce::String (juce::roundToInt (progress * 100.0)) + " %"
         + (secondsLeft >= 0 ? ", about " + juce::String (secondsLeft) + " s left" : juce::String());
    label.setText (text, juce::dontSendNotification);
    repaint();
}

void UpgradeProgress::paint (juce::Graphics& g)
{
    // Drawn from the figures at once, so that what is shown is never behind what was reported.
    const auto bar = getLocalBounds().removeFromTop (juce::jmin (22, getHeight() / 2)).toFloat().reduced (0.5f);
    g.setColour (juce::Colour (0xff1d2428));
    g.fillRoundedRectangle (bar, 4.0f);
    g.setColour (juce::Colour (0xffff7f50));
    g.fillRoundedRectangle (bar.withWidth (bar.getWidth() * (float) progress), 4.0f);
    g.setColour (juce::Colours::white);
    g.setFont (13.0f);
    g.drawText (juce::String (juce::roundToInt (progress * 100.0)) + " %", bar, juce::Justification::centred);
}

void UpgradeProgress::resized()
{
    auto area = getLocalBounds();
    area.removeFromTop (juce::jmin (22, area.getHeight() / 2));
    label.setBounds (area);
}
