#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/**
    Puts SysEx messages back together from the pieces a system delivers them in (WinMM fills one buffer after another
    with the bytes of a long message). Each whole message, F0 to F7, is passed on once. Bytes outside a message are
    dropped; an F0 within one starts it afresh; a real-time byte within one is left out; any other status byte, or a
    length past the bound, drops the message begun.
*/
class SysexAssembler
{
public:
    explicit SysexAssembler (std::size_t maxBytes = 65536) : maxLength (maxBytes) {}

    /** Takes the next piece; deliver (const std::uint8_t* bytes, std::size_t count) is called for each message it ends. */
    template <typename Deliver>
    void push (const std::uint8_t* bytes, std::size_t count, Deliver&& deliver)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            const auto byte = bytes[i];

            if (byte == 0xF0)
            {
                message.assign (1, byte);
                continue;
            }

            if (message.empty() || byte >= 0xF8)
                continue;

            if ((byte & 0x80) != 0 && byte != 0xF7)
            {
                message.clear();
                continue;
            }

            message.push_back (byte);

            if (byte == 0xF7)
            {
                deliver (message.data(), message.size());
                message.clear();
            }
            else if (message.size() >= maxLength)
            {
                message.clear();
            }
        }
    }

    /** Forgets the message begun: the system cut it short. */
    void reset()        { message.clear(); }

private:
    std::vector<std::uint8_t> message;
    std::size_t maxLength;
};
