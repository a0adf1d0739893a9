/*
 * Builds a juce::String from untrusted bytes by choosing a decoding: UTF-16 when a byte order mark
 * says so, UTF-8 when the bytes are well-formed UTF-8, and otherwise each byte as one character,
 * which this code encodes itself as UTF-8.
 */
#include "TextFromBytes.h"

#include "device/Utf8.h"

#include <algorithm>
#include <limits>
#include <string>

namespace
{
    bool startsWith (const std::uint8_t* bytes, std::size_t size, std::initializer_list<std::uint8_t> prefix)
    {
        return size >= prefix.size() && std::equal (prefix.begin(), prefix.end(), bytes);
    }
}

juce::String textFromBytes (const void* data, std::size_t size)
{
    auto* bytes = static_cast<const std::uint8_t*> (data);

    if (size == 0 || bytes == nullptr)
        return {};

    // Every byte may become two; JUCE counts in int.
    size = std::min (size, (std::size_t) std::numeric_limits<int>::max() / 2);

    // JUCE decodes UTF-16 one code unit at a time and writes each as well-formed UTF-8.
    if (startsWith (bytes, size, { 0xFF, 0xFE }) || startsWith (bytes, size, { 0xFE, 0xFF }))
        return juce::String::createStringFromData (data, (int) size);

    // The UTF-8 byte order mark is dropped before the check, so it never becomes part of the text.
    if (startsWith (bytes, size, { 0xEF, 0xBB, 0xBF }))
        bytes += 3, size -= 3;

    if (utf8::isWellFormed (bytes, size))
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);

    std::string encoded;
    // Two bytes per input byte is the most the encoding can need, and the clamp above keeps that
    // within int.
    encoded.reserve (size * 2);

    for (std::size_t i = 0; i < size; ++i)
    {
        const auto b = bytes[i];

        if (b < 0x80)
        {
            encoded.push_back ((char) b);
        }
        else
        {
            // A byte of 0x80 or more becomes the two-byte UTF-8 form of the same code point: 0xE9
            // gives C3 A9, which is U+00E9, so the result is well-formed.
            encoded.push_back ((char) (0xC0 | (b >> 6)));
            encoded.push_back ((char) (0x80 | (b & 0x3F)));
        }
    }

    return juce::String::fromUTF8 (encoded.data(), (int) encoded.size());
}
