/*
 * Walks the bytes once, skipping ASCII and each complete multi-byte sequence, and returns the
 * offset of the first lead whose sequence fails, or size when none does. Each lead narrows the
 * range its next byte may take.
 */
#include "Utf8.h"

namespace utf8
{
    std::size_t firstIllFormed (const std::uint8_t* bytes, std::size_t size) noexcept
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
                // Reached by stray continuation bytes, by the overlong leads 0xC0 and 0xC1, and by
                // 0xF5 upward.
                return i;
            }

            // size - i counts the bytes from the lead on, so a three-byte lead with only two bytes
            // left (2 <= 2) fails before anything past the end is read.
            if (size - i <= extra || bytes[i + 1] < low || bytes[i + 1] > high)
                return i;

            for (std::size_t k = 2; k <= extra; ++k)
                if ((bytes[i + k] & 0xC0) != 0x80)
                    return i;

            i += extra + 1;
        }

        return size;
    }
}
