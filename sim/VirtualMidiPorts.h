#pragma once

#include "device/MidiPorts.h"
#include "sim/PortHost.h"

#include <functional>
#include <memory>
#include <vector>

/**
    A MIDI service in memory, for machines without one: the tests and the demo install it and plug
    simulated interfaces into it.

    Sources are the ports the tool reads from (device to tool), destinations the ports it writes to.
    Every method may be called from any thread. A message sent from a source reaches the tool's open
    inputs on the calling thread, which thereby plays the part of the system's MIDI thread. As a PortHost it
    is where simulated interfaces plug in.
*/
class VirtualMidiPorts final : public MidiPortSystem,
                               public PortHost
{
public:
    /** Runs on the tool's sending thread for every message sent to a destination; must not block. */
    using DestinationHandler = PortHost::DestinationHandler;

    /** Sees every message the tool sends, with the identifier of the destination it was sent to. */
    using SendObserver = std::function<void (const juce::String& destinationIdentifier, const juce::MidiMessage&)>;

    /** The identifiers of an input and an output added together. */
    struct PortPair
    {
        juce::String input, output;
    };

    VirtualMidiPorts();
    ~VirtualMidiPorts() override;

    /** Adds a port the tool can read from, after the existing ones; returns its identifier, new unless reused. */
    juce::String addSource (const juce::String& name) override;

    /** Adds a port the tool can write to, after the existing ones; returns its identifier, new unless reused. */
    juce::String addDestination (const juce::String& name, DestinationHandler handler) override;

    /**
        From now on a port added takes the identifier a removed port of the same name and direction left, the
        oldest first, as the ALSA sequencer gives an interface replugged within a second its numbers again; handles
        opened on the removed port stay dead and say so (hasGone). Off at first: every identifier is new.
    */
    void reuseIdentifiers (bool shouldReuse);

    /** An input and an output of that name whose messages go nowhere, like a system's through port. */
    PortPair addUnrelatedPorts (const juce::String& name = "Midi Through Port-0");

    /**
        Unplugs a source or destination: it leaves the lists and its open handles go dead.
        When this returns, no receiver of that source and no handler of that destination is running
        or will run again.
    */
    void removePort (const juce::String& identifier) override;

    /** Delivers the message to every started input open on that source, on the calling thread. */
    void sendFromSource (const juce::String& identifier, const juce::MidiMessage& message) override;

    /** Replaces the observer of the tool's sends; pass nullptr to remove it. */
    void setSendObserver (SendObserver observer);

    /** Handles currently open on a port (dead ones excluded): lets a test see that the tool closed a port. */
    int countOpenHandles (const juce::String& identifier) const;

    juce::Array<MidiPortInfo> getInputs() override;
    juce::Array<MidiPortInfo> getOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, MidiPortReceiver& receiver) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;

private:
    struct Source;
    struct Destination;
    struct Observer;
    class Input;
    class Output;

    std::shared_ptr<Source> findSource (const juce::String& identifier) const;
    std::shared_ptr<Destination> findDestination (const juce::String& identifier) const;
    juce::String makeIdentifier (const char* kind, const juce::String& name);

    juce::CriticalSection lock;
    std::vector<std::shared_ptr<Source>> sources;
    std::vector<std::shared_ptr<Destination>> destinations;
    int nextIdentifier = 1;
    bool reuse = false;
    std::vector<std::pair<juce::String, juce::String>> freedIdentifiers;     // "in:name" or "out:name", identifier

    std::shared_ptr<Observer> observer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualMidiPorts)
};
