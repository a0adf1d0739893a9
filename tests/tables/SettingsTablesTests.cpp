/*
 * Tests of SettingsTables, which holds a product's per-input routing, channel-filter and
 * message-filter values. It also tracks what is known of each entry (never read, read, edited,
 * written) and which entries wait for a read or a write. The helpers build tables as a full device
 * read leaves them and describe one edit per block, so each test runs the same checks over all
 * three blocks. The tests drive the transfer cycle: mark entries, take the first pending block and
 * input, clear it, and apply read replies and write acknowledgements. The block queries return 255
 * when nothing is pending.
 */
#include "device/SettingsTables.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using Knowledge = SettingsTables::Knowledge;

namespace
{
    // Product kind used throughout. The tests need it to have at least four inputs, since input 3
    // must be read in readQ4.
    constexpr int q4port = 2;

    /** One entry of each block as a read reply packs it. */
    sysex::Bytes readData (int block)
    {
        // Two slots are filled and the rest are zero. The reply test expects messages() to give
        // back just these two entries.
        const std::uint8_t slots[sysex::messageFilterSlots] = { 0xF8, 0xFE };
        // Each payload carries a distinctive value (routing 0x21, channels 0x8001), so the reply
        // test can check that it was stored.
        return block == SettingsBlock::Routing       ? sysex::routingPayload (0x21)
             : block == SettingsBlock::ChannelFilter ? sysex::channelFilterPayload (0x8001)
                                                     : sysex::messageFilterPayload (slots);
    }

    void applyRead (SettingsTables& tables, int block, int input)
    {
        // The whole payload is passed here. The reply test calls applyRead directly with one byte
        // fewer to test a reply cut short.
        const auto data = readData (block);
        tables.applyRead (block, input, data.data(), data.size());
    }

    /** A Q4PORT Pro's tables with every block of every input read from the device. */
    SettingsTables readQ4()
    {
        SettingsTables tables;
        // resetSettingsModels sets defaults with no entry known. The loops below then leave every
        // entry of the product as Knowledge::read.
        tables.resetSettingsModels (q4port);

        for (int block = 0; block < SettingsBlock::count; ++block)
            for (int input = 0; input < products::portCountOf (q4port); ++input)
                applyRead (tables, block, input);

        return tables;
    }

    /** An edit of one block of one input, as the pages and the command line make it. */
    struct Edit
    {
        const char* what;
        int block;
        // Returns whether the edit was accepted. A refused edit must leave the tables unchanged.
        std::function<bool (SettingsTables&, int input)> apply;
        bool marksWrite;    // the routing is written with the whole table, by the link
    };

    const std::vector<Edit>& edits()
    {
        // Built once as a function-local static; each test iterates over these three edits, one
        // per block.
        static const std::vector<Edit> all {
            { "routing", SettingsBlock::Routing, [] (SettingsTables& t, int i) { return t.editRouting (i, 0x0F); }, false },
            { "channels", SettingsBlock::ChannelFilter, [] (SettingsTables& t, int i) { return t.editChannelFilter (i, 0x0003); }, true },
            { "messages", SettingsBlock::MessageFilter,
              [] (SettingsTables& t, int i) { return t.editMessageFilter (i, SettingsTables::MessageList { 0xF8 }); }, true },
        };
        return all;
    }

    bool hasValueOfEdit (const SettingsTables& tables, int block, int input)
    {
        // Checks the value each lambda in edits() sets; for messages, only the first list entry is
        // checked.
        return block == SettingsBlock::Routing       ? tables.routing (input) == 0x0F
             : block == SettingsBlock::ChannelFilter ? tables.channels (input) == 0x0003
                                                     : tables.messages (input)[0] == 0xF8;
    }
}

//==============================================================================
TEST (SettingsTablesEdits, RefusedForAnEntryNeverReadOrOutOfRange)
{
    auto tables = readQ4();
    tables.resetSettingsModels (q4port);    // defaults again: nothing known
    // Only input 1 is read in each block. Inputs 0 and 2 stay never-read, while -1 and maxInputs
    // are out of range, so all four must be refused.
    applyRead (tables, SettingsBlock::Routing, 1);
    applyRead (tables, SettingsBlock::ChannelFilter, 1);
    applyRead (tables, SettingsBlock::MessageFilter, 1);
    // A copy taken to show afterwards that the refused edits changed no table.
    const auto before = tables;

    for (const auto& edit : edits())
    {
        for (int input : { 0, 2, -1, products::maxInputs })
        {
            EXPECT_FALSE (edit.apply (tables, input)) << edit.what << ", input " << input;
            // markPending is refused on the same inputs, so nothing can be queued for an entry
            // that was never read or does not exist.
            EXPECT_FALSE (tables.markPending (edit.block, input)) << edit.what << ", input " << input;
        }
    }

    EXPECT_EQ (tables.routingTable(), before.routingTable());
    EXPECT_EQ (tables.channelFilter(), before.channelFilter());
    EXPECT_EQ (tables.messageFilter(), before.messageFilter());
    EXPECT_EQ (tables.firstPendingBlock(), 255);
    EXPECT_EQ (tables.knowledgeOf (SettingsBlock::Routing, 0), Knowledge::neverRead);
}

TEST (SettingsTablesEdits, AnEditChangesTheValueAndKnowledgeAndMarksItsWrite)
{
    for (const auto& edit : edits())
    {
        auto tables = readQ4();
        ASSERT_EQ (tables.knowledgeOf (edit.block, 3), Knowledge::read) << edit.what;

        EXPECT_TRUE (edit.apply (tables, 3)) << edit.what;
        EXPECT_TRUE (hasValueOfEdit (tables, edit.block, 3)) << edit.what;
        EXPECT_EQ (tables.knowledgeOf (edit.block, 3), Knowledge::edited) << edit.what;
        // Routing edits are expected to queue no write here, so firstWriteBlock stays 255 for
        // them.
        EXPECT_EQ (tables.firstWriteBlock(), edit.marksWrite ? edit.block : 255) << edit.what;

        // Every input up to maxInputs is checked, not just the product's, so a stray mark on any
        // other input fails the test.
        for (int input = 0; input < products::maxInputs; ++input)
            EXPECT_EQ (tables.writePending (edit.block, input), edit.marksWrite && input == 3) << edit.what << ", input " << input;
    }
}

TEST (SettingsTablesEdits, AReadReplyDoesNotOverwriteAnEditNotYetWritten)
{
    for (const auto& edit : edits())
    {
        auto tables = readQ4();
        ASSERT_TRUE (edit.apply (tables, 0));
        // This queues input 0 for reading again while its edit is still unwritten.
        tables.markAllToRead (products::portCountOf (q4port));
        // For routing and channels the read value differs from the edited one, so hasValueOfEdit
        // shows the edit was kept. Knowledge staying edited covers the message block.
        applyRead (tables, edit.block, 0);

        EXPECT_TRUE (hasValueOfEdit (tables, edit.block, 0)) << edit.what;
        EXPECT_EQ (tables.knowledgeOf (edit.block, 0), Knowledge::edited) << edit.what;
        EXPECT_FALSE (tables.readPending (edit.block, 0)) << edit.what << ": the read is done all the same";
    }
}

TEST (SettingsTablesReplies, AReadReplyStoresTheValuesItCarries)
{
    SettingsTables tables;
    tables.resetSettingsModels (q4port);
    // Every input of the product is queued for reading, so after input 2 is answered, input 3
    // still waits.
    tables.markAllToRead (products::portCountOf (q4port));

    for (int block = 0; block < SettingsBlock::count; ++block)
        applyRead (tables, block, 2);

    EXPECT_EQ (tables.routing (2), 0x21);
    EXPECT_EQ (tables.channels (2), 0x8001);
    EXPECT_EQ (tables.messages (2), (SettingsTables::MessageList { 0xF8, 0xFE }));

    for (int block = 0; block < SettingsBlock::count; ++block)
    {
        EXPECT_EQ (tables.knowledgeOf (block, 2), Knowledge::read) << "block " << block;
        EXPECT_FALSE (tables.readPending (block, 2)) << "block " << block;
        EXPECT_TRUE (tables.readPending (block, 3)) << "block " << block;
    }

    // Data cut short stores nothing and leaves the entry unknown, and the transfer does not ask for it again.
    const auto data = readData (SettingsBlock::MessageFilter);
    tables.applyRead (SettingsBlock::MessageFilter, 3, data.data(), data.size() - 1);
    EXPECT_EQ (tables.messages (3), SettingsTables::MessageList {});
    EXPECT_FALSE (tables.isKnown (SettingsBlock::MessageFilter, 3));
    EXPECT_FALSE (tables.readPending (SettingsBlock::MessageFilter, 3));
}

TEST (SettingsTablesReplies, AnAcknowledgementOfAnOlderWriteLeavesTheNewerEditToWrite)
{
    auto tables = readQ4();
    constexpr auto block = SettingsBlock::ChannelFilter;

    ASSERT_TRUE (tables.editChannelFilter (1, 0x0001));
    const auto first = tables.markOf (block, 1);     // the mark the first write carries
    ASSERT_TRUE (tables.editChannelFilter (1, 0x0002));
    // Each edit gives the entry a new mark, which lets an acknowledgement be matched to the write
    // it answers.
    const auto latest = tables.markOf (block, 1);
    ASSERT_NE (first, latest);

    // answered tells applyWriteAck whether the reply answered a write in flight. done is whether
    // the entry should then have nothing left to write.
    struct Case { const char* what; bool answered; std::uint32_t mark; bool done; };
    const Case cases[] = {
        { "the older write's acknowledgement", true, first, false },
        { "an acknowledgement that answered no write in flight", false, latest, false },
        { "the latest write's acknowledgement", true, latest, true },
    };

    // The cases run in order on the same tables. Only the third, answered and carrying the latest
    // mark, completes the write. The first two leave it pending and return the channel-filter
    // block as the next to write.
    for (const auto& k : cases)
    {
        const auto next = tables.applyWriteAck (block, 1, k.answered, k.mark);

        EXPECT_EQ (tables.writePending (block, 1), ! k.done) << k.what;
        EXPECT_EQ (tables.knowledgeOf (block, 1), k.done ? Knowledge::written : Knowledge::edited) << k.what;
        // applyWriteAck returns the next block to write, or 255 once none is left.
        EXPECT_EQ (next, k.done ? 255 : block) << k.what;
        // No acknowledgement touches the value: 0x0002 from the second edit stays.
        EXPECT_EQ (tables.channels (1), 0x0002) << k.what;
    }

    // Written values are the user's still: they are edited and written again.
    EXPECT_TRUE (tables.editChannelFilter (1, 0x0004));
    EXPECT_TRUE (tables.writePending (block, 1));
}

//==============================================================================
TEST (SettingsTablesTransfers, ReadingEverythingMarksEveryBlockOfEveryInputOfTheProductOnly)
{
    // The same checks run for product kinds 1 through 4, each with its own input count from
    // portCountOf.
    for (int kind = 1; kind <= 4; ++kind)
    {
        SettingsTables tables;
        tables.resetSettingsModels (kind);
        tables.markAllToRead (products::portCountOf (kind));

        for (int block = 0; block < SettingsBlock::count; ++block)
        {
            for (int input = 0; input < products::maxInputs; ++input)
            {
                EXPECT_EQ (tables.readPending (block, input), input < products::portCountOf (kind))
                    << "kind " << kind << ", block " << block << ", input " << input;
                EXPECT_FALSE (tables.writePending (block, input));
            }
        }

        EXPECT_EQ (tables.firstPendingBlock(), SettingsBlock::Routing) << "kind " << kind;
        EXPECT_EQ (tables.firstWriteBlock(), 255) << "kind " << kind;

        // Done entry by entry, the transfer keeps to one block until it is through, then takes the next.
        int entries = 0;

        // block advances by clearPending's return, not by the loop header. entries counts the
        // entries cleared.
        for (auto block = tables.firstPendingBlock(); block != 255; ++entries)
        {
            const auto input = tables.firstPendingInput (true, block);
            ASSERT_GE (input, 0);
            const auto next = tables.clearPending (true, block, input);
            // The expected next block is the same one while inputs remain, else the next block,
            // else 255. For example, for a product with 4 inputs, clearing input 3 of block 0
            // expects block 1.
            EXPECT_EQ (next, input + 1 < products::portCountOf (kind) ? block : block + 1 < SettingsBlock::count ? block + 1 : 255);
            block = next;
        }

        // Every block of every input of the product must be taken exactly once, no more.
        EXPECT_EQ (entries, SettingsBlock::count * products::portCountOf (kind)) << "kind " << kind;
        EXPECT_EQ (tables.firstPendingBlock(), 255) << "kind " << kind;
    }
}

TEST (SettingsTablesTransfers, ForgettingTheApplicationsSettingsLeavesNothingPendingOrKnown)
{
    auto tables = readQ4();
    ASSERT_TRUE (tables.editChannelFilter (0, 0x0100));
    ASSERT_TRUE (tables.editRouting (1, 0x7F));
    // This queues message-filter writes, so both reads and writes are pending before the forget.
    tables.markAllInputs (SettingsBlock::MessageFilter, products::portCountOf (q4port));
    tables.markAllToRead (products::portCountOf (q4port));
    ASSERT_NE (tables.firstPendingBlock(), 255);

    tables.forgetApplicationSettings (q4port);

    EXPECT_EQ (tables.firstPendingBlock(), 255);
    EXPECT_EQ (tables.firstWriteBlock(), 255);
    // Routing goes back to the product's default table and channel filters to zero, edited entries
    // included.
    EXPECT_EQ (tables.routingTable(), products::defaultRouting (q4port));
    EXPECT_EQ (tables.channels (0), 0);

    for (int block = 0; block < SettingsBlock::count; ++block)
        for (int input = 0; input < products::maxInputs; ++input)
            EXPECT_EQ (tables.knowledgeOf (block, input), Knowledge::neverRead) << "block " << block << ", input " << input;
}

//==============================================================================
TEST (SettingsTablesResets, ByTheUserEveryInputOfTheProductIsTheUsersAndMayBeWritten)
{
    for (int kind = 1; kind <= 4; ++kind)
    {
        SettingsTables tables;
        tables.resetSettingsModels (kind);
        const auto inputs = products::portCountOf (kind);

        // true makes the reset the user's: each of the product's inputs becomes edited, unlike the
        // false case tested below.
        tables.resetRouting (kind, true);
        tables.resetFilters (kind, true);

        EXPECT_EQ (tables.routingTable(), products::defaultRouting (kind)) << "kind " << kind;
        EXPECT_EQ (tables.channelFilter(), SettingsTables::ChannelTable {}) << "kind " << kind;
        EXPECT_EQ (tables.messageFilter(), SettingsTables::MessageTable {}) << "kind " << kind;
        EXPECT_EQ (tables.firstPendingBlock(), 255) << "kind " << kind << ": a reset alone sends nothing";

        for (int block = 0; block < SettingsBlock::count; ++block)
        {
            for (int input = 0; input < products::maxInputs; ++input)
                EXPECT_EQ (tables.knowledgeOf (block, input), input < inputs ? Knowledge::edited : Knowledge::neverRead)
                    << "kind " << kind << ", block " << block << ", input " << input;

            // A write has to be queued separately, since the reset alone queued nothing.
            tables.markAllInputs (block, inputs);

            for (int input = 0; input < products::maxInputs; ++input)
                EXPECT_EQ (tables.writePending (block, input), input < inputs) << "kind " << kind << ", input " << input;
        }
    }
}

TEST (SettingsTablesResets, NotByTheUserOnlyTheValuesGoBack)
{
    auto tables = readQ4();
    ASSERT_TRUE (tables.editChannelFilter (2, 0xFFFF));

    // With false, the values go back but the knowledge is kept. Read entries stay read, and the
    // edited entry of input 2 stays edited with its write still queued.
    tables.resetRouting (q4port, false);
    tables.resetFilters (q4port, false);

    EXPECT_EQ (tables.routingTable(), products::defaultRouting (q4port));
    EXPECT_EQ (tables.channels (2), 0);
    EXPECT_EQ (tables.knowledgeOf (SettingsBlock::Routing, 0), Knowledge::read);
    EXPECT_EQ (tables.knowledgeOf (SettingsBlock::ChannelFilter, 2), Knowledge::edited);
    EXPECT_TRUE (tables.writePending (SettingsBlock::ChannelFilter, 2)) << "an edit waiting for its write still waits";
}
