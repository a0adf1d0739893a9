#pragma once

#include "device/Products.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

/**
    Intel HEX firmware files turned into images of the application flash, with no device and no window:
    the caller gives the flash geometry and the product code, and a buffer for the image.

    Records are placed at byte (address - 0x2800) of the image; bytes no record writes stay erased (0xFF).
    Every record must be whole, in hexadecimal digits, with its checksum; records may come in any order, and
    one may write a byte written before only with the same value. After the end-of-file record the image must
    hold the product marker C0 DE FA CE pp .. .. .. C0 DE FA CE with pp the connected product's code.
    Errors are numbered texts, "Error <n>: ...", shown as they are; those about one record name its line.
*/
namespace hexfile
{
    /** Byte i holds flash address 0x2800 + i. */
    using Image = std::array<std::uint8_t, products::imageCapacity>;

    /** Where an image may lie: the connected product's flash. */
    struct FlashGeometry
    {
        std::uint32_t flashEnd = 0;     // first address past the flash; 0 when no product is known, so nothing fits
        std::uint32_t appSize = 0;      // flashEnd - 0x2800: the application area
    };

    /** The outcome of a parse. */
    struct Result
    {
        juce::String error;             // empty when the image loaded, else the numbered error text
        std::uint32_t length = 0;       // image index just past the highest byte written; 0 unless the image is whole

        bool isLoaded() const               { return error.isEmpty(); }

        /** A whole image, built for another product: length holds its length, for a front end that asks the user. */
        bool isForAnotherProduct() const    { return error.startsWith ("Error 9"); }

        /** Nothing at the path: the image buffer was not touched. */
        bool isFileNotFound() const         { return error.startsWith ("Error 0"); }
    };

    /** Parses HEX text held in memory into the image; the whole buffer is erased first. */
    Result parseText (const juce::String& text, FlashGeometry geometry, std::uint8_t productCode, Image& image);

    /** Parses the HEX file at the path (one trailing line feed is dropped) the same way; "Error 0" leaves the image alone. */
    Result parseFile (const juce::String& path, FlashGeometry geometry, std::uint8_t productCode, Image& image);

    /** Product code of the first marker that starts below length, or noProductId. */
    std::uint8_t findProductId (const Image& image, std::uint32_t length);

    constexpr std::uint8_t noProductId = 0xFF;
}
