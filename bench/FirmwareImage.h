#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** Firmware images the size of a product's application flash, the largest the tool programs among them, and their Intel HEX text. */
namespace firmware_image
{
    constexpr std::uint32_t applicationStart = 0x2800;
    constexpr std::uint32_t q8portImageSize = 0x40000 - applicationStart;     // 251904: the whole Q8PORT Pro application flash
    constexpr std::uint8_t q8portCode = 0x17;
    constexpr std::uint32_t q4portImageSize = 0x20000 - applicationStart;     // 120832: the whole Q4PORT Pro application flash
    constexpr std::uint8_t q4portCode = 0x15;

    /** Reproducible bytes of that size with the product marker of that product code (version 3.7) near the start. */
    std::vector<std::uint8_t> makeImage (std::uint8_t productCode, std::uint32_t size);

    /** The largest: the Q8PORT Pro's. */
    inline std::vector<std::uint8_t> makeQ8portImage()     { return makeImage (q8portCode, q8portImageSize); }

    /** Intel HEX text of an image placed at the application start: 16 bytes per record, CR LF line ends. */
    juce::String toIntelHex (const std::vector<std::uint8_t>& image);
}
