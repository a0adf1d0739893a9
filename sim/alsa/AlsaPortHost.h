#pragma once

#include "sim/PortHost.h"

#include <functional>
#include <memory>

/**
    A simulated interface's ports on the ALSA sequencer, as the Linux kernel's USB MIDI driver presents a USB MIDI
    device: one client named after the product string ("Q4PORT Pro", the name of the interface's first port), one
    duplex port per jack, numbered 0..n-1 and named "<product> MIDI <n>" (n from 1), of type MIDI generic, hardware
    and port. The interface's k-th source and k-th destination are the two directions of port k-1.

    The device goes whole: removing any of its ports deletes the client, and the next port added creates a new
    client (with the number the sequencer gives it), as an unplug and a replug or a restart into the bootloader do.

    What the tool sends may come in events of any size: each port decodes its events to a byte stream
    (snd_midi_event) and cuts it into whole messages (midistream::Parser) before its handler sees one. What the
    interface sends leaves as SysEx events of at most `eventSize` bytes, as the kernel's MIDI-to-sequencer parser
    hands on what arrives from USB (256 bytes there), or as the events snd_midi_event encodes for other messages.

    A thread per host polls its client. Handlers run on that thread.
*/
class AlsaPortHost final : public PortHost
{
public:
    struct Settings
    {
        juce::String label;                 // "#1": starts each line of the log
        int eventSize = 256;
        bool verbose = false;               // log every message in and out, not only clients coming and going
        std::function<void (const juce::String&)> log;
    };

    explicit AlsaPortHost (Settings settings);
    ~AlsaPortHost() override;

    /** Whether the sequencer can be opened; if not, `whyNot` says why in one sentence. */
    static bool sequencerIsThere (juce::String& whyNot);

    /** "Q4PORT Pro MIDI 1" for jack 0. */
    static juce::String portNameOf (const juce::String& productName, int jack);

    /** The ALSA client number while the device is plugged in, or -1. */
    int getClientNumber() const;

    juce::String addSource (const juce::String& name) override;
    juce::String addDestination (const juce::String& name, DestinationHandler handler) override;
    void removePort (const juce::String& identifier) override;
    void sendFromSource (const juce::String& identifier, const juce::MidiMessage& message) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
