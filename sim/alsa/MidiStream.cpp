/*
 * Turns a MIDI byte stream that arrives in pieces back into whole messages, and cuts a message
 * into events of bounded size. feed passes each byte to take. take keeps its state between calls
 * in current (the message being built), inSysex, sysexTooLong, runningStatus and dataExpected, so
 * a message split across two feed calls still comes out whole. Finished messages are appended in
 * the order they end, so a real-time byte inside another message comes out before that message.
 */
#include "MidiStream.h"

#include <algorithm>

namespace midistream
{
    int dataLengthOf (std::uint8_t status) noexcept
    {
        // Below 0x80 is a data byte, not a status. Channel messages C0..CF and D0..DF carry one
        // data byte and every other 80..EF carries two, so 0x93 gives 2 and 0xC5 gives 1.
        if (status < 0x80)
            return -1;

        if (status < 0xF0)
        {
            const auto kind = status & 0xF0;
            return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
        }

        switch (status)
        {
            case 0xF1: case 0xF3:   return 1;   // time code quarter frame, song select
            case 0xF2:              return 2;   // song position
            case 0xF6:              return 0;   // tune request
            default:                return -1;  // F0 and F7 frame a SysEx; F4, F5 are undefined
        }
    }

    void Parser::feed (const std::uint8_t* data, std::size_t size, std::vector<Bytes>& messages)
    {
        for (std::size_t i = 0; i < size; ++i)
            take (data[i], messages);
    }

    std::vector<Bytes> Parser::feed (const Bytes& bytes)
    {
        std::vector<Bytes> messages;
        feed (bytes.data(), bytes.size(), messages);
        return messages;
    }

    void Parser::endSysexUnfinished()
    {
        if (inSysex)
            ++droppedSysex;

        inSysex = false;
        sysexTooLong = false;
        current.clear();
    }

    void Parser::take (std::uint8_t byte, std::vector<Bytes>& messages)
    {
        if (byte >= 0xF8)
        {
            // Real-time: passes at once and leaves whatever is under way alone. F9 and FD are undefined.
            if (byte != 0xF9 && byte != 0xFD)
                messages.push_back ({ byte });

            return;
        }

        // A new F0 first drops any SysEx still open, counting it. It clears running status too, so
        // data bytes after the SysEx's F7 are dropped until a new channel status byte arrives.
        if (byte == 0xF0)
        {
            endSysexUnfinished();
            inSysex = true;
            runningStatus = 0;
            current.push_back (byte);
            return;
        }

        if (byte == 0xF7)
        {
            // A SysEx that overran is counted as dropped here, once. An F7 with no SysEx open is
            // ignored.
            if (inSysex && ! sysexTooLong)
            {
                current.push_back (byte);
                messages.push_back (std::move (current));
            }
            else if (inSysex)
            {
                ++droppedSysex;
            }

            inSysex = false;
            sysexTooLong = false;
            current.clear();
            return;
        }

        if (inSysex)
        {
            if (byte < 0x80)
            {
                // current already holds the F0. With 65536, data is kept until current holds 65535
                // bytes, and the F7 makes 65536. One more data byte clears what was kept, and the
                // rest is skipped until F7.
                if (current.size() + 1 >= maxSysexLength)
                {
                    sysexTooLong = true;
                    current.clear();
                }

                if (! sysexTooLong)
                    current.push_back (byte);

                return;
            }

            endSysexUnfinished();       // another status byte ends it: what came so far is not a message
        }

        if (byte >= 0x80)
        {
            const auto length = dataLengthOf (byte);
            current.clear();

            // Channel messages set the running status, system common ones clear it.
            runningStatus = byte < 0xF0 ? byte : 0;

            // Only F4 and F5 end here: current is empty and running status is 0, so their data
            // bytes are dropped.
            if (length < 0)
                return;

            current.push_back (byte);
            dataExpected = (std::size_t) length;

            if (dataExpected == 0)
            {
                messages.push_back (std::move (current));
                current.clear();
            }

            return;
        }

        // A data byte.
        if (current.empty())
        {
            // With running status, 90 3C 40 3C 00 gives 90 3C 40, then the second 3C finds current
            // empty and restarts from 90, giving 90 3C 00. At the start, or after a system common
            // message or a SysEx, these data bytes are lost.
            if (runningStatus == 0)
                return;

            current.push_back (runningStatus);
            dataExpected = (std::size_t) dataLengthOf (runningStatus);
        }

        current.push_back (byte);

        if (current.size() == dataExpected + 1)
        {
            messages.push_back (std::move (current));
            current.clear();
        }
    }

    std::vector<Bytes> splitIntoEvents (const Bytes& message, std::size_t eventSize)
    {
        // An eventSize of 0 is taken as 1, and an empty message gives no events. A 600-byte
        // message at 256 gives events of 256, 256 and 88 bytes.
        const auto size = std::max<std::size_t> (1, eventSize);
        std::vector<Bytes> events;

        for (std::size_t start = 0; start < message.size(); start += size)
        {
            const auto end = std::min (message.size(), start + size);
            events.emplace_back (message.begin() + (std::ptrdiff_t) start, message.begin() + (std::ptrdiff_t) end);
        }

        return events;
    }
}
