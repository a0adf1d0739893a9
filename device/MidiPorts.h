#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

/** One MIDI port as the system lists it. */
struct MidiPortInfo
{
    juce::String name;
    juce::String identifier;
};

/** Receives the messages of an open input. Runs on a MIDI thread, never on the message thread. */
class MidiPortReceiver
{
public:
    virtual ~MidiPortReceiver() = default;
    virtual void handleIncomingMidiMessage (const juce::String& sourceIdentifier, const juce::MidiMessage& message) = 0;
};

/** An open input. Once stop() has returned (or the port is destroyed) its receiver is never called again. */
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual juce::String getIdentifier() const = 0;

    /**
        True once the port it reads has left the system, even when a port has come back under the same identifier
        since (the ALSA sequencer gives a replugged interface its numbers again): this handle reads nothing any more.
    */
    virtual bool hasGone() const = 0;
};

/** An open output. Sending to a port whose device has gone is silently dropped. */
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;
    virtual void sendMessageNow (const juce::MidiMessage& message) = 0;
    virtual juce::String getIdentifier() const = 0;

    /** True once the port it writes to has left the system, even when a port has come back under the same identifier. */
    virtual bool hasGone() const = 0;
};

/**
    The tool's only way to the operating system's MIDI service: list, open, send, close.
    The tool never asks which implementation is installed; tests and the demo install the
    virtual one before anything else runs.
*/
class MidiPortSystem
{
public:
    virtual ~MidiPortSystem() = default;

    /** Inputs and outputs in system order. */
    virtual juce::Array<MidiPortInfo> getInputs() = 0;
    virtual juce::Array<MidiPortInfo> getOutputs() = 0;

    /** Returns nullptr when no input with that identifier can be opened. The port is not started. */
    virtual std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, MidiPortReceiver& receiver) = 0;

    /** Returns nullptr when no output with that identifier can be opened. */
    virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;

    /** The installed implementation, or the system's own when none has been installed. */
    static MidiPortSystem& get();

    /** Replaces the implementation; call before any port is opened. Passing nullptr restores the system's own. */
    static void install (std::shared_ptr<MidiPortSystem> system);
};

/** The system's MIDI service through juce::MidiInput and juce::MidiOutput. */
class SystemMidiPorts final : public MidiPortSystem
{
public:
    SystemMidiPorts();
    ~SystemMidiPorts() override;

    juce::Array<MidiPortInfo> getInputs() override;
    juce::Array<MidiPortInfo> getOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, MidiPortReceiver& receiver) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;

    /** Linux: the tool's own client of the sequencer, which lists the ports and reads the inputs. */
    class Alsa;

private:
    std::unique_ptr<Alsa> alsa;
};
