/*
 * Tests the SysEx codec and assembler against exact byte strings: how values are packed into 7-bit
 * bytes, the frames built for requests and settings writes, the bootloader payloads, the checks
 * run on replies, and how messages that arrive in pieces are put back together. Each table-driven
 * test runs its cases through one call and tags every failure with the case's text. The assembler
 * tests use a local helper that feeds the pieces in order to one SysexAssembler and collects every
 * message it passes on.
 */
#include "device/SysexAssembler.h"
#include "device/SysexCodec.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using testing_support::hex;
using testing_support::parseHex;

// Turns a fixed-size packed array into the same spaced hex that hex() gives for a byte vector, so
// that packed words can be compared with literal strings.
template <size_t n>
static juce::String hexOf (const std::array<std::uint8_t, n>& bytes)
{
    return hex ({ bytes.begin(), bytes.end() });
}

TEST (Packing, ValuesTravelInSevenBitBytesLowPartFirst)
{
    // The first byte holds the bits left over after the whole 7-bit groups, and the rest follow 7
    // bits at a time going up. For 0x12345678 that is 4 bits (08), then bits 4-10 (67), 11-17
    // (0A), 18-24 (0D) and 25-31 (09).
    EXPECT_EQ (hexOf (sysex::packWord32 (0x12345678)), "08 67 0A 0D 09");
    EXPECT_EQ (hexOf (sysex::packWord16 (0xFFFF)), "03 7F 7F");
    // Sixteen bits leave 2 bits for the first byte. For 0x8001 the low two bits give 01, the next
    // seven give 00, and the top seven give 0x40, which comes from bit 15 alone.
    EXPECT_EQ (hexOf (sysex::packWord16 (0x8001)), "01 00 40");
    // A single byte splits into two nibbles, low one first, so 0xF3 gives 03 and then 0F.
    EXPECT_EQ (hexOf (sysex::packByte (0xF3)), "03 0F");

    const std::uint8_t ones[] = { 0x03, 0x7F, 0x7F };
    EXPECT_EQ (sysex::unpackWord16 (ones), 0xFFFF);
    EXPECT_EQ (sysex::unpackByte (0x03, 0x0F), 0xF3);

    // Round trips for zero, one, the extremes and a value with only its top and bottom bits set;
    // each packed byte must stay below 0x80 to be legal inside SysEx.
    for (std::uint32_t value : { 0u, 1u, 0x2800u, 0x12345678u, 0xFFFFFFFFu, 0x80000001u })
    {
        const auto packed = sysex::packWord32 (value);
        EXPECT_EQ (sysex::unpackWord32 (packed.data()), value);

        for (auto b : packed)
            EXPECT_LT (b, 0x80);
    }
}

TEST (Frame, RequestsAreBuiltByteForByte)
{
    struct Case { const char* what; sysex::Bytes message; const char* expected; };

    // A frame is F0, the fixed header bytes, 0F, the product byte, the command, the block, any
    // payload, a checksum and F7. The checksum adds the command, block and payload bytes but not
    // the product byte; for the message filter read, 02+02+12+03 gives 19.
    const Case cases[] = {
        { "device information, Q4PORT Pro", sysex::frame (0x15, SYSX_CMD_INFO, 0), "F0 00 20 63 0F 15 01 00 01 F7" },
        { "device information, no product", sysex::frame (0x00, SYSX_CMD_INFO, 0), "F0 00 20 63 0F 00 01 00 01 F7" },
        { "restart in bootloader", sysex::frame (0x15, SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER), "F0 00 20 63 0F 15 00 01 01 F7" },
        { "message filter read, input 3, Q8PORT Pro", sysex::frame (0x17, SYSX_CMD_READ, 2, { 0x12, 0x03 }), "F0 00 20 63 0F 17 02 02 12 03 19 F7" },
        { "channel filter read, DIN input 1, Q4PORT Pro", sysex::frame (0x15, SYSX_CMD_READ, 1, { 0x01, 0x02 }), "F0 00 20 63 0F 15 02 01 01 02 06 F7" },
        { "ICSP START", sysex::frame (0x00, SYSX_CMD_ICSP, SYSX_CMD_ICSP_START), "F0 00 20 63 0F 00 04 00 04 F7" },
        { "ICSP CONFIRM", sysex::frame (0x00, SYSX_CMD_ICSP, SYSX_CMD_ICSP_CONFIRM), "F0 00 20 63 0F 00 04 01 05 F7" },
        { "ICSP FINISH_SUCCESS", sysex::frame (0x00, SYSX_CMD_ICSP, SYSX_CMD_ICSP_FINISH_SUCCESS), "F0 00 20 63 0F 00 04 06 0A F7" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (hex (c.message), c.expected) << c.what;
}

TEST (Frame, SettingsPayloads)
{
    // A channel filter write for input 1: the two address bytes 01 00, then mask 0x8001 packed as
    // 01 00 40. The checksum is 03+01+01+00+01+00+40, which gives 46.
    auto write = sysex::Bytes { 0x01, 0x00 };
    const auto mask = sysex::channelFilterPayload (0x8001);
    write.insert (write.end(), mask.begin(), mask.end());
    EXPECT_EQ (hex (sysex::frame (0x14, SYSX_CMD_WRITE, 1, write)), "F0 00 20 63 0F 14 03 01 01 00 01 00 40 46 F7");

    // Only the first two message filter slots are set, to F8 and FE, and the other sixteen stay
    // zero. The packed list makes the frame 48 bytes long, so the test compares only its start and
    // its last two bytes.
    std::uint8_t slots[18] = { 0xF8, 0xFE };
    auto list = sysex::Bytes { 0x12, 0x01 };
    const auto packed = sysex::messageFilterPayload (slots);
    list.insert (list.end(), packed.begin(), packed.end());
    const auto message = sysex::frame (0x14, SYSX_CMD_WRITE, 2, list);
    ASSERT_EQ (message.size(), 48u);
    EXPECT_EQ (hex ({ message.begin(), message.begin() + 14 }), "F0 00 20 63 0F 14 03 02 12 01 08 0F 0E 0F");
    EXPECT_EQ (hex ({ message.end() - 2, message.end() }), "4C F7");

    auto routing = sysex::Bytes { 0x01, 0x00 };
    // routingPayload packs the byte as nibbles, so 0x10 gives 00 01, and the checksum
    // 03+00+01+00+00+01 gives 05.
    const auto defaultByte = sysex::routingPayload (0x10);
    routing.insert (routing.end(), defaultByte.begin(), defaultByte.end());
    EXPECT_EQ (hex (sysex::frame (0x15, SYSX_CMD_WRITE, 0, routing)), "F0 00 20 63 0F 15 03 00 01 00 00 01 05 F7");
}

TEST (Frame, BootloaderPayloads)
{
    struct Case { const char* what; std::uint8_t subCommand; std::vector<std::uint32_t> words; int expected; const char* payload; };

    // ADDRESS takes exactly one word with no count. DATA takes a count byte and then its words, so
    // 128 words cannot be named in a 7-bit count and give SYSX_ERR_BUILD. Missing words and the
    // unused sub-commands 2, 5 and 8 give SYSX_ERR_UNKNOWN. Each failing case also expects an
    // empty payload.
    const Case cases[] = {
        { "START", SYSX_CMD_ICSP_START, {}, SYSX_OK, "" },
        { "CONFIRM", SYSX_CMD_ICSP_CONFIRM, {}, SYSX_OK, "" },
        { "FINISH_SUCCESS", SYSX_CMD_ICSP_FINISH_SUCCESS, {}, SYSX_OK, "" },
        { "ADDRESS: one word, no count", SYSX_CMD_ICSP_ADDRESS, { 0x2800 }, SYSX_OK, "00 00 05 00 00" },
        { "DATA: a count, then the words", SYSX_CMD_ICSP_DATA, { 0x12345678, 0xFFFFFFFF }, SYSX_OK, "02 08 67 0A 0D 09 0F 7F 7F 7F 7F" },
        { "ADDRESS without a word", SYSX_CMD_ICSP_ADDRESS, {}, SYSX_ERR_UNKNOWN, "" },
        { "DATA without words", SYSX_CMD_ICSP_DATA, {}, SYSX_ERR_UNKNOWN, "" },
        { "DATA with more words than a count byte names", SYSX_CMD_ICSP_DATA, std::vector<std::uint32_t> (128), SYSX_ERR_BUILD, "" },
        { "sub-command 2", 2, {}, SYSX_ERR_UNKNOWN, "" },
        { "sub-command 5", 5, {}, SYSX_ERR_UNKNOWN, "" },
        { "sub-command 8", 8, {}, SYSX_ERR_UNKNOWN, "" },
    };

    // No words is a count of 0 beside a valid pointer, as a caller with an empty buffer would pass it.
    const std::uint32_t unused[1] {};

    for (const auto& c : cases)
    {
        sysex::Bytes payload;
        // The payload comparison on the next line runs for failures too, so a call that fails must
        // not have written anything into the payload.
        EXPECT_EQ (sysex::icspPayload (c.subCommand, c.words.empty() ? unused : c.words.data(), c.words.size(), payload), c.expected) << c.what;
        EXPECT_EQ (hex (payload), juce::String (c.payload)) << c.what;
    }
}

TEST (ReplyChecks, RunInOrderAndGiveTheFirstFailingCode)
{
    struct Case { const char* what; const char* reply; int portCount; int expected; };

    // The first failing check sets the result. A wrong count with a right checksum gives RANGE.
    // The port count bounds the input number, so input 6 on four ports, or any input when the
    // count is 0, is out of range. An acknowledgement with a bad checksum and bad block 5 reports
    // the checksum. ICSP replies hand back the bootloader's nonzero status itself.
    const Case cases[] = {
        { "routing read reply", "F0 00 20 63 0F 15 42 00 01 03 02 00 48 F7", 4, SYSX_OK },
        { "routing reply, count 2 with a right checksum", "F0 00 20 63 0F 15 42 00 02 03 02 00 49 F7", 4, SYSX_ERR_RANGE },
        { "routing reply, bad checksum", "F0 00 20 63 0F 15 42 00 01 03 02 00 47 F7", 4, SYSX_ERR_CHECKSUM },
        { "routing reply, no F7 where it belongs", "F0 00 20 63 0F 15 42 00 01 03 02 00 48 00 F7", 4, SYSX_ERR_NO_EOX },
        { "read reply for input 6 on four inputs", "F0 00 20 63 0F 15 42 00 01 06 02 00 4B F7", 4, SYSX_ERR_RANGE },
        { "read reply, block 3", "F0 00 20 63 0F 15 42 03 01 00 02 00 48 F7", 4, SYSX_ERR_UNKNOWN },
        { "read reply with no product selected", "F0 00 20 63 0F 15 42 00 01 00 02 00 45 F7", 0, SYSX_ERR_RANGE },
        { "write acknowledgement", "F0 00 20 63 0F 14 43 02 12 01 58 F7", 2, SYSX_OK },
        { "acknowledgement, bad checksum and block 5: checksum first", "F0 00 20 63 0F 14 43 05 01 01 00 F7", 2, SYSX_ERR_CHECKSUM },
        { "acknowledgement, block 5, right checksum", "F0 00 20 63 0F 14 43 05 01 01 4A F7", 2, SYSX_ERR_UNKNOWN },
        { "acknowledgement, wrong count", "F0 00 20 63 0F 14 43 02 01 01 47 F7", 2, SYSX_ERR_RANGE },
        { "ICSP sub-command 9, checksum not looked at", "F0 00 20 63 0F 00 44 09 00 00 F7", 0, 9 },
        { "ICSP status 5 with a right checksum", "F0 00 20 63 0F 00 44 04 05 4D F7", 0, 5 },
        { "ICSP status 5 with a wrong checksum", "F0 00 20 63 0F 00 44 04 05 00 F7", 0, SYSX_ERR_CHECKSUM },
        { "ICSP DATA done", "F0 00 20 63 0F 00 44 04 00 48 F7", 0, SYSX_OK },
        { "ICSP FINISH_ERROR", "F0 00 20 63 0F 00 44 07 00 4B F7", 0, SYSX_ERR_ICSP_FINISH },
        { "ICSP sub-command 2", "F0 00 20 63 0F 00 44 02 00 46 F7", 0, SYSX_ERR_UNKNOWN },
        { "command 5 is accepted and ignored", "F0 00 20 63 0F 15 45 00 F7", 4, SYSX_OK },
        { "information reply, sub-command 1", "F0 00 20 63 0F 15 41 01 00 F7", 4, SYSX_ERR_UNKNOWN },
        // A short reply never borrows bytes from an earlier one: absent positions fail their check.
        { "information reply cut short", "F0 00 20 63 0F 15 41 00 00 03 01 F7", 4, SYSX_ERR_NO_EOX },
        { "routing reply cut short", "F0 00 20 63 0F 15 42 00 01 03 F7", 4, SYSX_ERR_NO_EOX },
        { "acknowledgement without its input byte", "F0 00 20 63 0F 14 43 02 F7", 2, SYSX_ERR_RANGE },
    };

    for (const auto& c : cases)
    {
        const auto bytes = parseHex (c.reply);
        EXPECT_EQ (sysex::checkReply (bytes.data(), bytes.size(), c.portCount).result, c.expected) << c.what;
    }
}

TEST (ReplyChecks, InformationReplyChecksumCoversBytesSixToTwentySeven)
{
    // Twenty payload bytes make the information reply exactly infoReplyLength long, with its
    // checksum filled in by frame.
    sysex::Bytes payload (20, 0x00);
    auto reply = sysex::frame (0x16, SYSX_CMD_INFO | SYSX_REPLY_FLAG, 0, payload);
    ASSERT_EQ (reply.size(), sysex::infoReplyLength);
    EXPECT_EQ (sysex::checkReply (reply.data(), reply.size(), 6).result, SYSX_OK);

    // Byte 20 lies inside the range the checksum covers, so flipping one of its bits must turn OK
    // into a checksum error.
    reply[20] ^= 0x01;
    EXPECT_EQ (sysex::checkReply (reply.data(), reply.size(), 6).result, SYSX_ERR_CHECKSUM);
}

TEST (ReplyChecks, ReceivePathAcceptsOnlyReplyHeaders)
{
    struct Case { const char* message; bool accepted; };

    // An accepted message must carry the reply flag in its command byte (42 where the matching
    // request has 02), a product byte other than FF and the full header. A message too short to
    // hold these is refused.
    const Case cases[] = {
        { "F0 00 20 63 0F 15 42 00 F7", true },
        { "F0 00 20 63 0F 15 02 00 F7", false },   // a request, not a reply
        { "F0 00 20 63 0F FF 42 00 F7", false },   // product byte FF
        { "F0 00 21 63 0F 15 42 00 F7", false },   // another maker
        { "F0 00 20 63 0E 15 42 00 F7", false },
        { "F0 00 20 63 F7", false },
    };

    for (const auto& c : cases)
    {
        const auto bytes = parseHex (c.message);
        EXPECT_EQ (sysex::isAcceptedReply (bytes.data(), bytes.size()), c.accepted) << c.message;
    }
}

//==============================================================================
// SysEx put back together from the pieces a system delivers it in.
namespace
{
    // Pushes the pieces in order through one assembler bounded to maxBytes and returns every
    // message it passed on, in order. The callback copies the bytes out of the pointer it is
    // given.
    std::vector<std::vector<std::uint8_t>> assembled (const std::vector<std::vector<std::uint8_t>>& pieces, std::size_t maxBytes = 65536)
    {
        SysexAssembler assembler (maxBytes);
        std::vector<std::vector<std::uint8_t>> messages;

        for (const auto& piece : pieces)
            assembler.push (piece.data(), piece.size(), [&] (const std::uint8_t* bytes, std::size_t count)
            {
                messages.emplace_back (bytes, bytes + count);
            });

        return messages;
    }

    // Parses spaced hex into a plain byte vector so that it compares directly with what the
    // assembler passes on.
    std::vector<std::uint8_t> bytesOf (const char* text)
    {
        const auto parsed = parseHex (text);
        return { parsed.begin(), parsed.end() };
    }
}

TEST (SysexAssembly, EachWholeMessageIsPassedOnOnceWhateverPiecesItCameIn)
{
    // A message far longer than one buffer, in the pieces of 1024 bytes WinMM fills, the last one part full.
    std::vector<std::uint8_t> longMessage { 0xF0 };
    // The message is 3002 bytes, which makes pieces of 1024, 1024 and 954. The data bytes stay
    // below 0x80 so that none of them looks like a status byte.
    for (int i = 0; i < 3000; ++i)
        longMessage.push_back ((std::uint8_t) (i & 0x7F));
    longMessage.push_back (0xF7);

    std::vector<std::vector<std::uint8_t>> pieces;
    for (std::size_t at = 0; at < longMessage.size(); at += 1024)
        pieces.emplace_back (longMessage.begin() + (std::ptrdiff_t) at,
                             longMessage.begin() + (std::ptrdiff_t) std::min (longMessage.size(), at + 1024));

    const auto messages = assembled (pieces);
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0], longMessage);

    struct Case { const char* name; std::vector<const char*> pieces; std::vector<const char*> expected; };
    const Case cases[] {
        { "one piece",                          { "F0 01 02 F7" },                    { "F0 01 02 F7" } },
        { "two messages in one piece",          { "F0 01 F7 F0 02 F7" },              { "F0 01 F7", "F0 02 F7" } },
        { "split right after F0 and before F7", { "F0", "01 02", "F7" },              { "F0 01 02 F7" } },
        { "bytes outside a message dropped",    { "05 F7 F0 01 F7 06" },              { "F0 01 F7" } },
        { "an F0 within one starts it afresh",  { "F0 01 02", "F0 03 F7" },           { "F0 03 F7" } },
        { "a real-time byte within one left out", { "F0 01 F8 02 FE F7" },           { "F0 01 02 F7" } },
        { "another status byte drops it",       { "F0 01 90 02 F7", "F0 04 F7" },     { "F0 04 F7" } },
        { "longer than the bound dropped",      { "F0 01 02 03 04 05 F7 F0 06 F7" }, { "F0 06 F7" } },
    };

    for (const auto& c : cases)
    {
        std::vector<std::vector<std::uint8_t>> in, expected;
        for (auto* piece : c.pieces)
            in.push_back (bytesOf (piece));
        for (auto* message : c.expected)
            expected.push_back (bytesOf (message));

        // Every case runs with a bound of 6 bytes, so the seven-byte F0 01 02 03 04 05 F7 is
        // dropped while the three-byte message after it is passed on.
        EXPECT_EQ (assembled (in, 6), expected) << c.name;
    }
}

TEST (SysexAssembly, AMessageTheSystemCutShortIsForgotten)
{
    SysexAssembler assembler;
    std::vector<std::vector<std::uint8_t>> messages;
    const auto keep = [&] (const std::uint8_t* bytes, std::size_t count) { messages.emplace_back (bytes, bytes + count); };

    const auto begun = bytesOf ("F0 01 02");
    const auto rest = bytesOf ("03 F7");
    assembler.push (begun.data(), begun.size(), keep);
    // reset stands for the system cutting a message short. The partial F0 01 02 is forgotten, so
    // 03 F7 then arrives outside any message and nothing is passed on.
    assembler.reset();
    assembler.push (rest.data(), rest.size(), keep);
    EXPECT_TRUE (messages.empty());
}
