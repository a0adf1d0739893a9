#pragma once

#include "sim/SimulatedInterface.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace sim_testing
{
    using Bytes = sysex::Bytes;

    /** Receives like the tool does: keeps every message with the source it came from. */
    class Collector final : public MidiPortReceiver
    {
    public:
        struct Received
        {
            juce::String source;
            Bytes bytes;
        };

        void handleIncomingMidiMessage (const juce::String& source, const juce::MidiMessage& message) override
        {
            const juce::ScopedLock sl (lock);
            received.push_back ({ source, testing_support::bytesOf (message) });
        }

        std::vector<Received> all() const
        {
            const juce::ScopedLock sl (lock);
            return received;
        }

        std::vector<Bytes> messages() const
        {
            std::vector<Bytes> result;

            for (auto& r : all())
                result.push_back (r.bytes);

            return result;
        }

        size_t count() const
        {
            const juce::ScopedLock sl (lock);
            return received.size();
        }

        bool waitFor (size_t n, int timeoutMs = testing_support::hangTimeoutMs) const
        {
            return testing_support::pumpUntil ([&] { return count() >= n; }, timeoutMs);
        }

        void clear()
        {
            const juce::ScopedLock sl (lock);
            received.clear();
        }

    private:
        mutable juce::CriticalSection lock;
        std::vector<Received> received;
    };

    inline juce::String identifierOf (const juce::Array<MidiPortInfo>& list, const juce::String& name)
    {
        for (auto& port : list)
            if (port.name == name)
                return port.identifier;

        return {};
    }

    inline juce::StringArray namesOf (const juce::Array<MidiPortInfo>& list)
    {
        juce::StringArray names;

        for (auto& port : list)
            names.add (port.name);

        return names;
    }

    inline juce::MidiMessage toMidi (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), (int) bytes.size());
    }

    inline Bytes hexBytes (const char* text)
    {
        return testing_support::parseHex (text);
    }

    /** The ICSP DATA request of 64 words. */
    inline Bytes icspData (const std::vector<std::uint32_t>& words)
    {
        Bytes payload { (std::uint8_t) words.size() };

        for (auto w : words)
        {
            const auto packed = sysex::packWord32 (w);
            payload.insert (payload.end(), packed.begin(), packed.end());
        }

        return sysex::frame (0x00, SYSX_CMD_ICSP, SYSX_CMD_ICSP_DATA, payload);
    }

    inline Bytes icspAddress (std::uint32_t address)
    {
        const auto packed = sysex::packWord32 (address);
        return sysex::frame (0x00, SYSX_CMD_ICSP, SYSX_CMD_ICSP_ADDRESS, { packed.begin(), packed.end() });
    }

    inline Bytes icsp (std::uint8_t subCommand)
    {
        return sysex::frame (0x00, SYSX_CMD_ICSP, subCommand);
    }

    /** The bootloader's answer to an ICSP request: F0 00 20 63 0F 00 44 SS ST CS F7. */
    inline Bytes icspReply (std::uint8_t subCommand, std::uint8_t status)
    {
        return sysex::frame (0x00, 0x44, subCommand, { status });
    }

    /**
        A simulated interface plugged into virtual ports, with the tool's side of its protocol
        port pair open, as a test talks to it.
    */
    class PluggedInterface
    {
    public:
        explicit PluggedInterface (int productKind)
            : device (std::make_unique<SimulatedInterface> (productKind))
        {
            device->plug (ports);
            connect();
        }

        ~PluggedInterface()
        {
            disconnect();
            device.reset();
        }

        /** Opens the tool's side of the device's current protocol ports. */
        void connect()
        {
            disconnect();
            input = ports.openInput (device->getProtocolInputIdentifier(), replies);
            output = ports.openOutput (device->getProtocolOutputIdentifier());

            if (input != nullptr)
                input->start();
        }

        void disconnect()
        {
            input.reset();
            output.reset();
        }

        void send (const Bytes& bytes)
        {
            ASSERT_NE (output, nullptr);
            output->sendMessageNow (toMidi (bytes));
        }

        /** Sends a request and waits for exactly one more reply, which it returns (empty if none came). */
        Bytes ask (const Bytes& request)
        {
            const auto before = replies.count();
            send (request);

            if (! replies.waitFor (before + 1))
                return {};

            return replies.messages()[before];
        }

        /** Sends the information request and waits for its reply: everything the device sent before it has arrived. */
        Bytes fence()
        {
            const auto before = replies.messages().size();
            send (sysex::frame (device->getProductCode(), SYSX_CMD_INFO, 0));

            // Wait for the information reply itself: stray messages, look-alikes of other lengths included, must not count as it.
            for (auto seen = before; replies.waitFor (seen + 1);)
            {
                const auto all = replies.messages();

                for (; seen < all.size(); ++seen)
                    if (all[seen].size() == sysex::infoReplyLength && all[seen][6] == (SYSX_REPLY_FLAG | SYSX_CMD_INFO))
                        return all[seen];
            }

            return {};
        }

        bool waitForPort (const juce::String& name, int timeoutMs = testing_support::hangTimeoutMs)
        {
            // The device adds its inputs before its outputs: until the output is there, both sides read empty.
            return testing_support::pumpUntil ([&]
                                               {
                                                   const auto namedOutput = identifierOf (ports.getOutputs(), name);
                                                   return identifierOf (ports.getInputs(), name).isNotEmpty()
                                                       && namedOutput.isNotEmpty() && namedOutput == device->getProtocolOutputIdentifier();
                                               },
                                               timeoutMs);
        }

        VirtualMidiPorts ports;
        std::unique_ptr<SimulatedInterface> device;
        Collector replies;
        std::unique_ptr<MidiInputPort> input;
        std::unique_ptr<MidiOutputPort> output;
    };
}
