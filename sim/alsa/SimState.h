#pragma once

#include "sim/SimulatedInterface.h"

#include <optional>
#include <vector>

/**
    qxport-sim's --state file: what each simulated interface holds, so that a test can compare it (the flash with a
    firmware image above all) and a later run can start where this one stopped.

    FILE is JSON:
        { "format": "qxport-sim state", "formatVersion": 1, "interfaces": [ {
            "model": "Q4PORT Pro", "serial": "0000012A00003F4100000007", "firmware": "1.3",
            "mode": "application" | "bootloader", "application": true,
            "routing": [ 16, 32, 1, 2 ], "channels": [ 0, 0, 0, 0 ], "messages": [ [ 248 ], [], [], [] ],
            "flashFile": "FILE.flash1.bin", "flashHash": "...", "requests": 25, "replies": 24 } ] }
    with a routing byte, a channel mask and the filtered status bytes per input; "application" is false once an
    upgrade erased the application and did not finish. The flash of interface I (1-based) is FILE.flashI.bin, its
    whole flash as raw bytes; "flashHash" is the FNV-1a (64 bits, 16 hexadecimal digits) of the application area,
    from 0x2800 to the end. "requests" and "replies" count the messages of this run, for information only.
*/
namespace simstate
{
    struct InterfaceState
    {
        int productKind = 2;
        SimulatedInterface::SerialNumber serial {};
        SimulatedInterface::Version firmware {};
        bool inBootloader = false;
        bool hasApplication = true;
        SimulatedInterface::RoutingTable routing {};
        SimulatedInterface::ChannelFilters channels {};
        SimulatedInterface::MessageFilters messages {};
        SimulatedInterface::Bytes flash;
        int requests = 0, replies = 0;
    };

    InterfaceState capture (const SimulatedInterface& device);

    /** Gives an unplugged interface of the same model what the state holds (not its mode: plugging decides that). */
    void restore (SimulatedInterface& device, const InterfaceState& state);

    /** FNV-1a, 64 bits, of the application area. */
    std::uint64_t applicationHash (const SimulatedInterface::Bytes& flash);

    juce::File flashFileOf (const juce::File& stateFile, int index);

    /** Writes FILE and its flash files, each whole or not at all; false with `error` set when that fails. */
    bool write (const juce::File& file, const std::vector<InterfaceState>& interfaces, juce::String& error);

    /** Reads FILE and its flash files; nothing with `error` set when either is missing, unreadable or not this format. */
    std::optional<std::vector<InterfaceState>> read (const juce::File& file, juce::String& error);
}
