// The Intel HEX parser fed arbitrary text, for each flash geometry the controller can hold when a parse
// starts: it never writes outside the application area, and it loads an image only when it says so.
#include "FuzzSupport.h"
#include "firmware/HexFileParser.h"
#include "firmware/TextFromBytes.h"

#include <algorithm>
#include <memory>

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

    // An image comes whole, for this product or, said so, for another; any other error gives none.
    if (result.isLoaded() || result.isForAnotherProduct())
        check (result.length > 0 && result.length <= capacity
               && (hexfile::findProductId (*image, result.length) == known.productCode) == result.isLoaded());
    else
        check (result.length == 0);

    // Nothing lands past the application area: what lies there is still erased.
    check (std::all_of (image->begin() + (std::ptrdiff_t) capacity, image->end(),
                        [] (std::uint8_t b) { return b == 0xFF; }));
    return 0;
}
