#pragma once

#include "MidiPorts.h"

#include <memory>

/**
    Windows: an input read through WinMM by the tool itself, identified as juce::MidiInput lists it; nullptr when it
    cannot be opened. Elsewhere there is none (nullptr).

    The framework's reader hands every buffer the system marked done back to the system whenever any of them is
    delivered, so a buffer filled while the one before was still being delivered went back with its reply unread:
    a reply that sends the next request at once (as the link's do) could lose the answer to that request. Here each
    buffer goes back only once its own bytes were taken, by a thread of ours, since no MIDI call may be made on the
    system's thread. And a notice the system still delivers after the port closed finds no port to call.
*/
std::unique_ptr<MidiInputPort> openWinMmInput (const juce::String& identifier, MidiPortReceiver& receiver);
