/*
 * Orders firmware version strings by reducing each to major and minor digit strings without
 * leading zeros, then comparing them numerically, major first.
 */
#include "FirmwareVersion.h"

namespace
{
    struct Parts
    {
        juce::String major, minor;      // digits without leading zeros; empty for 0
    };

    juce::String withoutLeadingZeros (const juce::String& digits)
    {
        // Any non-digit character empties the number, which then counts as 0; "007" becomes "7"
        // and "000" becomes empty.
        return digits.containsOnly ("0123456789") ? digits.trimCharactersAtStart ("0") : juce::String();
    }

    Parts partsOf (const juce::String& version)
    {
        auto text = version.trim();

        if (text.startsWithChar ('+'))
            text = text.substring (1);

        // Without a dot the minor part is empty, so "2" reads as 2.0.
        return { withoutLeadingZeros (text.upToFirstOccurrenceOf (".", false, false)),
                 withoutLeadingZeros (text.fromFirstOccurrenceOf (".", false, false)) };
    }

    /** Compares two numbers written as digits without leading zeros, however many digits they have. */
    int compareNumbers (const juce::String& a, const juce::String& b)
    {
        // With no leading zeros, the longer string is the larger number, so "10" beats "9"; equal
        // lengths compare digit by digit.
        if (a.length() != b.length())
            return a.length() < b.length() ? -1 : 1;

        const auto order = a.compare (b);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
}

int firmwareversion::compare (const juce::String& a, const juce::String& b)
{
    const auto x = partsOf (a);
    const auto y = partsOf (b);

    if (const auto major = compareNumbers (x.major, y.major); major != 0)
        return major;

    return compareNumbers (x.minor, y.minor);
}
