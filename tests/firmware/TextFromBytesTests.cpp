// Bytes from a file or a server become text that every string operation can take.
#include "firmware/TextFromBytes.h"

#include <gtest/gtest.h>

#include <string>

TEST (TextFromBytes, ReadsWellFormedTextAsItIsAndAnythingElseByteForByte)
{
    struct Case { const char* what; std::string bytes; juce::String text; };

    // Builds the expected text for input that is not well-formed UTF-8: each byte's value becomes
    // one character, so 0xC0 becomes U+00C0.
    const auto latin1 = [] (std::initializer_list<int> chars)
    {
        juce::String s;

        for (const auto c : chars)
            s += juce::String::charToString ((juce::juce_wchar) c);

        return s;
    };

    // The cases with NUL bytes are built as std::string with an explicit length, because a plain
    // literal would stop at the first NUL. The UTF-16 case holds 6 bytes.
    const Case cases[] = {
        { "ASCII", ":00000001FF", ":00000001FF" },
        { "well-formed UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9", juce::String (juce::CharPointer_UTF8 ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9")) },
        { "UTF-8 after a byte order mark", "\xEF\xBB\xBF" "abc", "abc" },
        { "UTF-16 with a byte order mark", std::string ("\xFF\xFE" "a\0b\0", 6), "ab" },
        { "an overlong form", ":1\xC0\xAC", latin1 ({ ':', '1', 0xC0, 0xAC }) },
        { "a surrogate", "\xED\xA0\x80", latin1 ({ 0xED, 0xA0, 0x80 }) },
        { "past U+10FFFF", "\xF4\x90\x80\x80", latin1 ({ 0xF4, 0x90, 0x80, 0x80 }) },
        { "a sequence cut short at the end", "ab\xE2\x82", latin1 ({ 'a', 'b', 0xE2, 0x82 }) },
        { "a stray continuation byte", "\x80" "a", latin1 ({ 0x80, 'a' }) },
        { "a NUL ends the text", std::string ("ab\0cd", 5), "ab" },
        { "nothing", "", "" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto text = textFromBytes (k.bytes.data(), k.bytes.size());
        EXPECT_EQ (text, k.text);

        // What overran the heap before: a copy of the text from a position, and its measure.
        EXPECT_EQ (text.substring (1).length(), juce::jmax (0, k.text.length() - 1));
        // The text's UTF-8 form must be valid in every case, including those read byte for byte.
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));
    }
}
