/*
 * Tests a simulated MIDI interface plugged into virtual ports. It covers the port names each
 * product kind publishes, its byte-exact answers to information and settings requests, the faults
 * it can be told to inject, and its bootloader with the ICSP programming sequence. Most tests go
 * through PluggedInterface: send posts a request, ask returns the reply, and fence sends an
 * information request and waits for its answer, so everything queued before it has been handled.
 * The device records what it received and sent, and tests read that back together with its
 * routing, filters, flash and firmware version.
 */
#include "SimTestSupport.h"

using namespace sim_testing;
using testing_support::hex;

namespace
{
    // Builds a bare information request for the given product byte with sub-command 0; the
    // malformed-request test shows that sub-command 1 gets no answer.
    Bytes infoRequest (std::uint8_t product)    { return sysex::frame (product, SYSX_CMD_INFO, 0); }
}

//==============================================================================
TEST (SimulatedInterfacePorts, NamesAsAUserSeesThem)
{
    // kind selects the product; inputs and outputs list only the device's own ports, and the Midi
    // Through pair is prepended below.
    struct Case { int kind; juce::StringArray inputs, outputs; };
    const Case cases[] {
        { 1, { "Q2PORT Pro" }, { "Q2PORT Pro" } },
        { 2, { "Q4PORT Pro", "MIDIIN2 (Q4PORT Pro)" }, { "Q4PORT Pro", "MIDIOUT2 (Q4PORT Pro)" } },
        { 4, { "Q8PORT Pro", "MIDIIN2 (Q8PORT Pro)", "MIDIIN3 (Q8PORT Pro)", "MIDIIN4 (Q8PORT Pro)" },
             { "Q8PORT Pro", "MIDIOUT2 (Q8PORT Pro)", "MIDIOUT3 (Q8PORT Pro)", "MIDIOUT4 (Q8PORT Pro)" } },
    };

    for (auto& c : cases)
    {
        // Labels a failing expectation with the product kind, since all cases share one test body.
        SCOPED_TRACE (c.kind);
        VirtualMidiPorts ports;
        // Added before the device is plugged, so the Midi Through pair lists ahead of the device's
        // ports, which is why it is inserted at index 0 below.
        ports.addUnrelatedPorts();
        SimulatedInterface device (c.kind);
        device.plug (ports);

        auto inputs = c.inputs;
        auto outputs = c.outputs;
        inputs.insert (0, "Midi Through Port-0");
        outputs.insert (0, "Midi Through Port-0");
        EXPECT_EQ (namesOf (ports.getInputs()), inputs);
        EXPECT_EQ (namesOf (ports.getOutputs()), outputs);
        // The protocol port is the one named after the product alone, the first of each case's
        // list; for kind 4 that is Q8PORT Pro, not any of the numbered ports.
        EXPECT_EQ (device.getProtocolInputIdentifier(), identifierOf (ports.getInputs(), c.inputs[0]));
        EXPECT_EQ (device.getProtocolOutputIdentifier(), identifierOf (ports.getOutputs(), c.outputs[0]));
    }
}

TEST (SimulatedInterfacePorts, UnplugRemovesThePortsAndSilencesOpenHandles)
{
    PluggedInterface link (2);
    // A 100 ms delay keeps the reply to the next request still in flight when unplug runs.
    link.device->setReplyDelay (100);
    link.send (infoRequest (0x15));      // its reply is on its way when the cable goes

    link.device->unplug();

    // No unrelated ports were added in this test, so unplugging the device leaves both lists
    // empty.
    EXPECT_TRUE (link.ports.getInputs().isEmpty());
    EXPECT_TRUE (link.ports.getOutputs().isEmpty());
    EXPECT_TRUE (link.device->getProtocolInputIdentifier().isEmpty());

    // Clearing first makes the 0 below count only the request sent while unplugged, which has no
    // port to arrive on.
    link.device->clearReceivedRequests();
    link.send (infoRequest (0x15));
    EXPECT_EQ (link.device->getReceivedRequestCount(), 0);

    // Plugged again, it answers on new ports; the reply of before never turns up on either. The fence's
    // reply, held back as long, falls due after it: had the old one survived, it would have come first.
    link.device->plug (link.ports);
    // Reopens the link on the newly published ports; the handles from before the unplug stay dead.
    link.connect();
    EXPECT_FALSE (link.fence().empty());
    // One reply in all, the fence's; a second one would be the information reply from before the
    // unplug.
    EXPECT_EQ (link.replies.count(), 1u);
}

//==============================================================================
TEST (SimulatedInterfaceProtocol, InformationReplyCarriesVersionProductAndSerial)
{
    PluggedInterface link (3);
    // Version and serial feed into the expected bytes below, so changing either argument means
    // rewriting the expected string.
    link.device->setFirmwareVersion ({ 1, 3 });
    link.device->setSerialNumber ({ 0x12A, 0x3F41, 0x7 });

    EXPECT_EQ (hex (link.ask (infoRequest (0x16))),
               "F0 00 20 63 0F 16 41 00 00 03 01 06 01 0A 12 00 00 00 01 74 07 00 00 07 00 00 00 00 6B F7");

    // A tool that knows no product yet asks with product byte 00.
    EXPECT_EQ (link.ask (infoRequest (0x00)).size(), sysex::infoReplyLength);
}

TEST (SimulatedInterfaceProtocol, AnswersSettingsRequestsByteForByte)
{
    struct Case
    {
        int kind;
        const char* request;
        const char* reply;
    };

    // Reads against the defaults (Q4PORT Pro routing 10 20 01 02, empty filters), writes of known payloads.
    const Case cases[] {
        { 2, "F0 00 20 63 0F 15 02 00 01 03 06 F7",             "F0 00 20 63 0F 15 42 00 01 03 02 00 48 F7" },
        { 2, "F0 00 20 63 0F 15 02 01 01 02 06 F7",             "F0 00 20 63 0F 15 42 01 01 02 00 00 00 46 F7" },
        { 1, "F0 00 20 63 0F 14 03 01 01 00 01 00 40 46 F7",    "F0 00 20 63 0F 14 43 01 01 00 45 F7" },
        { 1, "F0 00 20 63 0F 14 03 02 12 01 08 0F 0E 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 4C F7", "F0 00 20 63 0F 14 43 02 12 01 58 F7" },
    };

    // Each case gets a fresh link, so a write in one case cannot change what a later read returns.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        PluggedInterface link (c.kind);
        // Comparing spaced hex strings makes a mismatch show which byte differs.
        EXPECT_EQ (hex (link.ask (hexBytes (c.request))), c.reply);
    }
}

TEST (SimulatedInterfaceProtocol, WritesAreStoredAndReadBack)
{
    // Kind 4 has eight inputs, so index 7 is the highest that is accepted.
    PluggedInterface link (4);
    const std::uint8_t input = 7;       // the last DIN input of a Q8PORT Pro
    // All entries start at zero and three are set; index 5 repeats the value at index 0, and the
    // device must keep both.
    SimulatedInterface::MessageFilterList list {};
    list[0] = 0xF8;
    list[5] = 0xF8;                     // stored as sent, duplicates and gaps included
    list[17] = 0x42;

    // Indexed by block number, so the loop below takes payloads[block] for each SettingsBlock
    // value in turn.
    const Bytes payloads[] { sysex::routingPayload (0xF3), sysex::channelFilterPayload (0xFFFF), sysex::messageFilterPayload (list.data()) };

    for (int block = 0; block < SettingsBlock::count; ++block)
    {
        const auto body = sysex::settingsPayload (block, input, payloads[block]);
        // A write is answered by a fixed-length acknowledgement; ASSERT ends the test here so a
        // failed write is not followed by a misleading read.
        ASSERT_EQ (link.ask (sysex::frame (0x17, SYSX_CMD_WRITE, (std::uint8_t) block, body)).size(), sysex::writeAckLength);

        // The read body is the element count for the block followed by the input index, the same
        // layout as readRouting1 below.
        const auto reply = link.ask (sysex::frame (0x17, SYSX_CMD_READ, (std::uint8_t) block, { sysex::countForBlock (block), input }));
        ASSERT_EQ (reply.size(), sysex::settingsMessageLength (block));
        // Bytes from index 10 up to the last two, which are the checksum and F7, are the payload,
        // so this checks that the value comes back exactly as it was written.
        EXPECT_EQ (Bytes (reply.begin() + 10, reply.end() - 2), payloads[block]) << "block " << block;
        EXPECT_EQ (sysex::checkReply (reply.data(), reply.size(), 8).result, SYSX_OK);
    }

    EXPECT_EQ (link.device->getRoutingTable()[input], 0xF3);
    EXPECT_EQ (link.device->getChannelFilters()[input], 0xFFFF);
    EXPECT_EQ (link.device->getMessageFilters()[input], list);
    // Input 0 keeps the kind-4 default 0x10, showing that a write changes only the input it
    // addresses.
    EXPECT_EQ (link.device->getRoutingTable()[0], 0x10) << "other inputs untouched";
}

TEST (SimulatedInterfaceProtocol, DefaultRoutingPerProduct)
{
    // Each existing input defaults to a single bit: the first half of the inputs take bits 4
    // upward, the second half bits 0 upward, and inputs a product lacks stay 0.
    EXPECT_EQ (SimulatedInterface::defaultRoutingOf (1), (SimulatedInterface::RoutingTable { 0x10, 0x01, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ (SimulatedInterface::defaultRoutingOf (4), (SimulatedInterface::RoutingTable { 0x10, 0x20, 0x40, 0x80, 0x01, 0x02, 0x04, 0x08 }));
}

TEST (SimulatedInterfaceProtocol, MalformedOrMisaddressedRequestsGetNoReplyAndChangeNothing)
{
    // Each entry differs from a valid request only in the way its comment names.
    const char* requests[] {
        "F0 00 20 63 0F 15 01 00 02 F7",                    // checksum
        "F0 00 20 63 0F 15 01 00 00 01 F7",                 // one byte too long
        "F0 00 20 63 0F 15 03 00 01 00 00 04 F7",           // write routing one byte short
        "F0 00 20 63 0F 15 03 00 01 04 00 01 09 F7",        // input 4 on a four-input product
        "F0 00 20 63 0F 15 03 00 02 00 00 01 06 F7",        // count 2 for routing
        "F0 00 20 63 0F 15 02 03 01 00 06 F7",              // block 3
        "F0 00 20 63 0F 15 05 00 05 F7",                    // command 5
        "F0 00 20 63 0F 15 01 01 02 F7",                    // information sub-command 1
        "F0 00 20 63 0F 15 41 00 41 F7",                    // a reply, not a request
        "F0 00 20 63 0F 17 03 00 01 00 00 01 05 F7",        // another product's write
        "F0 00 20 63 0E 15 01 00 01 F7",                    // another header
        "F0 00 20 63 0F 15 04 00 04 F7",                    // ICSP while the application runs
    };

    // Kind 2 has four inputs, which is what makes input 4 out of range in the list above.
    PluggedInterface link (2);

    // All are sent without waiting for replies; the fence that follows shows whether any of them
    // produced one.
    for (auto* request : requests)
        link.send (hexBytes (request));

    const auto reply = link.fence();
    // A single reply means every bad request was dropped silently and only the fence was answered.
    ASSERT_EQ (link.replies.count(), 1u);
    EXPECT_EQ (reply.size(), sysex::infoReplyLength);
    EXPECT_EQ (link.device->getRoutingTable(), SimulatedInterface::defaultRoutingOf (2));
    EXPECT_FALSE (link.device->isInBootloader());
    // Dropped requests still count as received: every entry of the list plus the fence.
    EXPECT_EQ (link.device->getReceivedRequestCount(), (int) std::size (requests) + 1);
}

//==============================================================================
class SimulatedInterfaceMisbehaviour : public ::testing::Test
{
protected:
    PluggedInterface link { 2 };
    // Body 1, 1 asks for one routing entry of input 1.
    const Bytes readRouting1 = sysex::frame (0x15, SYSX_CMD_READ, SettingsBlock::Routing, { 1, 1 });
    // Writes input 0 with two low-nibble-first halves, 0x0F and 0x0F, which are stored as 0xFF.
    const Bytes writeRouting0 = sysex::frame (0x15, SYSX_CMD_WRITE, SettingsBlock::Routing, { 1, 0, 0x0F, 0x0F });
};

TEST_F (SimulatedInterfaceMisbehaviour, DroppedReplyStillActsOnTheRequest)
{
    // Drops one reply but still applies the write; the counter is then used up, so the fence is
    // answered normally.
    link.device->dropNextReplies (1);
    link.send (writeRouting0);
    link.fence();

    ASSERT_EQ (link.replies.count(), 1u);
    // Byte 6 carries the reply command: 0x41 for an information reply, 0x42 for a read reply, as
    // DelayedReplyKeepsItsOrder also checks.
    EXPECT_EQ (link.replies.messages()[0][6], 0x41) << "only the fence was answered";
    EXPECT_EQ (link.device->getRoutingTable()[0], 0xFF);
}

TEST_F (SimulatedInterfaceMisbehaviour, SilentDeviceNeitherActsNorAnswers)
{
    // While silent, requests are counted but neither applied nor answered: the two silent ones
    // plus the fence make 3.
    link.device->setSilent (true);
    link.send (writeRouting0);
    link.send (infoRequest (0x15));
    link.device->setSilent (false);
    link.fence();

    EXPECT_EQ (link.replies.count(), 1u);
    EXPECT_EQ (link.device->getRoutingTable()[0], 0x10);
    EXPECT_EQ (link.device->getReceivedRequestCount(), 3);
}

TEST_F (SimulatedInterfaceMisbehaviour, CorruptedReplyFailsItsChecksumOnlyOnce)
{
    // Corrupts exactly one reply, so the identical second read comes back intact.
    link.device->corruptNextReplies (1);
    const auto bad = link.ask (readRouting1);
    const auto good = link.ask (readRouting1);

    EXPECT_EQ (sysex::checkReply (bad.data(), bad.size(), 4).result, SYSX_ERR_CHECKSUM);
    EXPECT_EQ (sysex::checkReply (good.data(), good.size(), 4).result, SYSX_OK);
    // Everything except the checksum and F7 matches, so the corruption touches only the checksum.
    EXPECT_EQ (Bytes (bad.begin(), bad.end() - 2), Bytes (good.begin(), good.end() - 2));
}

TEST_F (SimulatedInterfaceMisbehaviour, ReplyForAnotherInputCarriesThatInputsData)
{
    // The read of input 1 is answered for input 2 with its kind-2 default 0x01, sent low nibble
    // first as 01 00.
    link.device->answerNextForOtherInput (1);
    EXPECT_EQ (hex (link.ask (readRouting1)), hex (sysex::frame (0x15, 0x42, 0, { 1, 2, 0x01, 0x00 })));
    // Only one reply was redirected; byte 9, the input index, is back to 1.
    EXPECT_EQ (link.ask (readRouting1)[9], 1);
}

TEST_F (SimulatedInterfaceMisbehaviour, DuplicatedReplyArrivesTwice)
{
    // The duplicated read reply plus the fence's reply make three messages.
    link.device->duplicateNextReplies (1);
    link.send (readRouting1);
    link.fence();

    const auto messages = link.replies.messages();
    ASSERT_EQ (messages.size(), 3u);
    EXPECT_EQ (messages[0], messages[1]);
    EXPECT_EQ (messages[0][9], 1);
}

TEST_F (SimulatedInterfaceMisbehaviour, DivertedReplyLeavesOnAnotherSource)
{
    // The Midi Through input is a source other than the protocol port, so the device can be made
    // to send on it.
    const auto through = link.ports.addUnrelatedPorts();
    Collector elsewhere;
    auto otherInput = link.ports.openInput (through.input, elsewhere);
    otherInput->start();

    // Sends one reply on the through input instead of the protocol port, which then sees only the
    // fence.
    link.device->divertNextReplies (1, through.input);
    link.send (readRouting1);
    link.fence();

    ASSERT_EQ (elsewhere.count(), 1u);
    EXPECT_EQ (elsewhere.all()[0].source, through.input);
    EXPECT_EQ (elsewhere.all()[0].bytes[9], 1);
    EXPECT_EQ (link.replies.count(), 1u);
}

TEST_F (SimulatedInterfaceMisbehaviour, DelayedReplyKeepsItsOrder)
{
    // Both replies are held for 250 ms and must still arrive in the order the requests were sent.
    link.device->setReplyDelay (250);
    const auto sent = juce::Time::getMillisecondCounterHiRes();
    link.send (readRouting1);
    link.send (infoRequest (0x15));

    ASSERT_TRUE (link.replies.waitFor (2));
    // 245 rather than 250 leaves room for timer resolution.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - sent, 245.0);
    EXPECT_EQ (link.replies.messages()[0][6], 0x42);
    EXPECT_EQ (link.replies.messages()[1][6], 0x41);
}

TEST_F (SimulatedInterfaceMisbehaviour, StrayMessagesOnTheProtocolPort)
{
    // Neither message counts as a reply; the fence adds the third message.
    link.device->sendUnrelatedSysex();
    link.device->sendOversizedSysex (300);
    link.fence();

    const auto messages = link.replies.messages();
    ASSERT_EQ (messages.size(), 3u);
    // Byte 1 is 0x00 in the device's own header, so any other value marks a foreign manufacturer.
    EXPECT_NE (messages[0][1], 0x00) << "another manufacturer";
    EXPECT_EQ (messages[1].size(), 300u);
    // The 300-byte message passes the header check used for replies, so only its length tells it
    // apart.
    EXPECT_TRUE (sysex::isAcceptedReply (messages[1].data(), messages[1].size())) << "looks like a reply until its length";
    EXPECT_EQ (link.device->getSentReplies().size(), 1u) << "stray messages are not replies";
}

//==============================================================================
class SimulatedBootloader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A short restart delay keeps the switch into the bootloader quick.
        link.device->setRestartDelay (50);
        // The restart request gets no reply, so it is sent rather than asked.
        link.send (sysex::frame (0x15, SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER));
        // The application ports are replaced, so the link has to wait for the bootloader's port
        // and reconnect before any ask.
        ASSERT_TRUE (link.waitForPort (SimulatedInterface::bootloaderPortName()));
        link.connect();
    }

    void start()
    {
        // Every programming sequence begins with START and then CONFIRM, each answered with status
        // 0.
        ASSERT_EQ (link.ask (icsp (SYSX_CMD_ICSP_START)), icspReply (SYSX_CMD_ICSP_START, 0));
        ASSERT_EQ (link.ask (icsp (SYSX_CMD_ICSP_CONFIRM)), icspReply (SYSX_CMD_ICSP_CONFIRM, 0));
    }

    /** A chunk of 64 words counting up from first. */
    static std::vector<std::uint32_t> chunk (std::uint32_t first)
    {
        std::vector<std::uint32_t> words;

        // DATA accepts 64 words; a four-word chunk is refused with icspBadWordCount further down.
        for (std::uint32_t k = 0; k < 64; ++k)
            words.push_back (first + k);

        return words;
    }

    // Kind 2 comes back as Q4PORT Pro once it leaves the bootloader.
    PluggedInterface link { 2 };
};

TEST_F (SimulatedBootloader, RestartSwapsTheApplicationPortsForTheBootloaders)
{
    // The bootloader publishes a single port pair under a shared name instead of the product's
    // name.
    EXPECT_TRUE (link.device->isInBootloader());
    EXPECT_EQ (namesOf (link.ports.getInputs()), juce::StringArray { "QxPORT Upg" });
    EXPECT_EQ (namesOf (link.ports.getOutputs()), juce::StringArray { "QxPORT Upg" });
    EXPECT_EQ (link.replies.count(), 0u) << "the restart request has no reply";

    link.device->setSerialNumber ({ 0x12A, 0x3F41, 0x7 });
    EXPECT_EQ (hex (link.ask (infoRequest (0x00))),
               "F0 00 20 63 0F 00 41 00 00 00 01 05 01 0A 12 00 00 00 01 74 07 00 00 07 00 00 00 00 67 F7");

    // Settings commands belong to the application.
    link.send (sysex::frame (0x00, SYSX_CMD_READ, 0, { 1, 0 }));
    link.fence();
    // The read was dropped: the two replies are the information reply and the fence's.
    EXPECT_EQ (link.replies.count(), 2u);
}

TEST_F (SimulatedBootloader, ProgrammingFillsFlashAndRestartsWithTheImagesVersion)
{
    start();
    auto first = chunk (0x03020100);
    first[1] = 0xCEFADEC0;      // product marker at 0x2804 naming version 2.7
    first[2] = 0x56070215;
    first[3] = 0xCEFADEC0;

    // 64 words of 4 bytes fill 0x100 bytes, so the chunk at 0x2900 follows the one at 0x2800
    // without a gap.
    const std::pair<std::uint32_t, std::vector<std::uint32_t>> chunks[] { { 0x2800, first }, { 0x2900, chunk (0xA0000000) } };

    for (auto& [address, words] : chunks)
    {
        EXPECT_EQ (link.ask (icspAddress (address)), icspReply (SYSX_CMD_ICSP_ADDRESS, 0));
        EXPECT_EQ (link.ask (icspData (words)), icspReply (SYSX_CMD_ICSP_DATA, 0));
    }

    // Words are stored little-endian: 0x03020100 reads back as 00 01 02 03, and 0xCEFADEC0 as C0
    // DE FA CE.
    EXPECT_EQ (hex (link.device->readFlash (0x2800, 8)), "00 01 02 03 C0 DE FA CE");
    // 0x29FC holds the last word of the second chunk, 0xA0000000 + 63 = 0xA000003F.
    EXPECT_EQ (hex (link.device->readFlash (0x29FC, 4)), "3F 00 00 A0");
    EXPECT_EQ (hex (link.device->readFlash (0x2A00, 2)), "FF FF") << "erased by CONFIRM, never written";

    // After answering the finish, the device restarts into the application under its product name.
    EXPECT_EQ (hex (link.ask (icsp (SYSX_CMD_ICSP_FINISH_SUCCESS))), "F0 00 20 63 0F 00 44 06 00 4A F7");
    ASSERT_TRUE (link.waitForPort ("Q4PORT Pro"));
    EXPECT_FALSE (link.device->isInBootloader());
    EXPECT_EQ (link.device->getFirmwareVersion().majorNumber, 2);
    EXPECT_EQ (link.device->getFirmwareVersion().minorNumber, 7);

    link.connect();
    const auto info = link.ask (infoRequest (0x15));
    ASSERT_EQ (info.size(), sysex::infoReplyLength);
    // The information reply carries minor before major, the same order DeviceRig::infoReply
    // builds.
    EXPECT_EQ (info[9], 7);
    EXPECT_EQ (info[10], 2);
}

TEST_F (SimulatedBootloader, ImageWithoutVersionKeepsTheOldVersion)
{
    // chunk (0) holds the values 0 to 63, so no marker word is present and the version set here
    // survives the finish.
    link.device->setFirmwareVersion ({ 1, 4 });
    start();
    link.ask (icspAddress (0x2800));
    link.ask (icspData (chunk (0)));
    link.ask (icsp (SYSX_CMD_ICSP_FINISH_SUCCESS));
    ASSERT_TRUE (link.waitForPort ("Q4PORT Pro"));

    EXPECT_EQ (link.device->getFirmwareVersion().majorNumber, 1);
    EXPECT_EQ (link.device->getFirmwareVersion().minorNumber, 4);
}

TEST_F (SimulatedBootloader, RefusesStepsOutOfOrderOrOutOfRange)
{
    // stepsBefore says how many of START and CONFIRM run before the request under test.
    struct Case { const char* what; int stepsBefore; Bytes request; std::uint8_t sub, status; };
    // 128 KiB; an address at or past this one is out of range.
    const std::uint32_t flashEnd = 128 * 1024;
    const Case cases[] {
        { "confirm before start",      0, icsp (SYSX_CMD_ICSP_CONFIRM),        SYSX_CMD_ICSP_CONFIRM,        SimulatedInterface::icspOutOfSequence },
        { "address before confirm",    1, icspAddress (0x2800),                SYSX_CMD_ICSP_ADDRESS,        SimulatedInterface::icspOutOfSequence },
        { "finish before confirm",     1, icsp (SYSX_CMD_ICSP_FINISH_SUCCESS), SYSX_CMD_ICSP_FINISH_SUCCESS, SimulatedInterface::icspOutOfSequence },
        { "data before any address",   2, icspData (chunk (0)),                SYSX_CMD_ICSP_DATA,           SimulatedInterface::icspOutOfSequence },
        { "address in the bootloader", 2, icspAddress (0x27FC),                SYSX_CMD_ICSP_ADDRESS,        SimulatedInterface::icspAddressOutOfRange },
        { "address at the flash end",  2, icspAddress (flashEnd),              SYSX_CMD_ICSP_ADDRESS,        SimulatedInterface::icspAddressOutOfRange },
        { "address not word-aligned",  2, icspAddress (0x2802),                SYSX_CMD_ICSP_ADDRESS,        SimulatedInterface::icspAddressOutOfRange },
    };

    // The first case runs on a fresh bootloader, which has seen no START yet.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // All cases share one bootloader, and each replays the steps it needs before its request.
        if (c.stepsBefore >= 1)
            link.ask (icsp (SYSX_CMD_ICSP_START));

        if (c.stepsBefore >= 2)
            link.ask (icsp (SYSX_CMD_ICSP_CONFIRM));

        EXPECT_EQ (link.ask (c.request), icspReply (c.sub, c.status));
    }

    // A chunk that would run past the flash, and one of another size, write nothing.
    link.ask (icspAddress (flashEnd - 4));
    EXPECT_EQ (link.ask (icspData (chunk (0))), icspReply (SYSX_CMD_ICSP_DATA, SimulatedInterface::icspAddressOutOfRange));
    link.ask (icspAddress (0x2800));
    EXPECT_EQ (link.ask (icspData ({ 1, 2, 3, 4 })), icspReply (SYSX_CMD_ICSP_DATA, SimulatedInterface::icspBadWordCount));
    // Reading 8 bytes from flashEnd - 4 returns only the 4 that exist, still erased.
    EXPECT_EQ (hex (link.device->readFlash (flashEnd - 4, 8)), "FF FF FF FF");
    EXPECT_EQ (hex (link.device->readFlash (0x2800, 4)), "FF FF FF FF");
}

TEST_F (SimulatedBootloader, InjectedFaultsAnswerTheChosenStep)
{
    start();
    // With this set, the first DATA below still succeeds and the second is answered with status 3.
    link.device->failIcspStep (SYSX_CMD_ICSP_DATA, 3, 1);
    link.ask (icspAddress (0x2800));
    EXPECT_EQ (link.ask (icspData (chunk (0x11111111))), icspReply (SYSX_CMD_ICSP_DATA, 0));
    EXPECT_EQ (link.ask (icspData (chunk (0x22222222))), icspReply (SYSX_CMD_ICSP_DATA, 3));
    // 0x2900 is where the second chunk would have landed after the first at 0x2800.
    EXPECT_EQ (hex (link.device->readFlash (0x2900, 4)), "FF FF FF FF") << "the failed chunk is not written";

    // Makes the finish reply report failure, so the device does not restart into the application.
    link.device->finishErrorAtIcspStep (SYSX_CMD_ICSP_FINISH_SUCCESS);
    EXPECT_EQ (hex (link.ask (icsp (SYSX_CMD_ICSP_FINISH_SUCCESS))), "F0 00 20 63 0F 00 44 07 00 4B F7");

    // Answered after the finish has run to its end; a restart would have taken the ports away.
    EXPECT_EQ (link.fence().size(), sysex::infoReplyLength) << "the bootloader still answers";
    EXPECT_TRUE (link.device->isInBootloader()) << "a failed finish does not leave the bootloader";
}

TEST_F (SimulatedBootloader, UnpluggedMidUpgradeComesBackInItsBootloader)
{
    start();
    // start leaves the upgrade half done; disconnect closes the handles before the ports are
    // unplugged.
    link.disconnect();
    link.device->unplug();
    link.device->plug (link.ports);

    EXPECT_TRUE (link.device->isInBootloader());
    EXPECT_EQ (namesOf (link.ports.getInputs()), juce::StringArray { "QxPORT Upg" });
}
