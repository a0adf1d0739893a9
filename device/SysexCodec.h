#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Commands and sub-commands of the interface's SysEx protocol.
enum : std::uint8_t
{
    SYSX_CMD_SYSTEM = 0,
    SYSX_CMD_SYSTEM_BOOTLOADER = 1,
    SYSX_CMD_INFO = 1,
    SYSX_CMD_READ = 2,
    SYSX_CMD_WRITE = 3,
    SYSX_CMD_ICSP = 4,

    SYSX_CMD_ICSP_START = 0,
    SYSX_CMD_ICSP_CONFIRM = 1,
    SYSX_CMD_ICSP_ADDRESS = 3,
    SYSX_CMD_ICSP_DATA = 4,
    SYSX_CMD_ICSP_FINISH_SUCCESS = 6,
    SYSX_CMD_ICSP_FINISH_ERROR = 7,

    SYSX_REPLY_FLAG = 0x40
};

// Result codes of the device link; an ICSP status byte is passed on as it is.
enum : int
{
    SYSX_OK = 0,
    SYSX_ERR_NOTHING_PENDING = 115,
    SYSX_ERR_TIMEOUT = 118,
    SYSX_ERR_ICSP_FINISH = 121,
    SYSX_ERR_BUILD = 122,
    SYSX_ERR_RANGE = 124,
    SYSX_ERR_NO_EOX = 125,
    SYSX_ERR_CHECKSUM = 126,
    SYSX_ERR_UNKNOWN = 127
};

/** The settings blocks: sub-command of the read and write commands, and row of the pending table. */
namespace SettingsBlock
{
    enum : int
    {
        Routing = 0,
        ChannelFilter = 1,
        MessageFilter = 2
    };

    constexpr int count = 3;
}

/** Frame, checksum, packings and reply checks of the protocol, as plain functions on bytes. */
namespace sysex
{
    using Bytes = std::vector<std::uint8_t>;

    constexpr std::size_t headerLength = 5;              // F0 00 20 63 0F
    constexpr std::size_t messageFilterSlots = 18;
    constexpr std::size_t dataWordsPerChunk = 64;
    constexpr std::size_t maxReceiveLength = 256;        // longest SysEx the receive path copies

    /** Sum of the bytes masked to seven bits. */
    std::uint8_t checksum (const std::uint8_t* bytes, std::size_t count) noexcept;

    std::array<std::uint8_t, 2> packByte (std::uint8_t value) noexcept;
    std::uint8_t unpackByte (std::uint8_t low, std::uint8_t high) noexcept;

    std::array<std::uint8_t, 3> packWord16 (std::uint16_t value) noexcept;
    std::uint16_t unpackWord16 (const std::uint8_t* bytes) noexcept;

    std::array<std::uint8_t, 5> packWord32 (std::uint32_t value) noexcept;
    std::uint32_t unpackWord32 (const std::uint8_t* bytes) noexcept;

    /** A complete message: F0, header, product, command, sub-command, payload, checksum, F7. */
    Bytes frame (std::uint8_t product, std::uint8_t command, std::uint8_t subCommand, const Bytes& payload = {});

    /** Count byte of a settings block: 1 for Routing and ChannelFilter, 18 for MessageFilter. */
    std::uint8_t countForBlock (int block) noexcept;

    /** Payload of a settings message: count byte, input index, then the block's data (none for a read). */
    Bytes settingsPayload (int block, std::uint8_t input, const Bytes& data = {});

    /** Settings payloads after the count and input bytes. */
    Bytes routingPayload (std::uint8_t routing);
    Bytes channelFilterPayload (std::uint16_t mask);
    Bytes messageFilterPayload (const std::uint8_t* slots);

    /**
        Payload of a bootloader request: none for START, CONFIRM and the finishes, the first word for ADDRESS,
        a count byte and the words for DATA. Returns SYSX_OK; SYSX_ERR_UNKNOWN for another sub-command and for
        an ADDRESS or DATA without words; SYSX_ERR_BUILD for more words than a count byte can name.
    */
    int icspPayload (std::uint8_t subCommand, const std::uint32_t* words, std::size_t wordCount, Bytes& payload);

    /** Fixed length of a read reply or write request of a block. */
    std::size_t settingsMessageLength (int block) noexcept;

    /** The receive path's acceptance test: F0, the header, a product byte other than FF and the reply flag. */
    bool isAcceptedReply (const std::uint8_t* message, std::size_t length) noexcept;

    /** What the checks found in a reply. */
    struct ReplyCheck
    {
        int result = SYSX_OK;
        int command = 0;        // low four bits of byte 6
        int subCommand = 0;     // byte 7
        int input = -1;         // settings replies: byte 9
        bool fromDevice = false;    // the result is a bootloader status passed on, not a result code of the tool
    };

    /**
        Runs the checks of a reply in the protocol's order; the first failing check gives the result.
        Positions at or past length count as absent and fail the check that reads them.
        An ICSP reply gives its non-zero status or a sub-command of 8 or more as it is (marked fromDevice),
        SYSX_ERR_ICSP_FINISH for FINISH_ERROR and SYSX_ERR_UNKNOWN for sub-commands 2 and 5.
    */
    ReplyCheck checkReply (const std::uint8_t* message, std::size_t length, int portCount) noexcept;

    /** Lengths of the reply kinds. */
    constexpr std::size_t infoReplyLength = 30;
    constexpr std::size_t writeAckLength = 12;
    constexpr std::size_t icspReplyLength = 11;
}
