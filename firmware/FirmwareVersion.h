#pragma once

#include <juce_core/juce_core.h>

/** Firmware versions as the interface and the catalogue write them: a major and a minor number, "1.4", "1.10". */
namespace firmwareversion
{
    /** Negative when a is older than b, 0 when both name the same release, positive when a is newer. Each number
        counts as a whole, so 1.10 comes after 1.9; a missing minor number is 0, and text that is no version is 0.0. */
    int compare (const juce::String& a, const juce::String& b);
}
