/*
 * Looks up model names by product byte and builds a kind's default routing table.
 */
#include "Products.h"

namespace products
{
    const char* modelNameOfCode (std::uint8_t code) noexcept
    {
        switch (code)
        {
            case 0x14: return "Q2PORT Pro";
            case 0x15: return "Q4PORT Pro";
            case 0x16: return "Q6PORT Pro";
            case 0x17: return "Q8PORT Pro";
            default:   return "";
        }
    }

    std::array<std::uint8_t, maxInputs> defaultRouting (int kind) noexcept
    {
        std::array<std::uint8_t, maxInputs> table {};
        const auto k = isProduct (kind) ? kind : 0;

        for (int n = 0; n < k; ++n)
        {
            // Kind 2 gives {0x10, 0x20, 0x01, 0x02, 0, 0, 0, 0}: USB inputs go to output bits from
            // 4, DIN inputs to bits from 0. Any other kind gives all zeros.
            table[(std::size_t) n] = (std::uint8_t) (1u << (n + 4));
            table[(std::size_t) (k + n)] = (std::uint8_t) (1u << n);
        }

        return table;
    }
}
