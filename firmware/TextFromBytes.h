#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/**
    Text from bytes that came from outside (a file, a server), safe for every juce::String operation.

    Well-formed UTF-8 is read as UTF-8 (after a byte order mark, if any) and UTF-16 with a byte order mark
    as UTF-16. Anything else is read one character per byte, as 8-bit text: JUCE keeps the bytes of an
    ill-formed sequence (an overlong form, a sequence cut short) as they are and later measures and copies
    them differently, which writes past the end of a string. A NUL ends the text, as it ends any juce::String.
*/
juce::String textFromBytes (const void* data, std::size_t size);
