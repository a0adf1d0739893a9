#pragma once

#include <cstddef>
#include <cstdint>

/** Bytes from outside checked as UTF-8 before anything decodes them. */
namespace utf8
{
    /**
        The offset of the first byte that begins no well-formed UTF-8 sequence, or size when all of them do.
        Strict: an overlong form, a surrogate, a code point past U+10FFFF, a stray continuation byte and a
        sequence cut short are all ill-formed.
    */
    std::size_t firstIllFormed (const std::uint8_t* bytes, std::size_t size) noexcept;

    inline bool isWellFormed (const std::uint8_t* bytes, std::size_t size) noexcept
    {
        return firstIllFormed (bytes, size) == size;
    }
}
