#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/**
    The byte side of qxport-sim's ports, with no sequencer in it: the MIDI byte stream that a port's events decode
    to, cut back into whole messages, and a SysEx cut into events as the kernel's USB MIDI driver hands them on.
*/
namespace midistream
{
    using Bytes = std::vector<std::uint8_t>;

    /** Events of at most this many bytes: the Linux kernel's MIDI-to-sequencer parser (MAX_MIDI_EVENT_BUF). */
    constexpr std::size_t kernelEventSize = 256;

    /** A SysEx longer than this is not kept: it is dropped whole, up to its F7. */
    constexpr std::size_t maxSysexLength = 65536;

    /**
        Cuts a MIDI byte stream, fed in pieces of any size, into whole messages, as a device's UART does:
        a SysEx from F0 to F7, a channel message with its data bytes (running status included: each message is
        handed on with its status byte), a system common message, and a real-time byte at once, even inside a SysEx.
        A SysEx cut short by another status byte, or longer than maxSysexLength, is dropped; so are data bytes
        with no status before them and undefined status bytes.
    */
    class Parser
    {
    public:
        /** Adds bytes; appends each message they complete to `messages`. */
        void feed (const std::uint8_t* data, std::size_t size, std::vector<Bytes>& messages);

        std::vector<Bytes> feed (const Bytes& bytes);

        /** SysEx messages dropped so far, cut short or too long. */
        int getDroppedSysexCount() const noexcept   { return droppedSysex; }

    private:
        void take (std::uint8_t byte, std::vector<Bytes>& messages);
        void endSysexUnfinished();

        Bytes current;
        bool inSysex = false, sysexTooLong = false;
        std::uint8_t runningStatus = 0;
        std::size_t dataExpected = 0;
        int droppedSysex = 0;
    };

    /** Data bytes that follow a status byte: 2 or 1 for channel messages, 0..2 for system common, -1 for none defined. */
    int dataLengthOf (std::uint8_t status) noexcept;

    /** A message in events of at most eventSize bytes each (at least 1), in order; together they are the message. */
    std::vector<Bytes> splitIntoEvents (const Bytes& message, std::size_t eventSize);
}
