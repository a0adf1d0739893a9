#pragma once

#include <array>
#include <cstdint>

/** The product table: kinds 1..4 are the Q2PORT, Q4PORT, Q6PORT and Q8PORT Pro. */
namespace products
{
    constexpr int bootloaderKind = 5;
    constexpr int noKind = 255;
    constexpr int maxInputs = 8;
    constexpr std::uint32_t applicationStart = 0x2800;     // the bootloader owns the flash below
    constexpr std::uint32_t imageCapacity = 514048;        // bytes of firmwareImage

    constexpr bool isProduct (int kind) noexcept         { return kind >= 1 && kind <= 4; }

    /** Product byte of SysEx messages and firmware images; 0x00 for anything but a product. */
    constexpr std::uint8_t codeOf (int kind) noexcept    { return isProduct (kind) ? (std::uint8_t) (0x13 + kind) : 0x00; }

    /** Inputs (and outputs) of a kind: k USB and k DIN. */
    constexpr int portCountOf (int kind) noexcept        { return isProduct (kind) ? 2 * kind : 0; }

    /** Flash size in KB, or 0 for anything but a product. */
    constexpr int flashKBOf (int kind) noexcept
    {
        constexpr int sizes[] = { 32, 128, 128, 256 };
        return isProduct (kind) ? sizes[kind - 1] : 0;
    }

    /** Model name of a product byte; empty for an unknown byte. */
    const char* modelNameOfCode (std::uint8_t code) noexcept;

    /** USB input n goes to DIN output n and DIN input n to USB output n. */
    std::array<std::uint8_t, maxInputs> defaultRouting (int kind) noexcept;
}
