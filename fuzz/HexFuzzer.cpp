// The Intel HEX parser fed arbitrary text, for each flash geometry the controller can hold when a parse
// starts: it never writes outside the application area, it loads an image only when it says so, and only
// from whole records that agree with each other.
#include "FuzzSupport.h"
#include "firmware/HexFileParser.h"
#include "firmware/TextFromBytes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace
{
    using fuzz::check;

    /** What the controller knows when the parse starts: its flash geometry and product code. */
    struct Known
    {
        hexfile::FlashGeometry geometry;
        std::uint8_t productCode = 0x00;
    };

    Known geometryOfProduct (int kind)
    {
        const auto flashEnd = (std::uint32_t) products::flashKBOf (kind) * 1024u;
        return { { flashEnd, flashEnd - products::applicationStart }, products::codeOf (kind) };
    }

    /** Chosen by the first byte of the input. */
    Known choose (std::uint8_t choice)
    {
        switch (choice % 7)
        {
            case 0:  return {};                                                         // no product was ever found
            case 5:  return { geometryOfProduct (4).geometry, products::codeOf (products::bootloaderKind) };  // a bootloader after a Q8PORT Pro
            case 6:  return { geometryOfProduct (1).geometry, products::codeOf (products::noKind) };          // a Q2PORT Pro that has gone
            default: return geometryOfProduct (choice % 7);
        }
    }

    int digitValue (char c)
    {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }

    /**
        The records up to the first end record, read here on their own: the image index just past the highest data
        byte, or nothing when a line is not a whole record with a matching checksum or the image lacks a record's bytes.
    */
    std::optional<std::uint32_t> readRecords (const juce::String& text, const hexfile::Image& image)
    {
        const auto* p = text.toRawUTF8();
        const auto* const end = p + text.getNumBytesAsUTF8();
        std::uint32_t base = 0, highest = 0;

        while (p < end)
        {
            const auto* lineEnd = std::find_if (p, end, [] (char c) { return c == '\n' || c == '\r'; });

            if (lineEnd - p < 11 || *p != ':' || (lineEnd - p) % 2 == 0)
                return {};

            std::vector<std::uint8_t> bytes;
            unsigned sum = 0;

            for (auto* q = p + 1; q < lineEnd; q += 2)
            {
                const auto high = digitValue (q[0]), low = digitValue (q[1]);

                if (high < 0 || low < 0)
                    return {};

                bytes.push_back ((std::uint8_t) (high * 16 + low));
                sum += bytes.back();
            }

            if (bytes.size() != bytes[0] + 5u || (sum & 0xFF) != 0)
                return {};

            const auto type = bytes[3];

            if (type == 0x01)
                return highest;

            if (type == 0x04)
            {
                if (bytes[0] != 2)
                    return {};

                base = (std::uint32_t) (bytes[4] * 256 + bytes[5]) << 16;
            }

            if (type == 0x00 && bytes[0] > 0)
            {
                const auto start = base + (std::uint32_t) (bytes[1] * 256 + bytes[2]) - products::applicationStart;

                if (start >= image.size() || bytes[0] > image.size() - start
                     || ! std::equal (bytes.begin() + 4, bytes.end() - 1, image.begin() + (std::ptrdiff_t) start))
                    return {};

                highest = std::max (highest, start + bytes[0]);
            }

            // The line ends at LF, CR or CR LF.
            p = lineEnd;

            if (p < end && *p++ == '\r' && p < end && *p == '\n')
                ++p;
        }

        return {};
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static auto* image = new hexfile::Image();

    if (size == 0)
        return 0;

    const auto known = choose (data[0]);
    const auto text = textFromBytes (data + 1, size - 1);
    const auto result = hexfile::parseText (text, known.geometry, known.productCode, *image);

    check (result.isLoaded() || result.error.startsWith ("Error"));

    const auto capacity = std::min ((std::size_t) known.geometry.appSize, image->size());

    // An image comes whole, for this product or, said so, for another; any other error gives none. A whole image
    // holds every record's bytes and reaches the highest of them, whatever order the records came in.
    if (result.isLoaded() || result.isForAnotherProduct())
        check (result.length > 0 && result.length <= capacity
               && (hexfile::findProductId (*image, result.length) == known.productCode) == result.isLoaded()
               && readRecords (text, *image) == result.length);
    else
        check (result.length == 0);

    // Nothing lands past the application area: what lies there is still erased.
    check (std::all_of (image->begin() + (std::ptrdiff_t) capacity, image->end(),
                        [] (std::uint8_t b) { return b == 0xFF; }));
    return 0;
}
