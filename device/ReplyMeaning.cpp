/*
 * Decides what a reply means without changing anything. meaningOf runs sysex::checkReply, finds
 * the in-flight request the reply answers, then sets a use and its flags by command. kindInInfo
 * and identityInInfo read a device information reply at fixed offsets.
 */
#include "ReplyMeaning.h"

#include <algorithm>

namespace replies
{
    int kindInInfo (const std::uint8_t* reply)
    {
        // The application gives its product code, the bootloader the kind itself.
        const auto code = sysex::unpackByte (reply[11], reply[12]);
        // Product codes 0x14 to 0x17 become kinds 1 to 4, so 0x16 gives 3; any other byte is
        // returned as the kind itself.
        return code >= 0x14 && code <= 0x17 ? code - 0x13 : (int) code;
    }

    DeviceIdentity identityInInfo (const std::uint8_t* reply)
    {
        DeviceIdentity identity;
        identity.productKind = kindInInfo (reply);
        identity.bootloader = reply[5] == 0x00;
        identity.firmwareMajor = reply[10] & 0x0F;
        identity.firmwareMinor = reply[9] & 0x0F;

        // Word w is built from five bytes starting at 13 + 5w, so words start at 13, 18, 23 and so
        // on.
        for (size_t w = 0; w < identity.serialNumber.size(); ++w)
            identity.serialNumber[w] = sysex::unpackWord32 (reply + 13 + 5 * w);

        return identity;
    }

    ReplyMeaning meaningOf (const std::uint8_t* reply, std::size_t size, const ReplyContext& context)
    {
        ReplyMeaning meaning;
        // The port count of the link's kind is given to the check; it is 0 when the kind is no
        // product.
        meaning.check = sysex::checkReply (reply, size, products::portCountOf (context.productKind));
        const auto& check = meaning.check;

        if (check.result != SYSX_OK)
        {
            // A refused reply that still isFine tells the link nothing, so its use is none; any
            // other refused reply is a failure. Neither sets answers, so no request stops waiting.
            meaning.use = meaning.isFine() ? ReplyMeaning::Use::none : ReplyMeaning::Use::failure;
            return meaning;
        }

        // Only the request it answers stops waiting: for settings, the one of its block and input.
        const auto isSettings = check.command == SYSX_CMD_READ || check.command == SYSX_CMD_WRITE;
        const auto answered = std::find_if (context.inFlight.begin(), context.inFlight.end(), [&check, isSettings] (const RequestInFlight& r)
        {
            // Non-settings requests carry input -1, so they match on their command and subcommand
            // alone.
            return r.command == check.command && r.subCommand == check.subCommand && r.input == (isSettings ? check.input : -1);
        });

        if (answered != context.inFlight.end())
            meaning.answers = *answered;

        // With nothing in flight, an unasked reply still counts as going on with its transfer.
        meaning.continuesTransfer = meaning.answers.has_value() || context.inFlight.empty();

        switch (check.command)
        {
            case SYSX_CMD_INFO:
                // A copy of an answer already taken would start everything again.
                if (meaning.answers.has_value() || (context.inFlight.empty() && context.mode == LinkMode::none))
                    meaning.use = ReplyMeaning::Use::identity;

                // A read begins only from a reply naming the link's kind, outside an upgrade, with
                // reply[5] not 0x00, which identityInInfo takes as the application rather than the
                // bootloader.
                meaning.beginsRead = meaning.use == ReplyMeaning::Use::identity && context.mode == LinkMode::none
                                  && ! context.upgrade.isUpgrading() && reply[5] != 0x00
                                  && kindInInfo (reply) == context.productKind;
                meaning.movesOnArrival = meaning.beginsRead && meaning.answers.has_value();
                break;

            case SYSX_CMD_READ:
            case SYSX_CMD_WRITE:
            {
                meaning.use = ReplyMeaning::Use::settings;
                const auto isRead = check.command == SYSX_CMD_READ;

                // A write is done with its entry only if it carried the entry's latest marking.
                meaning.writeDone = ! isRead && meaning.answers.has_value()
                                 && context.tables.isLatestMark (check.subCommand, check.input, meaning.answers->mark);

                // Reads always pass their input for clearing; writes pass it only when writeDone,
                // and otherwise pass -1.
                const auto after = context.tables.afterClearing (isRead, check.subCommand, isRead || meaning.writeDone ? check.input : -1);
                meaning.nextBlock = after.nextBlock;
                meaning.leavesNothingPending = after.nothingPending;
                meaning.movesOnArrival = meaning.answers.has_value();
                break;
            }

            case SYSX_CMD_ICSP:
                // A bootloader reply moves the programming on only when it answers the step in flight.
                if (meaning.answers.has_value())
                    meaning.use = ReplyMeaning::Use::programmingStep;

                // Only an answer the sequencer counts as chained lets the reply's own thread move
                // on.
                meaning.movesOnArrival = meaning.answers.has_value() && context.upgrade.isChainedAnswer (check.subCommand);
                break;

            default:
                break;
        }

        return meaning;
    }
}
