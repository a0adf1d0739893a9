#pragma once

#include "Products.h"
#include "SysexCodec.h"

#include <array>
#include <cstddef>
#include <cstdint>

/**
    The settings of an interface's inputs as the tool holds them: the routing table and the two filter tables, what is
    known of each block of each input, and what is left to read from the device or to write to it.

    Plain state: no messaging, no listeners and no lock of its own; MidiController guards the one it holds with its
    lock (MidiController::linkLock). Calls that work on the product's inputs take the
    product kind or its input count, since the product belongs to the link. Blocks are SettingsBlock values and inputs
    0..products::maxInputs - 1; anything outside those is refused or reads as nothing known and nothing pending.
*/
class SettingsTables
{
public:
    /** What is known of one block of one input. */
    enum class Knowledge
    {
        neverRead,  // the product's default stands in: it must not overwrite what the device holds
        read,       // as the device reported it
        edited,     // the user's value, newer than anything the device may still report
        written     // the user's value, acknowledged by the device
    };

    using RoutingTable = std::array<std::uint8_t, products::maxInputs>;
    using ChannelTable = std::array<std::uint16_t, products::maxInputs>;
    using MessageList = std::array<std::uint8_t, sysex::messageFilterSlots>;
    using MessageTable = std::array<MessageList, products::maxInputs>;

    //==============================================================================
    // The values.

    const RoutingTable& routingTable() const        { return routingValues; }
    const ChannelTable& channelFilter() const       { return channelValues; }
    const MessageTable& messageFilter() const       { return messageValues; }

    /** The outputs an input is routed to, one bit each; 0 for an input out of range. */
    std::uint8_t routing (int input) const;
    /** The channels an input filters out, bit n for channel n + 1; 0 for an input out of range. */
    std::uint16_t channels (int input) const;
    /** The statuses an input filters out, 0 in an unused slot; all 0 for an input out of range. */
    const MessageList& messages (int input) const;

    //==============================================================================
    // What is known.

    Knowledge knowledgeOf (int block, int input) const;
    /** Whether the block of that input holds the device's values or the user's: only then may it be edited or written. */
    bool isKnown (int block, int input) const        { return knowledgeOf (block, input) != Knowledge::neverRead; }

    //==============================================================================
    // What is left to transfer.

    bool writePending (int block, int input) const;
    bool readPending (int block, int input) const;

    /** The first block with anything left to read or write, or 255. */
    int firstPendingBlock() const;
    /** The first block with anything left to write, or 255. */
    int firstWriteBlock() const;
    /** The lowest input whose block is left to read (or to write), or -1: the one the next request of the block is for. */
    int firstPendingInput (bool read, int block) const;

    /** Clears one read or write entry (input -1 for none); returns the block that transfer goes on with, or 255 when it has nothing left. */
    int clearPending (bool read, int block, int input);

    /** What clearing that entry would leave: the block its transfer would go on with (or 255), and whether nothing at all. */
    struct AfterClearing
    {
        int nextBlock = 255;
        bool nothingPending = true;
    };

    AfterClearing afterClearing (bool read, int block, int input) const;

    /** Nothing left to read or write; what is known stays. */
    void clearTransferMarks();

    /** Marks every block of the first inputCount inputs to be read. */
    void markAllToRead (int inputCount);

    /**
        Marks one block of one input to be written, if it is known, with a new marking; returns whether it was marked.
        The entry is the user's from now on.
    */
    bool markPending (int block, int input);

    /** Marks the block of each of the first inputCount inputs to be written, those that are known. */
    void markAllInputs (int block, int inputCount);

    /** The user has set the block of the first inputCount inputs (a Reset): from now on those are values the device may be given. */
    void setByUser (int block, int inputCount);

    /**
        The marking of an entry, new with every markPending: a write carries the marking its entry had when it was built,
        so that the acknowledgement of an older write is told from that of the latest.
    */
    std::uint32_t markOf (int block, int input) const;

    /** Whether a write that carried that marking is the latest one of its entry. */
    bool isLatestMark (int block, int input, std::uint32_t mark) const;

    //==============================================================================
    // The user's changes. Refused (false) for an entry never read: defaults must not overwrite what the device holds.

    /** Sets the routing of an input: the entry is edited, and written with the whole table (nothing is marked here). */
    bool editRouting (int input, std::uint8_t outputs);
    /** Sets the filtered channels of an input and marks them to be written. */
    bool editChannelFilter (int input, std::uint16_t channelMask);
    /** Sets the filtered statuses of an input and marks them to be written. */
    bool editMessageFilter (int input, const MessageList& statuses);

    /** The product's default routing; with byUser, every input of the product is the user's from now on. Nothing is marked. */
    void resetRouting (int kind, bool byUser);
    /** No filters on any input; with byUser, both filter blocks of every input of the product are the user's. Nothing is marked. */
    void resetFilters (int kind, bool byUser);

    //==============================================================================
    // What the device tells.

    /**
        A read reply's data for one entry, packed as on the wire (data: after the input byte, size bytes of it): stored
        unless the user's edit not yet written is newer. The entry's read is done. Returns the block the read goes on
        with, or 255. Data too short for its block changes no value and nothing of what is known; the read is over all
        the same, so that a transfer never asks for the entry again and again.
    */
    int applyRead (int block, int input, const std::uint8_t* data, std::size_t size);

    /**
        A write's acknowledgement for one entry: when it answered the write in flight (answered) that carried the entry's
        latest marking (mark), the entry is written and done; otherwise a newer edit still waits for its write. Returns
        the block the writes go on with, or 255.
    */
    int applyWriteAck (int block, int input, bool answered, std::uint32_t mark);

    //==============================================================================
    /** Nothing known of the device: the product's default routing, no filters. What is left to transfer stays. */
    void resetSettingsModels (int kind);

    /** Entering the bootloader: nothing left to transfer and nothing known, the product's defaults. */
    void forgetApplicationSettings (int kind);

private:
    static bool isEntry (int block, int input) noexcept;

    template <typename Value>
    using PerEntry = std::array<std::array<Value, products::maxInputs>, SettingsBlock::count>;

    RoutingTable routingValues {};
    ChannelTable channelValues {};
    MessageTable messageValues {};
    PerEntry<Knowledge> knowledge {};
    PerEntry<bool> toWrite {};
    PerEntry<bool> toRead {};
    PerEntry<std::uint32_t> marks {};   // changes with every marking of an entry
    std::uint32_t markCount = 0;
};
