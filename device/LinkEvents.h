#pragma once

#include "Products.h"
#include "SettingsFile.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

/** Who an interface said it is, in its answer to the question of who it is. */
struct DeviceIdentity
{
    int productKind = products::noKind;         // 1..4 (Q2PORT Pro .. Q8PORT Pro), also for its bootloader
    bool bootloader = false;                    // its bootloader answered, not its application
    int firmwareMajor = 0, firmwareMinor = 0;   // of what answered: the application's firmware, or the bootloader's
    std::array<std::uint32_t, 3> serialNumber {};

    /** "Q4PORT Pro", also for its bootloader; empty for a kind the tool does not know. */
    juce::String model() const                  { return products::modelNameOfCode (products::codeOf (productKind)); }

    /** "1.3", "1.10": as the information text shows it. */
    juce::String firmwareText() const           { return juce::String (firmwareMajor) + "." + juce::String (firmwareMinor); }

    /** "0000012A00003F4100000007". */
    juce::String serialText() const             { return settingsfile::serialText (serialNumber); }
};

/** How a transfer of settings (a read, a write, or both at once) ended. */
struct TransferEnd
{
    enum class Outcome
    {
        done,       // nothing is left to read or write
        failed,     // the interface did not answer in time, or answered with an error: code says which
        cutShort    // the link dropped it: the interface went, restarted into its bootloader, or another program holds it
    };

    Outcome outcome = Outcome::done;
    int code = 0;       // SYSX_OK but for failed
    int number = 0;     // which transfer of the link: they count up from 1, see MidiController::transfersBegun
};
