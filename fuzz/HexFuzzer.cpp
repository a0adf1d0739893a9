// The Intel HEX parser fed arbitrary text, for each flash geometry the controller can hold when a parse
// starts: it never writes outside the application area, and it loads an image only when it says so.
#include "FuzzSupport.h"
#include "device/MidiController.h"
#include "firmware/HexFileParser.h"
#include "firmware/TextFromBytes.h"
#include "ui/pages/Upgrader.h"

#include <algorithm>

namespace
{
    using fuzz::check;

    struct Harness
    {
        Harness()
        {
            fuzz::startJuce();
            page = std::make_unique<Upgrader> (nullptr);
        }

        std::unique_ptr<Upgrader> page;
    };

    /** What the controller knows when the parse starts, chosen by the first byte of the input. */
    void setGeometry (MidiController& c, std::uint8_t choice)
    {
        c.flashKB = 0;
        c.flashEnd = 0;
        c.appSize = 0;
        c.productKind = products::noKind;

        switch (choice % 7)
        {
            case 0:  break;                                                        // no product was ever found
            case 5:  c.setProduct (4); c.productKind = products::bootloaderKind; break;  // a bootloader after a Q8PORT Pro
            case 6:  c.setProduct (1); c.productKind = products::noKind; break;        // a Q2PORT Pro that has gone
            default: c.setProduct (choice % 7); break;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static auto* harness = new Harness();
    auto& c = *MidiController::getInstance();

    if (size == 0)
        return 0;

    setGeometry (c, data[0]);
    const auto text = textFromBytes (data + 1, size - 1);
    const auto result = HexFileParser (*harness->page, c).parseText (text);

    check (result.isEmpty() || result.startsWith ("Error"));

    const auto capacity = std::min ((std::size_t) c.appSize, c.firmwareImage.size());

    if (result.isEmpty())
        check (c.imageLength > 0 && c.imageLength <= capacity
               && HexFileParser (*harness->page, c).findProductId() == c.productCode());
    else
        check (c.imageLength == 0);

    // Nothing lands past the application area: what lies there is still erased.
    check (std::all_of (c.firmwareImage.begin() + (std::ptrdiff_t) capacity, c.firmwareImage.end(),
                        [] (std::uint8_t b) { return b == 0xFF; }));
    return 0;
}
