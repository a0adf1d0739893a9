// The device's settings as the link transfers and edits them: the tables decide, the link sends.
#include "MidiController.h"

#include <algorithm>

int MidiController::completePending (bool read, int block, int inputIndex)
{
    const LinkLock::ScopedLockType link (linkLock());

    const auto next = settings.clearPending (read, block, inputIndex);
    reportTransferDone();
    return next;
}

void MidiController::reportTransferDone()
{
    updateActivity();

    // After a time-out that dropped unsent requests, a late reply must not report the transfer done.
    if (firstPendingBlock() == 255 && ! transferCutShort)
    {
        postStatus ("-");
        endTransfer (TransferEnd::Outcome::done, SYSX_OK);
    }
}

void MidiController::endTransfer (TransferEnd::Outcome outcome, int code)
{
    const LinkLock::ScopedLockType link (linkLock());

    if (! transferUnderWay)
        return;

    transferUnderWay = false;
    const TransferEnd end { outcome, code, transferCount };
    auto tell = [this, end] { notify ([end] (Listener& l) { l.transferEnded (end); }); };

    // The "-" of a finished transfer is posted: its end is told after it. A failure's text is shown at once.
    if (outcome == TransferEnd::Outcome::done)
        transport.post (std::move (tell));
    else
        tell();
}

int MidiController::transfersBegun() const
{
    const LinkLock::ScopedLockType link (linkLock());

    return transferCount;
}

int MidiController::firstPendingBlock() const
{
    const LinkLock::ScopedLockType link (linkLock());

    return settings.firstPendingBlock();
}

int MidiController::firstWriteBlock() const
{
    const LinkLock::ScopedLockType link (linkLock());

    return settings.firstWriteBlock();
}

bool MidiController::markPending (int block, int inputIndex)
{
    const LinkLock::ScopedLockType link (linkLock());

    // Defaults standing in for values never read must not overwrite what the device holds: the tables refuse those.
    return settings.markPending (block, inputIndex);
}

void MidiController::markAllInputs (int block)
{
    const LinkLock::ScopedLockType link (linkLock());

    settings.markAllInputs (block, portCount());
}

void MidiController::setByUser (int block)
{
    const LinkLock::ScopedLockType link (linkLock());

    settings.setByUser (block, portCount());
}

void MidiController::markAllToRead()
{
    const LinkLock::ScopedLockType link (linkLock());

    settings.markAllToRead (portCount());
}

void MidiController::startReadAll()
{
    const LinkLock::ScopedLockType link (linkLock());

    markAllToRead();
    buildAndSend (SYSX_CMD_READ, SettingsBlock::Routing);
}


bool MidiController::hasUnsentTransfers() const
{
    for (int block = 0; block < SettingsBlock::count; ++block)
    {
        for (int input = 0; input < products::maxInputs; ++input)
        {
            const auto& inFlight = transport.inFlight();
            const auto sent = std::any_of (inFlight.begin(), inFlight.end(), [block, input] (const RequestInFlight& r)
            {
                return r.isSettings() && r.subCommand == block && r.input == input;
            });

            if ((settings.writePending (block, input) || settings.readPending (block, input)) && ! sent)
                return true;
        }
    }

    return false;
}


//==============================================================================
bool MidiController::editRouting (int input, std::uint8_t outputs)
{
    const LinkLock::ScopedLockType link (linkLock());

    // The application's settings are not there to edit while its firmware is replaced.
    if (isUpgrading())
        return false;

    return settings.editRouting (input, outputs);
}

bool MidiController::editChannelFilter (int input, std::uint16_t channels)
{
    const LinkLock::ScopedLockType link (linkLock());

    // The application's settings are not there to edit while its firmware is replaced.
    if (isUpgrading())
        return false;

    return settings.editChannelFilter (input, channels);
}

bool MidiController::editMessageFilter (int input, const std::array<std::uint8_t, sysex::messageFilterSlots>& statuses)
{
    const LinkLock::ScopedLockType link (linkLock());

    // The application's settings are not there to edit while its firmware is replaced.
    if (isUpgrading())
        return false;

    return settings.editMessageFilter (input, statuses);
}

void MidiController::writeRouting()
{
    const LinkLock::ScopedLockType link (linkLock());

    postStatus ("Writing router settings...");
    markAllInputs (SettingsBlock::Routing);
    buildAndSend (SYSX_CMD_WRITE, SettingsBlock::Routing);
}

void MidiController::writeEdits()
{
    const LinkLock::ScopedLockType link (linkLock());

    const auto block = firstWriteBlock();

    if (block != 255)
        buildAndSend (SYSX_CMD_WRITE, (std::uint8_t) block);
}

bool MidiController::readAgain()
{
    const LinkLock::ScopedLockType link (linkLock());

    if (deviceMode != LinkMode::application || isUpgrading() || transport.isAwaitingReply() || firstPendingBlock() != 255)
        return false;

    postStatus ("Reading the settings again...");
    startReadAll();
    return true;
}

void MidiController::resetRouting (bool write)
{
    const LinkLock::ScopedLockType link (linkLock());

    if (write && (isUpgrading() || ! interfaceHold.isHeld()))
        return;

    settings.resetRouting (deviceKind, write);

    if (write)
        writeRouting();
}

void MidiController::resetFilters (bool write)
{
    const LinkLock::ScopedLockType link (linkLock());

    if (write && (isUpgrading() || ! interfaceHold.isHeld()))
        return;

    settings.resetFilters (deviceKind, write);

    if (! write)
        return;

    postStatus ("Writing filter settings...");
    markAllInputs (SettingsBlock::ChannelFilter);
    markAllInputs (SettingsBlock::MessageFilter);
    buildAndSend (SYSX_CMD_WRITE, SettingsBlock::ChannelFilter);
}
