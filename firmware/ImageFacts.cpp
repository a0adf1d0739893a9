/*
 * Scans a loaded firmware image for its product marker (C0 DE FA CE, product code, three bytes, C0
 * DE FA CE) and reports the product code and, when present, the version it carries; productNameOf
 * turns a code into a name for messages.
 */
#include "ImageFacts.h"

#include <algorithm>

namespace
{
    constexpr std::uint8_t markerWord[] = { 0xC0, 0xDE, 0xFA, 0xCE };
    constexpr std::size_t markerLength = 12;
    constexpr std::uint8_t versionTag = 0x56;      // 'V'
}

juce::String hexfile::ImageFacts::versionText() const
{
    return hasVersion() ? "V" + juce::String (major) + "." + juce::String (minor) : juce::String();
}

hexfile::ImageFacts hexfile::factsOf (const Image& image, std::uint32_t length)
{
    // A marker may start anywhere below length, but only where all 12 bytes still fit in the
    // buffer, so the reads at p + 8 .. p + 11 stay inside the array.
    const auto lastStart = std::min ((std::size_t) length, image.size() - markerLength + 1);

    for (std::size_t i = 0; i < lastStart; ++i)
    {
        const auto* p = image.data() + i;

        if (std::equal (std::begin (markerWord), std::end (markerWord), p)
             && std::equal (std::begin (markerWord), std::end (markerWord), p + 8))
        {
            ImageFacts facts;
            facts.productCode = p[4];

            // The version counts only when byte 7 is 'V' and both digits are 0 to 9: bytes 01 04
            // 56 give V1.4, while 0A 04 56 leaves major at -1, so hasVersion is false.
            if (p[7] == versionTag && p[5] <= 9 && p[6] <= 9)
            {
                facts.major = p[5];
                facts.minor = p[6];
            }

            return facts;
        }
    }

    // No marker: the code is noProductId and there is no version.
    return {};
}

juce::String hexfile::productNameOf (std::uint8_t productCode)
{
    const juce::String name (products::modelNameOfCode (productCode));
    return name.isNotEmpty() ? name : juce::String ("an unknown product");
}
