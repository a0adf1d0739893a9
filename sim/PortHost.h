#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

/**
    Where a simulated interface's ports appear: the virtual ports in memory (VirtualMidiPorts, for the tests and
    the demo) or a real MIDI service (AlsaPortHost, for qxport-sim). The interface adds its ports, sends from them
    and removes them through this and nothing else.

    Sources are the ports the tool reads from (device to tool), destinations the ports it writes to. The interface
    adds its sources first, then its destinations, each in jack order, the protocol pair first; its first port is
    named after the product alone ("Q4PORT Pro", or "QxPORT Upg" for the bootloader), as a USB device's product
    string names it. Every method may be called from any thread.
*/
class PortHost
{
public:
    /** Runs for every message the tool sends to a destination; must not block, and must not remove ports. */
    using DestinationHandler = std::function<void (const juce::MidiMessage&)>;

    virtual ~PortHost() = default;

    /**
        Adds a port the tool can read from, after the existing ones; returns its identifier, which no port still
        there has (a host may give a removed port's identifier again, as the ALSA sequencer does).
    */
    virtual juce::String addSource (const juce::String& name) = 0;

    /** Adds a port the tool can write to, after the existing ones; returns its identifier, as addSource. */
    virtual juce::String addDestination (const juce::String& name, DestinationHandler handler) = 0;

    /**
        Unplugs a source or destination. When this returns, no handler of that destination is running or will run
        again, and nothing sent from that source reaches the tool any more.
    */
    virtual void removePort (const juce::String& identifier) = 0;

    /** Sends the message from that source to whoever listens to it; a source that is gone sends nothing. */
    virtual void sendFromSource (const juce::String& identifier, const juce::MidiMessage& message) = 0;
};
