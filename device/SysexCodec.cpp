/*
 * Builds and checks the messages of the interface's SysEx protocol. frame wraps a payload, made by
 * settingsPayload with the packers or by icspPayload, in the header, product, command,
 * sub-command, a checksum and F7, and each packed byte stays below 0x80. On the receive side
 * isAcceptedReply is the first sieve, and checkReply then runs the checks of each command through
 * a ReplyView. That view reads any position past the received bytes as -1, so a short reply fails
 * the check that needs the byte it lacks. The block lengths, counts and reply lengths used here
 * must agree with what frame builds.
 */
#include "SysexCodec.h"

#include <algorithm>
#include <iterator>

namespace sysex
{
    // The sum may wrap past 32 bits without harm, since only its low seven bits are kept: bytes 7F
    // and 02 sum to 81 and give 01.
    std::uint8_t checksum (const std::uint8_t* bytes, std::size_t count) noexcept
    {
        unsigned sum = 0;

        for (std::size_t i = 0; i < count; ++i)
            sum += bytes[i];

        return (std::uint8_t) (sum & 0x7F);
    }

    // Low nibble first, then high: A5 becomes 05 0A, each byte below 0x80 as SysEx data bytes must
    // be.
    std::array<std::uint8_t, 2> packByte (std::uint8_t value) noexcept
    {
        return { (std::uint8_t) (value & 0x0F), (std::uint8_t) (value >> 4) };
    }

    std::uint8_t unpackByte (std::uint8_t low, std::uint8_t high) noexcept
    {
        return (std::uint8_t) (((high & 0x0F) << 4) | (low & 0x0F));
    }

    // Bits 0-1, then 2-8, then 9-15, low part first: 0x1234 gives 00 0D 09, since 0x1234 >> 2
    // masked to seven bits is 0x0D and 0x1234 >> 9 is 9.
    std::array<std::uint8_t, 3> packWord16 (std::uint16_t value) noexcept
    {
        return { (std::uint8_t) (value & 0x03), (std::uint8_t) ((value >> 2) & 0x7F), (std::uint8_t) ((value >> 9) & 0x7F) };
    }

    std::uint16_t unpackWord16 (const std::uint8_t* bytes) noexcept
    {
        // The top byte ends up at bit 9 and the middle one at bit 2; the final mask drops whatever
        // the top byte carries past bit 15.
        const auto value = ((((unsigned) bytes[2] << 7) | (bytes[1] & 0x7Fu)) << 2) | (bytes[0] & 0x03u);
        return (std::uint16_t) (value & 0xFFFFu);
    }

    // Four bits first, then four groups of seven (bits 4-10, 11-17, 18-24, 25-31): 4 + 4 × 7 = 32
    // bits in five bytes below 0x80.
    std::array<std::uint8_t, 5> packWord32 (std::uint32_t value) noexcept
    {
        return { (std::uint8_t) (value & 0x0F),
                 (std::uint8_t) ((value >> 4) & 0x7F),
                 (std::uint8_t) ((value >> 11) & 0x7F),
                 (std::uint8_t) ((value >> 18) & 0x7F),
                 (std::uint8_t) ((value >> 25) & 0x7F) };
    }

    std::uint32_t unpackWord32 (const std::uint8_t* bytes) noexcept
    {
        // Each byte is masked before shifting, so a stray high bit cannot spill into the next
        // group.
        return (bytes[0] & 0x0Fu)
             | ((std::uint32_t) (bytes[1] & 0x7F) << 4)
             | ((std::uint32_t) (bytes[2] & 0x7F) << 11)
             | ((std::uint32_t) (bytes[3] & 0x7F) << 18)
             | ((std::uint32_t) (bytes[4] & 0x7F) << 25);
    }

    Bytes frame (std::uint8_t product, std::uint8_t command, std::uint8_t subCommand, const Bytes& payload)
    {
        // Eight head bytes, the payload, then checksum and F7: an empty payload gives ten bytes.
        Bytes message (8 + payload.size() + 2);
        const std::uint8_t head[] = { 0xF0, 0x00, 0x20, 0x63, 0x0F, product, command, subCommand };
        std::copy (std::begin (head), std::end (head), message.begin());
        std::copy (payload.begin(), payload.end(), message.begin() + 8);
        // The checksum covers command, sub-command and payload, from index 6 up to it, but not F0,
        // the header or the product byte: with no payload it is (command + sub-command) & 0x7F at
        // index 8.
        message[message.size() - 2] = checksum (message.data() + 6, message.size() - 8);
        message.back() = 0xF7;
        return message;
    }

    std::uint8_t countForBlock (int block) noexcept
    {
        // Any block other than MessageFilter, known or not, gets 1.
        return block == SettingsBlock::MessageFilter ? (std::uint8_t) messageFilterSlots : 1;
    }

    Bytes settingsPayload (int block, std::uint8_t input, const Bytes& data)
    {
        // Count byte, then input, then data; a read passes no data and gets two bytes.
        Bytes payload (2 + data.size());
        payload[0] = countForBlock (block);
        payload[1] = input;
        std::copy (data.begin(), data.end(), payload.begin() + 2);
        return payload;
    }

    Bytes routingPayload (std::uint8_t routing)
    {
        const auto packed = packByte (routing);
        return { packed.begin(), packed.end() };
    }

    Bytes channelFilterPayload (std::uint16_t mask)
    {
        const auto packed = packWord16 (mask);
        return { packed.begin(), packed.end() };
    }

    // slots must point to messageFilterSlots bytes; each becomes two nibbles, 36 bytes in all.
    Bytes messageFilterPayload (const std::uint8_t* slots)
    {
        Bytes payload;
        payload.reserve (2 * messageFilterSlots);

        for (std::size_t j = 0; j < messageFilterSlots; ++j)
        {
            const auto packed = packByte (slots[j]);
            payload.insert (payload.end(), packed.begin(), packed.end());
        }

        return payload;
    }

    int icspPayload (std::uint8_t subCommand, const std::uint32_t* words, std::size_t wordCount, Bytes& payload)
    {
        // Cleared first, so a refused request and a request without payload both leave it empty.
        payload.clear();

        switch (subCommand)
        {
            case SYSX_CMD_ICSP_START:
            case SYSX_CMD_ICSP_CONFIRM:
            case SYSX_CMD_ICSP_FINISH_SUCCESS:
            case SYSX_CMD_ICSP_FINISH_ERROR:
                return SYSX_OK;

            case SYSX_CMD_ICSP_ADDRESS:
            case SYSX_CMD_ICSP_DATA:
                break;

            default:
                return SYSX_ERR_UNKNOWN;
        }

        // A DATA with a count of 0 or an ADDRESS with no address is no request the bootloader knows.
        if (words == nullptr || wordCount == 0)
            return SYSX_ERR_UNKNOWN;

        // ADDRESS sends only the first word, whatever wordCount says; DATA sends all of them.
        const auto count = subCommand == SYSX_CMD_ICSP_ADDRESS ? std::size_t { 1 } : wordCount;

        if (count > 0x7F)
            return SYSX_ERR_BUILD;     // a count byte must stay below 0x80

        // Only DATA carries a count byte: dataWordsPerChunk (64) words give 1 + 64 × 5 = 321
        // payload bytes, while an ADDRESS gives five.
        if (subCommand == SYSX_CMD_ICSP_DATA)
            payload.push_back ((std::uint8_t) count);

        for (std::size_t i = 0; i < count; ++i)
        {
            const auto packed = packWord32 (words[i]);
            payload.insert (payload.end(), packed.begin(), packed.end());
        }

        return SYSX_OK;
    }

    std::size_t settingsMessageLength (int block) noexcept
    {
        // Lengths follow from frame: 8 head bytes, count and input, the block's packed data,
        // checksum and F7, so Routing is 8 + 2 + 2 + 2 = 14, ChannelFilter 8 + 2 + 3 + 2 = 15 and
        // MessageFilter 8 + 2 + 36 + 2 = 48; any other block gives 0.
        switch (block)
        {
            case SettingsBlock::Routing:       return 14;
            case SettingsBlock::ChannelFilter: return 15;
            case SettingsBlock::MessageFilter: return 48;
            default:                           return 0;
        }
    }

    bool isAcceptedReply (const std::uint8_t* message, std::size_t length) noexcept
    {
        // No F7 or checksum is looked at here; checkReply does that. A length of at least 7 keeps
        // byte 6 inside the message.
        return length >= 7
            && message[0] == 0xF0 && message[1] == 0x00 && message[2] == 0x20 && message[3] == 0x63 && message[4] == 0x0F
            && message[5] != 0xFF
            && (message[6] & SYSX_REPLY_FLAG) != 0;
    }

    namespace
    {
        // A reply as the checks read it: a position past the received bytes is absent (-1) and matches nothing.
        struct ReplyView
        {
            const std::uint8_t* data;
            std::size_t length;

            // -1 differs from every byte value 0..255, so an absent position never matches what a
            // check expects.
            int at (std::size_t i) const noexcept   { return i < length ? data[i] : -1; }

            bool hasChecksumAt (std::size_t position) const noexcept
            {
                // Sums from byte 6 up to position, as frame does, and compares with the byte
                // there; every caller passes a position of 9 or more, so position - 6 cannot wrap.
                return position < length && checksum (data + 6, position - 6) == data[position];
            }
        };

        int checkInfoReply (const ReplyView& reply)
        {
            // An info reply is 30 bytes: sub-command 0, checksum at 28 over bytes 6 to 27, F7 at
            // 29.
            if (reply.at (7) != 0)                             return SYSX_ERR_UNKNOWN;
            if (reply.at (infoReplyLength - 1) != 0xF7)        return SYSX_ERR_NO_EOX;
            if (! reply.hasChecksumAt (infoReplyLength - 2))   return SYSX_ERR_CHECKSUM;
            return SYSX_OK;
        }

        int checkReadReply (const ReplyView& reply, int subCommand, int input, int portCount)
        {
            // The input, from byte 9, is checked before anything else, so a reply too short to
            // hold it (-1) is a range fault rather than a missing F7. A ChannelFilter reply must
            // end with its checksum at 13 and F7 at 14.
            if (input < 0 || input >= portCount)        return SYSX_ERR_RANGE;
            if (subCommand > SettingsBlock::MessageFilter) return SYSX_ERR_UNKNOWN;
            if (reply.at (8) != countForBlock (subCommand)) return SYSX_ERR_RANGE;

            const auto length = settingsMessageLength (subCommand);

            if (reply.at (length - 1) != 0xF7)          return SYSX_ERR_NO_EOX;
            if (! reply.hasChecksumAt (length - 2))     return SYSX_ERR_CHECKSUM;
            return SYSX_OK;
        }

        int checkWriteAck (const ReplyView& reply, int subCommand, int input, int portCount)
        {
            // Acknowledgements are checked checksum first, before their block and count.
            if (input < 0 || input >= portCount)           return SYSX_ERR_RANGE;
            // An acknowledgement is 12 bytes: its checksum at 10 covers command, sub-command,
            // count and input, so it carries no block data.
            if (reply.at (writeAckLength - 1) != 0xF7)     return SYSX_ERR_NO_EOX;
            if (! reply.hasChecksumAt (writeAckLength - 2)) return SYSX_ERR_CHECKSUM;
            if (subCommand > SettingsBlock::MessageFilter) return SYSX_ERR_UNKNOWN;
            if (reply.at (8) != countForBlock (subCommand)) return SYSX_ERR_RANGE;
            return SYSX_OK;
        }

        void checkIcspReply (const ReplyView& reply, ReplyCheck& check)
        {
            const auto subCommand = check.subCommand;
            // fail returns nothing, so return fail (...) records the result and stops; a reply
            // that passes every check keeps SYSX_OK.
            const auto fail = [&check] (int code, bool fromDevice) { check.result = code; check.fromDevice = fromDevice; };

            // A sub-command of 8 or more becomes the result itself, before length and checksum are
            // looked at.
            if (subCommand >= 8)                             return fail (subCommand, true);
            if (reply.at (icspReplyLength - 1) != 0xF7)      return fail (SYSX_ERR_NO_EOX, false);
            if (! reply.hasChecksumAt (icspReplyLength - 2)) return fail (SYSX_ERR_CHECKSUM, false);

            // Present whenever the checksum check passed, since that needed more than nine bytes;
            // 0 means done, any other value is handed on unchanged.
            const auto status = reply.at (8);

            if (status != 0)                                 return fail (status, true);
            // A clean status on FINISH_ERROR still fails, so that sub-command never yields
            // SYSX_OK.
            if (subCommand == SYSX_CMD_ICSP_FINISH_ERROR)    return fail (SYSX_ERR_ICSP_FINISH, false);
            // Sub-commands 2 and 5 are ones icspPayload refuses to build, so a reply to them is
            // refused as well.
            if (subCommand == 2 || subCommand == 5)          return fail (SYSX_ERR_UNKNOWN, false);
        }
    }

    ReplyCheck checkReply (const std::uint8_t* message, std::size_t length, int portCount) noexcept
    {
        const ReplyView reply { message, length };
        ReplyCheck check;

        // Bytes 6 and 7 are read unconditionally below, so a reply shorter than eight bytes stops
        // here with command and sub-command left 0.
        if (length < 8)
        {
            check.result = SYSX_ERR_NO_EOX;
            return check;
        }

        // The low four bits drop the reply flag 0x40: byte 0x42 gives command 2, a read.
        check.command = message[6] & 0x0F;
        check.subCommand = message[7];

        switch (check.command)
        {
            case SYSX_CMD_INFO:
                check.result = checkInfoReply (reply);
                break;

            case SYSX_CMD_READ:
                // -1 when byte 9 is absent, which the range check then refuses.
                check.input = reply.at (9);
                check.result = checkReadReply (reply, check.subCommand, check.input, portCount);
                break;

            case SYSX_CMD_WRITE:
                check.input = reply.at (9);
                check.result = checkWriteAck (reply, check.subCommand, check.input, portCount);
                break;

            case SYSX_CMD_ICSP:
                checkIcspReply (reply, check);
                break;

            default:
                break;  // other commands are accepted and ignored
        }

        return check;
    }
}
