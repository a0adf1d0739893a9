/*
 * Keeps the tool's copy of each input's routing, channel filter and message filter, and for each
 * block and input what is known, what is left to read or write, and a marking number for writes. A
 * read runs as markAllToRead, then one applyRead per reply, and each call returns, through
 * clearPending, the block to ask for next. A write runs as an edit or markPending, then a request
 * carrying markOf, then applyWriteAck, which finishes the entry only for its latest marking. Every
 * indexed access first passes isEntry, so a block or input out of range reads as zero, neverRead
 * and nothing pending.
 */
#include "SettingsTables.h"

#include <algorithm>
#include <iterator>

namespace
{
    /** Bytes of a block's packed data after the input byte. */
    std::size_t dataLengthOf (int block) noexcept
    {
        // Routing unpacks one byte from two bytes, the channel mask needs three, and each message
        // slot unpacks one byte from two; applyRead stores nothing from a reply shorter than this.
        return block == SettingsBlock::Routing ? 2 : block == SettingsBlock::ChannelFilter ? 3 : 2 * sysex::messageFilterSlots;
    }

    // Shared all-zero list, so messages() can return a reference for an input out of range.
    const SettingsTables::MessageList noMessages {};
}

bool SettingsTables::isEntry (int block, int input) noexcept
{
    // Bounds for every PerEntry array and value table; each indexed access in this file is guarded
    // by it, directly or through isKnown.
    return block >= 0 && block < SettingsBlock::count && input >= 0 && input < products::maxInputs;
}

//==============================================================================
std::uint8_t SettingsTables::routing (int input) const
{
    return isEntry (SettingsBlock::Routing, input) ? routingValues[(size_t) input] : std::uint8_t (0);
}

std::uint16_t SettingsTables::channels (int input) const
{
    return isEntry (SettingsBlock::ChannelFilter, input) ? channelValues[(size_t) input] : std::uint16_t (0);
}

const SettingsTables::MessageList& SettingsTables::messages (int input) const
{
    return isEntry (SettingsBlock::MessageFilter, input) ? messageValues[(size_t) input] : noMessages;
}

SettingsTables::Knowledge SettingsTables::knowledgeOf (int block, int input) const
{
    // Out of range reads as neverRead, so isKnown is false there and edits and markPending refuse
    // it.
    return isEntry (block, input) ? knowledge[(size_t) block][(size_t) input] : Knowledge::neverRead;
}

//==============================================================================
bool SettingsTables::writePending (int block, int input) const
{
    return isEntry (block, input) && toWrite[(size_t) block][(size_t) input];
}

bool SettingsTables::readPending (int block, int input) const
{
    return isEntry (block, input) && toRead[(size_t) block][(size_t) input];
}

int SettingsTables::firstPendingBlock() const
{
    // The lowest block wins; within one block a pending write and a pending read count alike.
    for (int b = 0; b < SettingsBlock::count; ++b)
        if (firstPendingInput (false, b) >= 0 || firstPendingInput (true, b) >= 0)
            return b;

    // 255 is the "nothing pending" value that clearPending and afterClearing also use.
    return 255;
}

int SettingsTables::firstWriteBlock() const
{
    for (int b = 0; b < SettingsBlock::count; ++b)
        if (firstPendingInput (false, b) >= 0)
            return b;

    return 255;
}

int SettingsTables::firstPendingInput (bool read, int block) const
{
    if (block < 0 || block >= SettingsBlock::count)
        return -1;

    // One row per block, indexed by input, so the first true flag is the lowest pending input.
    const auto& row = (read ? toRead : toWrite)[(size_t) block];
    const auto marked = std::find (row.begin(), row.end(), true);
    return marked == row.end() ? -1 : (int) std::distance (row.begin(), marked);
}

int SettingsTables::clearPending (bool read, int block, int input)
{
    // An invalid input, such as the -1 from applyWriteAck, clears nothing but still picks the next
    // block.
    if (isEntry (block, input))
        (read ? toRead : toWrite)[(size_t) block][(size_t) input] = false;

    // The same block goes on while it has entries left, so that a transfer keeps to one block at a time.
    if (firstPendingInput (read, block) >= 0)
        return block;

    // Otherwise the lowest block with entries in the same direction; e.g. clearing the last read
    // of block 0 while block 2 still has reads returns 2.
    for (int b = 0; b < SettingsBlock::count; ++b)
        if (firstPendingInput (read, b) >= 0)
            return b;

    return 255;
}

SettingsTables::AfterClearing SettingsTables::afterClearing (bool read, int block, int input) const
{
    // Works on a copy, so the preview leaves this object untouched; nothingPending looks at reads
    // and writes both.
    auto cleared = *this;
    const auto next = cleared.clearPending (read, block, input);
    return { next, cleared.firstPendingBlock() == 255 };
}

void SettingsTables::clearTransferMarks()
{
    for (auto& row : toWrite)
        row.fill (false);

    for (auto& row : toRead)
        row.fill (false);
}

void SettingsTables::markAllToRead (int inputCount)
{
    // Every block is marked; the count is capped at maxInputs, and a count of zero or less marks
    // nothing.
    for (auto& row : toRead)
        for (int i = 0; i < std::min (inputCount, products::maxInputs); ++i)
            row[(size_t) i] = true;
}

bool SettingsTables::markPending (int block, int input)
{
    // An entry never read is refused, so a product default never reaches the device.
    if (! isKnown (block, input))
        return false;

    toWrite[(size_t) block][(size_t) input] = true;
    // Pre-increment of the shared counter gives this marking a new number, so an acknowledgement
    // carrying the entry's earlier number fails isLatestMark.
    marks[(size_t) block][(size_t) input] = ++markCount;
    knowledge[(size_t) block][(size_t) input] = Knowledge::edited;
    return true;
}

void SettingsTables::markAllInputs (int block, int inputCount)
{
    // Inputs not yet known are skipped, because markPending refuses them.
    for (int i = 0; i < inputCount; ++i)
        markPending (block, i);
}

void SettingsTables::setByUser (int block, int inputCount)
{
    // No isKnown check: this is how a Reset lets neverRead entries be edited. Nothing is marked
    // for writing.
    for (int i = 0; i < inputCount; ++i)
        if (isEntry (block, i))
            knowledge[(size_t) block][(size_t) i] = Knowledge::edited;
}

std::uint32_t SettingsTables::markOf (int block, int input) const
{
    return isEntry (block, input) ? marks[(size_t) block][(size_t) input] : 0;
}

bool SettingsTables::isLatestMark (int block, int input, std::uint32_t mark) const
{
    return isEntry (block, input) && marks[(size_t) block][(size_t) input] == mark;
}

//==============================================================================
bool SettingsTables::editRouting (int input, std::uint8_t outputs)
{
    if (! isKnown (SettingsBlock::Routing, input))
        return false;

    routingValues[(size_t) input] = outputs;
    // Newer than anything the device may still report; written with the whole table.
    knowledge[SettingsBlock::Routing][(size_t) input] = Knowledge::edited;
    return true;
}

bool SettingsTables::editChannelFilter (int input, std::uint16_t channelMask)
{
    if (! isKnown (SettingsBlock::ChannelFilter, input))
        return false;

    // isKnown already passed above, so markPending succeeds here and returns true.
    channelValues[(size_t) input] = channelMask;
    return markPending (SettingsBlock::ChannelFilter, input);
}

bool SettingsTables::editMessageFilter (int input, const MessageList& statuses)
{
    if (! isKnown (SettingsBlock::MessageFilter, input))
        return false;

    messageValues[(size_t) input] = statuses;
    return markPending (SettingsBlock::MessageFilter, input);
}

void SettingsTables::resetRouting (int kind, bool byUser)
{
    // Replaces the whole table, but when byUser is set only the product's ports become the user's.
    routingValues = products::defaultRouting (kind);

    if (byUser)
        setByUser (SettingsBlock::Routing, products::portCountOf (kind));
}

void SettingsTables::resetFilters (int kind, bool byUser)
{
    // Filters are cleared for all inputs, not only the product's.
    channelValues.fill (0);

    for (auto& list : messageValues)
        list.fill (0);

    if (byUser)
    {
        setByUser (SettingsBlock::ChannelFilter, products::portCountOf (kind));
        setByUser (SettingsBlock::MessageFilter, products::portCountOf (kind));
    }
}

//==============================================================================
int SettingsTables::applyRead (int block, int input, const std::uint8_t* data, std::size_t size)
{
    // The user's edit that is not written yet is newer than anything the device can report.
    const auto store = isEntry (block, input) && data != nullptr && size >= dataLengthOf (block)
                    && knowledge[(size_t) block][(size_t) input] != Knowledge::edited;

    // Example: a ChannelFilter reply of 2 bytes is under the 3 needed, so store is false; nothing
    // changes, but the read mark is still cleared below.
    if (store)
    {
        const auto i = (size_t) input;

        // Routing and channel blocks take one value each; any other valid block is the message
        // filter, with slot j unpacked from bytes 2j and 2j + 1.
        if (block == SettingsBlock::Routing)
            routingValues[i] = sysex::unpackByte (data[0], data[1]);
        else if (block == SettingsBlock::ChannelFilter)
            channelValues[i] = sysex::unpackWord16 (data);
        else
            for (size_t j = 0; j < sysex::messageFilterSlots; ++j)
                messageValues[i][j] = sysex::unpackByte (data[2 * j], data[2 * j + 1]);

        knowledge[(size_t) block][i] = Knowledge::read;
    }

    // Cleared whether or not anything was stored, so a short or stale reply still ends that
    // entry's read.
    return clearPending (true, block, input);
}

int SettingsTables::applyWriteAck (int block, int input, bool answered, std::uint32_t mark)
{
    // An acknowledgement is done with its entry only if it answers the write of the entry's latest marking.
    const auto done = answered && isLatestMark (block, input, mark);

    // Example: an edit marks 5 and its write goes out, then a second edit marks 6. When the ack
    // carrying 5 arrives, done is false and input -1 clears nothing, so the entry stays pending to
    // write the newer value.
    if (done)
        knowledge[(size_t) block][(size_t) input] = Knowledge::written;

    return clearPending (false, block, done ? input : -1);
}

//==============================================================================
void SettingsTables::resetSettingsModels (int kind)
{
    // Defaults are no knowledge of the device.
    for (auto& row : knowledge)
        row.fill (Knowledge::neverRead);

    // Passing false leaves every entry at neverRead; transfer flags and markings are untouched.
    resetRouting (kind, false);
    resetFilters (kind, false);
}

void SettingsTables::forgetApplicationSettings (int kind)
{
    // Flags are cleared first, then values and knowledge, leaving nothing pending and nothing
    // known.
    clearTransferMarks();
    resetSettingsModels (kind);
}
