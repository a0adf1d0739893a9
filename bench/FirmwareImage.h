#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** The largest firmware image the tool programs, and its Intel HEX text. */
namespace firmware_image
{
    constexpr std::uint32_t applicationStart = 0x2800;
    constexpr std::uint32_t q8portImageSize = 0x40000 - applicationStart;     // 251904: the whole Q8PORT Pro application flash
    constexpr std::uint8_t q8portCode = 0x17;

    /** Reproducible bytes with the product marker of the Q8PORT Pro (version 3.7) near the start. */
    std::vector<std::uint8_t> makeQ8portImage();

    /** Intel HEX text of an image placed at the application start: 16 bytes per record, CR LF line ends. */
    juce::String toIntelHex (const std::vector<std::uint8_t>& image);
}
