/*
 * Builds reproducible test firmware images and renders them as Intel HEX text. makeImage fills the
 * buffer from a fixed-seed xorshift32 generator, so equal arguments always give equal bytes, then
 * writes a 12-byte product marker at offset 0x200. toIntelHex places the image at applicationStart
 * and writes 16-byte data records through appendRecord, with an extended linear address record
 * wherever the upper 16 address bits change.
 */
#include "FirmwareImage.h"

namespace firmware_image
{
    std::vector<std::uint8_t> makeImage (std::uint8_t productCode, std::uint32_t size)
    {
        std::vector<std::uint8_t> image (size);
        std::uint32_t state = 0x9E3779B9u;

        // Code-like bytes: a marker the parser would take by chance is as unlikely as in real firmware.
        for (auto& b : image)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b = (std::uint8_t) state;
        }

        // The image must be at least 0x20C (524) bytes long, or this copy runs past its end.
        const std::uint8_t marker[] = { 0xC0, 0xDE, 0xFA, 0xCE, productCode, 3, 7, 'V', 0xC0, 0xDE, 0xFA, 0xCE };
        std::copy (std::begin (marker), std::end (marker), image.begin() + 0x200);
        return image;
    }

    namespace
    {
        void appendRecord (juce::String& text, std::uint32_t address, int type, const std::uint8_t* data, int count)
        {
            auto sum = (unsigned) count + ((address >> 8) & 0xFF) + (address & 0xFF) + (unsigned) type;
            text << ':' << juce::String::toHexString (count).paddedLeft ('0', 2)
                 << juce::String::toHexString ((int) (address & 0xFFFF)).paddedLeft ('0', 4)
                 << juce::String::toHexString (type).paddedLeft ('0', 2);

            for (int i = 0; i < count; ++i)
            {
                text << juce::String::toHexString ((int) data[i]).paddedLeft ('0', 2);
                sum += data[i];
            }

            // The checksum is the two's complement of the byte sum; the end record sums to 1,
            // giving :00000001FF.
            text << juce::String::toHexString ((int) ((0x100 - (sum & 0xFF)) & 0xFF)).paddedLeft ('0', 2) << "\r\n";
        }
    }

    juce::String toIntelHex (const std::vector<std::uint8_t>& image)
    {
        constexpr int recordBytes = 16;
        juce::String text;
        text.preallocateBytes (image.size() * 3);
        // No real upper half equals 0xFFFFFFFF, so the first data record always gets an address
        // record before it. The Q8PORT Pro image (0x2800 to 0x3FFFF) gets four, for upper halves 0
        // to 3. Because 0x2800 is a multiple of 16, no record crosses a 64 KiB boundary.
        std::uint32_t upper = 0xFFFFFFFF;

        for (std::size_t i = 0; i < image.size(); i += recordBytes)
        {
            const auto address = applicationStart + (std::uint32_t) i;

            if ((address >> 16) != upper)
            {
                upper = address >> 16;
                const std::uint8_t base[] = { (std::uint8_t) (upper >> 8), (std::uint8_t) upper };
                appendRecord (text, 0, 0x04, base, 2);
            }

            appendRecord (text, address, 0x00, image.data() + i, (int) juce::jmin ((std::size_t) recordBytes, image.size() - i));
        }

        appendRecord (text, 0, 0x01, nullptr, 0);
        // toHexString gives lowercase digits, so the whole text is upper-cased once here.
        return text.toUpperCase();
    }
}
