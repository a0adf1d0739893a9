#pragma once

#include "HexFileParser.h"

/** What a loaded image says of itself: the product and the version in its marker. */
namespace hexfile
{
    struct ImageFacts
    {
        std::uint8_t productCode = noProductId;
        int major = -1, minor = -1;             // -1 when the marker carries no version

        bool hasVersion() const     { return major >= 0; }

        /** "V1.4", or empty without a version. */
        juce::String versionText() const;
    };

    /** Reads the first marker that starts below length; bytes 5 and 6 hold the version when byte 7 is 'V'. */
    ImageFacts factsOf (const Image& image, std::uint32_t length);

    /** "Q4PORT Pro", or "an unknown product" for a code no product has. */
    juce::String productNameOf (std::uint8_t productCode);
}
