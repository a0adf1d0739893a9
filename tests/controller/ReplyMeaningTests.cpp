// What one reply means to the link, decided from its bytes and what the link knows, without a port or a thread.
#include "device/ReplyMeaning.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
    // The product kind each Link below is connected to; q4Code, from products::codeOf, heads every
    // frame the helpers build, so the replies come from the kind the link expects.
    constexpr int q4 = 2;
    const auto q4Code = products::codeOf (q4);

    // Builds a read reply for one block and input: a routing payload for Routing, a channel-filter
    // payload for ChannelFilter, and, for any other block, a message-filter list of all-zero
    // slots. The command byte is the read command with the reply flag set, and the block byte is
    // the block itself.
    sysex::Bytes readReply (int block, int input)
    {
        const std::uint8_t noStatuses[sysex::messageFilterSlots] {};
        const auto data = block == SettingsBlock::Routing       ? sysex::routingPayload (0x03)
                        : block == SettingsBlock::ChannelFilter ? sysex::channelFilterPayload (0x0101)
                                                                : sysex::messageFilterPayload (noStatuses);
        return sysex::frame (q4Code, SYSX_CMD_READ | SYSX_REPLY_FLAG, (std::uint8_t) block, sysex::settingsPayload (block, (std::uint8_t) input, data));
    }

    // An acknowledgement of a write: the write command with the reply flag, naming the block and
    // input but carrying no data.
    sysex::Bytes writeAck (int block, int input)
    {
        return sysex::frame (q4Code, SYSX_CMD_WRITE | SYSX_REPLY_FLAG, (std::uint8_t) block, sysex::settingsPayload (block, (std::uint8_t) input, {}));
    }

    // A reply to "who are you": product heads the frame and code is packed after three fixed
    // leading bytes, then three serial words follow. The cases pass q4Code for both to stand for
    // the application, and 0x00 with q4 for the bootloader.
    sysex::Bytes infoReply (std::uint8_t product, std::uint8_t code)
    {
        sysex::Bytes payload { 0x00, 3, 1 };
        const auto packed = sysex::packByte (code);
        payload.insert (payload.end(), packed.begin(), packed.end());

        // The serial words are 0x100, 0x101 and 0x102, one packed word each.
        for (int word = 0; word < 3; ++word)
        {
            const auto serial = sysex::packWord32 (0x100u + (std::uint32_t) word);
            payload.insert (payload.end(), serial.begin(), serial.end());
        }

        return sysex::frame (product, SYSX_CMD_INFO | SYSX_REPLY_FLAG, 0, payload);
    }

    // The answer to a programming step: the sub-command takes the block's place and the payload is
    // one status byte, 0 unless a test passes another.
    sysex::Bytes icspAnswer (int subCommand, std::uint8_t status = 0)
    {
        return sysex::frame (q4Code, SYSX_CMD_ICSP | SYSX_REPLY_FLAG, (std::uint8_t) subCommand, { status });
    }

    // An input of -1 is for requests tied to no input, such as info and programming steps; mark is
    // 0 unless a test passes the table's mark of the entry it wrote.
    RequestInFlight request (int command, int subCommand, int input = -1, std::uint32_t mark = 0)
    {
        RequestInFlight r;
        r.command = command;
        r.subCommand = subCommand;
        r.input = input;
        r.mark = mark;
        return r;
    }

    /** What the link knows when the reply comes: its tables, its requests in flight, what it is connected to. */
    struct Link
    {
        SettingsTables tables;
        std::vector<RequestInFlight> inFlight;
        LinkMode mode = LinkMode::application;
        // The upgrade sequencer's clock always reads 0.0, so no deadline it keeps can pass during
        // a test.
        UpgradeSequencer upgrade { [] { return 0.0; } };

        // The decision gets the raw bytes and a context of the requests in flight, the tables, the
        // connected kind, the mode and the upgrade. The method is const, which is what lets the
        // write test check afterwards that deciding changed nothing.
        ReplyMeaning meaningOf (const sysex::Bytes& reply) const
        {
            return replies::meaningOf (reply.data(), reply.size(), { inFlight, tables, q4, mode, upgrade });
        }
    };

    using Use = ReplyMeaning::Use;
}

TEST (ReplyMeaning, WhatEachReplyAnswersAndWhereItsTransferGoesOn)
{
    struct Case
    {
        const char* name;
        std::function<void (Link&)> setUp;
        sysex::Bytes reply;
        Use use;
        bool answers, movesOnArrival, continuesTransfer;
        int nextBlock;
        bool leavesNothingPending;
    };

    // A read of routing for input 0 is in flight while every entry is still to be read, so
    // answering it leaves more of the same block pending and nextBlock stays Routing.
    const auto readingAll = [] (Link& l)
    {
        l.tables.markAllToRead (2);
        l.inFlight = { request (SYSX_CMD_READ, SettingsBlock::Routing, 0) };
    };

    // Only the message filter of input 0 is left to read and is in flight, so its reply leaves
    // nothing pending and nextBlock is 255, the value every case expects when no block is left.
    const auto lastReadLeft = [] (Link& l)
    {
        l.tables.markAllToRead (1);
        l.tables.clearPending (true, SettingsBlock::Routing, 0);
        l.tables.clearPending (true, SettingsBlock::ChannelFilter, 0);
        l.inFlight = { request (SYSX_CMD_READ, SettingsBlock::MessageFilter, 0) };
    };

    const Case cases[] = {
        { "the read in flight: the next input of its block follows", readingAll, readReply (SettingsBlock::Routing, 0),
          Use::settings, true, true, true, SettingsBlock::Routing, false },
        { "the last read: nothing follows", lastReadLeft, readReply (SettingsBlock::MessageFilter, 0),
          Use::settings, true, true, true, 255, true },
        { "a read for another input than the one asked: applied, but it moves nothing on", readingAll, readReply (SettingsBlock::Routing, 1),
          Use::settings, false, false, false, SettingsBlock::Routing, false },
        { "a read while nothing is asked: its transfer may go on, but not from its thread",
          [] (Link& l) { l.tables.markAllToRead (2); }, readReply (SettingsBlock::ChannelFilter, 1),
          Use::settings, false, false, true, SettingsBlock::ChannelFilter, false },
        { "the application of the kind its ports named, asked who it is",
          [] (Link& l) { l.mode = LinkMode::none; l.inFlight = { request (SYSX_CMD_INFO, 0) }; }, infoReply (q4Code, q4Code),
          Use::identity, true, true, true, 255, false },
        { "a copy of that answer once the link is connected: nothing",
          [] (Link&) {}, infoReply (q4Code, q4Code), Use::none, false, false, true, 255, false },
        { "the bootloader, asked who it is: identified, read nothing",
          [] (Link& l) { l.mode = LinkMode::none; l.inFlight = { request (SYSX_CMD_INFO, 0) }; }, infoReply (0x00, q4),
          Use::identity, true, false, true, 255, false },
        { "a step's answer while no upgrade runs: taken, on the message thread",
          [] (Link& l) { l.inFlight = { request (SYSX_CMD_ICSP, SYSX_CMD_ICSP_ADDRESS) }; }, icspAnswer (SYSX_CMD_ICSP_ADDRESS),
          Use::programmingStep, true, false, true, 255, false },
        { "a step's answer nothing asked for: nothing",
          [] (Link& l) { l.inFlight = { request (SYSX_CMD_ICSP, SYSX_CMD_ICSP_DATA) }; }, icspAnswer (SYSX_CMD_ICSP_ADDRESS),
          Use::none, false, false, false, 255, false },
    };

    // A fresh Link for each case, so no setup leaks into the next one.
    for (const auto& c : cases)
    {
        Link link;
        c.setUp (link);
        const auto m = link.meaningOf (c.reply);

        EXPECT_TRUE (m.isFine()) << c.name;
        EXPECT_EQ (m.use, c.use) << c.name;
        EXPECT_EQ (m.answers.has_value(), c.answers) << c.name;
        EXPECT_EQ (m.movesOnArrival, c.movesOnArrival) << c.name;
        EXPECT_EQ (m.continuesTransfer, c.continuesTransfer) << c.name;
        EXPECT_EQ (m.nextBlock, c.nextBlock) << c.name;
        EXPECT_EQ (m.leavesNothingPending, c.leavesNothingPending) << c.name;
        // Only an identity reply that moves on at arrival begins a read: the bootloader case has
        // movesOnArrival false, so it reads nothing.
        EXPECT_EQ (m.beginsRead, c.use == Use::identity && c.movesOnArrival) << c.name;
    }
}

TEST (ReplyMeaning, AWriteIsDoneWithItsEntryOnlyForTheLatestEdit)
{
    Link link;
    link.tables.setByUser (SettingsBlock::ChannelFilter, 2);
    ASSERT_TRUE (link.tables.markPending (SettingsBlock::ChannelFilter, 0));
    // The mark taken when the write goes out travels with the request and is compared with the
    // entry's mark when the acknowledgement comes.
    const auto sent = link.tables.markOf (SettingsBlock::ChannelFilter, 0);
    link.inFlight = { request (SYSX_CMD_WRITE, SettingsBlock::ChannelFilter, 0, sent) };

    // The marks match, so the write is done and nothing of the block is left to write.
    auto m = link.meaningOf (writeAck (SettingsBlock::ChannelFilter, 0));
    EXPECT_TRUE (m.writeDone);
    EXPECT_EQ (m.nextBlock, 255);
    EXPECT_TRUE (m.leavesNothingPending);

    // Edited again while its write was on the way: the acknowledgement answers the older write, and the entry waits.
    ASSERT_TRUE (link.tables.markPending (SettingsBlock::ChannelFilter, 0));
    // markPending gave the entry a newer mark, while the request still carries the older one: the
    // acknowledgement answers its request but leaves the entry pending, so ChannelFilter stays the
    // next block.
    m = link.meaningOf (writeAck (SettingsBlock::ChannelFilter, 0));
    EXPECT_TRUE (m.answers.has_value());
    EXPECT_FALSE (m.writeDone);
    EXPECT_EQ (m.nextBlock, SettingsBlock::ChannelFilter);
    EXPECT_FALSE (m.leavesNothingPending);

    // Deciding changed nothing: the entry is still to be written, and the request still in flight.
    EXPECT_TRUE (link.tables.writePending (SettingsBlock::ChannelFilter, 0));
}

TEST (ReplyMeaning, AFailureSaysWhoseItIs)
{
    Link link;
    link.inFlight = { request (SYSX_CMD_ICSP, SYSX_CMD_ICSP_DATA) };

    auto corrupt = icspAnswer (SYSX_CMD_ICSP_DATA);
    // Flipping the lowest bit of the byte before the last breaks the frame; the test expects the
    // link to find this itself (fromDevice false) as a checksum error.
    corrupt[corrupt.size() - 2] ^= 0x01;
    auto m = link.meaningOf (corrupt);
    EXPECT_EQ (m.use, Use::failure);
    EXPECT_EQ (m.check.result, SYSX_ERR_CHECKSUM);
    EXPECT_FALSE (m.check.fromDevice);
    EXPECT_FALSE (m.answers.has_value()) << "a failed reply answers nothing: its request times out";

    // An intact frame whose status byte the device set to an error: this time the failure comes
    // from the device.
    m = link.meaningOf (icspAnswer (SYSX_CMD_ICSP_DATA, SYSX_ERR_NOTHING_PENDING));
    EXPECT_EQ (m.use, Use::failure) << "a bootloader status equal to \"nothing pending\" is still a failure";
    EXPECT_TRUE (m.check.fromDevice);
    EXPECT_FALSE (m.isFine());
}
