#pragma once

#include "sim/VirtualMidiPorts.h"

#include <cstdint>
#include <memory>
#include <vector>

/**
    The virtual ports as the tool sees them, with a clock at the seam: every request the tool sends
    and every message that reaches it is logged with the time it crossed, its length and its command.
*/
class TimedPorts final : public MidiPortSystem
{
public:
    struct Event
    {
        std::int64_t ns;            // bench::nowNs() as it crossed
        bool toDevice;
        std::uint32_t length;       // bytes on the wire, F0 and F7 included
        std::uint8_t command;       // byte 6: command number, with the reply flag on replies
        std::uint8_t subCommand;    // byte 7
    };

    explicit TimedPorts (std::shared_ptr<VirtualMidiPorts> virtualPorts);
    ~TimedPorts() override;

    /** The events so far, in the order they crossed. */
    std::vector<Event> getEvents() const;

    juce::Array<MidiPortInfo> getInputs() override;
    juce::Array<MidiPortInfo> getOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, MidiPortReceiver& receiver) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;

private:
    struct Log;
    class Input;
    class Output;

    std::shared_ptr<VirtualMidiPorts> ports;
    std::shared_ptr<Log> log;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TimedPorts)
};
