#include "TextFromBytes.h"

#include <algorithm>
#include <limits>
#include <string>

namespace
{
    /** Strictly well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut short. */
    bool isWellFormedUtf8 (const std::uint8_t* bytes, std::size_t size)
    {
        for (std::size_t i = 0; i < size;)
        {
            const auto lead = bytes[i];

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            std::size_t extra = 0;
            std::uint8_t low = 0x80, high = 0xBF;   // bounds of the byte after the lead

            if (lead >= 0xC2 && lead <= 0xDF)
            {
                extra = 1;
            }
            else if (lead >= 0xE0 && lead <= 0xEF)
            {
                extra = 2;
                low = lead == 0xE0 ? 0xA0 : low;        // shorter forms
                high = lead == 0xED ? 0x9F : high;      // surrogates
            }
            else if (lead >= 0xF0 && lead <= 0xF4)
            {
                extra = 3;
                low = lead == 0xF0 ? 0x90 : low;        // shorter forms
                high = lead == 0xF4 ? 0x8F : high;      // past U+10FFFF
            }
            else
            {
                return false;
            }

            if (size - i <= extra || bytes[i + 1] < low || bytes[i + 1] > high)
                return false;

            for (std::size_t k = 2; k <= extra; ++k)
                if ((bytes[i + k] & 0xC0) != 0x80)
                    return false;

            i += extra + 1;
        }

        return true;
    }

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

    if (startsWith (bytes, size, { 0xEF, 0xBB, 0xBF }))
        bytes += 3, size -= 3;

    if (isWellFormedUtf8 (bytes, size))
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);

    std::string encoded;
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
            encoded.push_back ((char) (0xC0 | (b >> 6)));
            encoded.push_back ((char) (0x80 | (b & 0x3F)));
        }
    }

    return juce::String::fromUTF8 (encoded.data(), (int) encoded.size());
}
