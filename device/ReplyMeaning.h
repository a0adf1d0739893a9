#pragma once

#include "LinkEvents.h"
#include "SettingsTables.h"
#include "SysexCodec.h"
#include "UpgradeSequencer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/** What the link is connected to: nothing yet, an interface's bootloader, or its application. */
enum class LinkMode
{
    none,
    bootloader,
    application
};

/** A request waiting for its reply, with its own deadline. */
struct RequestInFlight
{
    int command = -1;
    int subCommand = -1;
    int input = -1;             // settings requests only, else -1
    double deadline = 0.0;      // on the link's clock
    std::uint32_t mark = 0;     // writes: the mark of the entry when the request was built

    bool isSettings() const     { return command == SYSX_CMD_READ || command == SYSX_CMD_WRITE; }
};

/** What one reply means to the link, decided once from its bytes and what the link knows when it takes it. */
struct ReplyMeaning
{
    enum class Use
    {
        none,               // it answers nothing the link still asks (late, doubled, or for another input)
        failure,            // check.result says what is wrong with it, or what the device reported
        identity,           // who the device is: taken as the link's device
        settings,           // a read's values or a write's acknowledgement, for the tables
        programmingStep     // the bootloader's answer to the upgrade's step in flight
    };

    sysex::ReplyCheck check;
    Use use = Use::none;

    /** The request it answers, which stops waiting; none for a reply nothing asked for. */
    std::optional<RequestInFlight> answers;

    /** Its transfer goes on: it answered a request, or came while nothing was asked (as a front end may feed it). */
    bool continuesTransfer = false;

    /** A write's acknowledgement of the entry's latest marking: the entry is written and done. */
    bool writeDone = false;

    /** Settings: the block its transfer goes on with, 255 for none; and whether nothing is left to transfer after it. */
    int nextBlock = 255;
    bool leavesNothingPending = false;

    /** Identity: the application of the kind its ports named answered, so its settings are read at once. */
    bool beginsRead = false;

    /** Whether the reply's own thread may move its transfer on at once: the next request depends on nothing else. */
    bool movesOnArrival = false;

    /** A reply the link takes as fine: it failed no check, or only said that nothing was pending. */
    bool isFine() const
    {
        return check.result == SYSX_OK || (check.result == SYSX_ERR_NOTHING_PENDING && ! check.fromDevice);
    }
};

/** What a reply's meaning depends on besides its bytes. */
struct ReplyContext
{
    const std::vector<RequestInFlight>& inFlight;
    const SettingsTables& tables;
    int productKind;
    LinkMode mode;
    const UpgradeSequencer& upgrade;
};

namespace replies
{
    /** The product kind (1..4) a device information reply names. */
    int kindInInfo (const std::uint8_t* reply);

    /** Who a device information reply, one that passed its checks, says the interface is. */
    DeviceIdentity identityInInfo (const std::uint8_t* reply);

    /**
        What the reply means, from its bytes and what the link knows now; changes nothing. The reply must be one
        sysex::isAcceptedReply took.
    */
    ReplyMeaning meaningOf (const std::uint8_t* reply, std::size_t size, const ReplyContext& context);
}
