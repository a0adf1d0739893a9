#include "MidiController.h"
#include "SettingsFile.h"

#include <algorithm>

MidiController::MidiController()
{
    loadedImage.fill (0xFF);
}

void MidiController::addListener (Listener* listener)
{
    if (listener != nullptr && std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void MidiController::removeListener (Listener* listener)
{
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

MidiController::~MidiController()
{
    // No delivery, look or delayed call may reach the link while its members go.
    deviceSearch.stop();
    transport.closeInput();
    transport.closeOutput();
}

//==============================================================================
LinkMode MidiController::mode() const
{
    const LinkLock::ScopedLockType link (linkLock());
    return deviceMode;
}

int MidiController::productKind() const
{
    const LinkLock::ScopedLockType link (linkLock());
    return deviceKind;
}

float MidiController::firmwareVersion() const
{
    const auto version = juce::String::formatted ("%1d.%1d", deviceMajor, deviceMinor).getFloatValue();
    return (float) juce::roundToInt (version * 10.0f) / 10.0f;
}

DeviceIdentity MidiController::identity() const
{
    const LinkLock::ScopedLockType link (linkLock());
    return { deviceKind, deviceMode == LinkMode::bootloader, deviceMajor, deviceMinor, deviceSerial };
}

//==============================================================================
int MidiController::openInput (const juce::String& identifier)     { return transport.openInput (identifier) ? 1 : -1; }
int MidiController::openOutput (const juce::String& identifier)    { return transport.openOutput (identifier) ? 1 : -1; }
void MidiController::closeInput()                                   { transport.closeInput(); }
void MidiController::closeOutput()                                  { transport.closeOutput(); }

//==============================================================================
int MidiController::buildRequest (std::uint8_t command, std::uint8_t subCommand, const std::uint32_t* words, std::uint8_t wordCount)
{
    const LinkLock::ScopedLockType link (linkLock());

    const auto commandNumber = (std::uint8_t) (command & 0x0F);
    sysex::Bytes payload;

    switch (commandNumber)
    {
        case SYSX_CMD_SYSTEM:
            if (subCommand != SYSX_CMD_SYSTEM_BOOTLOADER)
                return SYSX_ERR_UNKNOWN;
            break;

        case SYSX_CMD_INFO:
            if (subCommand != 0)
                return SYSX_ERR_UNKNOWN;
            break;

        case SYSX_CMD_READ:
        case SYSX_CMD_WRITE:
        {
            if (subCommand > SettingsBlock::MessageFilter)
                return SYSX_ERR_UNKNOWN;

            const auto input = settings.firstPendingInput (commandNumber == SYSX_CMD_READ, subCommand);

            if (input < 0)
                return SYSX_ERR_NOTHING_PENDING;

            builtMark = settings.markOf (subCommand, input);

            if (subCommand == SettingsBlock::Routing)
                setPagesEditState (true, false, (int) EditState::Busy);
            else
                setPagesEditState (false, true, (int) EditState::Busy);

            sysex::Bytes data;

            if (commandNumber == SYSX_CMD_WRITE)
                data = subCommand == SettingsBlock::Routing       ? sysex::routingPayload (settings.routing (input))
                     : subCommand == SettingsBlock::ChannelFilter ? sysex::channelFilterPayload (settings.channels (input))
                                                                  : sysex::messageFilterPayload (settings.messages (input).data());

            payload = sysex::settingsPayload (subCommand, (std::uint8_t) input, data);

            if (commandNumber == SYSX_CMD_WRITE)
                updateActivity();

            break;
        }

        case SYSX_CMD_ICSP:
        {
            const auto result = sysex::icspPayload (subCommand, words, wordCount, payload);

            if (result != SYSX_OK)
                return result;

            break;
        }

        default:
            return SYSX_ERR_UNKNOWN;
    }

    const auto message = sysex::frame (productCode(), commandNumber, subCommand, payload);
    const auto bodyLength = (int) message.size() - 2;
    // Copied, not moved: JUCE 7.0.5's move assignment of a MidiMessage leaks the bytes it replaces.
    const auto request = juce::MidiMessage::createSysExMessage (message.data() + 1, bodyLength);
    builtRequest = request;

    return builtRequest.isSysEx() && builtRequest.getSysExDataSize() == bodyLength ? SYSX_OK : SYSX_ERR_BUILD;
}


void MidiController::sendRequest (float timeoutSeconds)
{
    const LinkLock::ScopedLockType link (linkLock());

    if (timeoutSeconds <= 0.0f)
    {
        // Sent with nothing awaited (the restart into the bootloader): nothing before it is awaited either.
        transport.forget();
        transport.send (builtRequest, std::nullopt, 0);
        return;
    }

    const auto* data = builtRequest.getRawData();
    const auto size = builtRequest.getRawDataSize();
    RequestInFlight awaited;
    awaited.command = size > 6 ? data[6] & 0x0F : -1;
    awaited.subCommand = size > 7 ? (int) data[7] : -1;
    awaited.input = awaited.isSettings() && size > 9 ? (int) data[9] : -1;
    awaited.mark = awaited.command == SYSX_CMD_WRITE ? builtMark : 0;

    if (awaited.isSettings())
    {
        transferCutShort = false;

        if (! transferUnderWay)
        {
            transferUnderWay = true;
            ++transferCount;
        }
    }

    transport.send (builtRequest, awaited, (int) (timeoutSeconds * 1000.0f));
}

int MidiController::buildAndSend (std::uint8_t command, std::uint8_t subCommand, const std::uint32_t* words, std::uint8_t wordCount)
{
    const auto result = buildRequest (command, subCommand, words, wordCount);

    if (result == SYSX_OK)
        sendRequest (replyTimeoutSeconds);

    return result;
}

bool MidiController::isAwaitingReply() const
{
    // Replies still on their way to the message thread are heard before the ports are looked at: the answer to FINISH
    // may wait there while the interface restarts and its bootloader's ports go.
    if (queuedReplyCount() > 0)
        return true;

    // While the bootloader is programmed the ports are watched all the same: an interface pulled out is reported
    // at once, with how to finish, rather than after the reply's time-out.
    return transport.isAwaitingReply() && ! isProgramming();
}

void MidiController::giveUpWaiting()
{
    transport.forget();
}

void MidiController::requestDeviceInfo()
{
    postStatus ("USB Midi device found, reading information...");

    buildAndSend (SYSX_CMD_INFO, 0);
}


//==============================================================================
void MidiController::postStatus (const juce::String& text)
{
    transport.post ([this, text] { setStatus (text); });
}

void MidiController::setStatus (const juce::String& text)
{
    notify ([text] (Listener& l) { l.statusTextChanged (text); });
}

void MidiController::postInfo (const juce::String& text)
{
    transport.post ([this, text] { notify ([text] (Listener& l) { l.noticeRaised (text); }); });
}

void MidiController::resetLink()
{
    const LinkLock::ScopedLockType link (linkLock());

    endTransfer (TransferEnd::Outcome::cutShort, SYSX_OK);
    deviceKind = products::noKind;
    transport.forget();
    transferCutShort = false;
    deviceMajor = deviceMinor = 0;
    loadedLength = 0;
    deviceMode = LinkMode::none;
    sequencer.linkReset();
    settings.clearTransferMarks();
}

void MidiController::forgetApplicationSettings()
{
    const LinkLock::ScopedLockType link (linkLock());

    settings.clearTransferMarks();

    // Settings requests still awaited are answered by a firmware that is going away.
    transport.forget ([] (const RequestInFlight& r) { return r.isSettings(); });
    transferCutShort = false;
    endTransfer (TransferEnd::Outcome::cutShort, SYSX_OK);
    resetSettingsModels();
    setPagesEditState (true, true, (int) EditState::Off);
}

void MidiController::setProduct (int kind)
{
    const LinkLock::ScopedLockType link (linkLock());

    deviceKind = kind;
    sequencer.setProduct (kind);
    resetSettingsModels();
}

void MidiController::resetSettingsModels()
{
    const LinkLock::ScopedLockType link (linkLock());

    settings.resetSettingsModels (deviceKind);
    notify ([] (Listener& l) { l.settingsReset(); });
}

std::uint8_t MidiController::productCode() const
{
    return products::codeOf (deviceKind);
}

int MidiController::portCount() const
{
    return products::portCountOf (deviceKind);
}

void MidiController::setPagesEditState (bool routing, bool filter, int state)
{
    notify ([=] (Listener& l) { l.editStateChanged (routing, filter, (EditState) state); });
}


juce::String MidiController::settingsErrorText (int code)
{
    return juce::String::formatted ("Error while reading/writing settings errorCode: %Xh", code);
}

void MidiController::reportSettingsError (int code)
{
    if (code == SYSX_OK || code == SYSX_ERR_NOTHING_PENDING)
        return;

    setStatus (settingsErrorText (code));
}

//==============================================================================
// Replies. What each one means is decided once, by the thread that takes it: its own thread when the link can be had
// and it moves a transfer on by itself, else the message thread, in order.

ReplyMeaning MidiController::meaningOf (const std::vector<std::uint8_t>& reply) const
{
    return replies::meaningOf (reply.data(), reply.size(), { transport.inFlight(), settings, deviceKind, deviceMode, sequencer });
}

void MidiController::replyArrived (LinkTransport::Arrival& arrival)
{
    if (! transport.hasOutput())
        return;

    const auto meaning = meaningOf (arrival.bytes);

    if (! meaning.movesOnArrival)
        return;

    // The application's answer begins the read of its settings only once its interface is the link's.
    if (meaning.use == ReplyMeaning::Use::identity && ! interfaceHold.claim (serialInInfo (arrival.bytes.data()), false))
        return;

    moveOn (meaning, true);
    arrival.taken = meaning;
}

void MidiController::moveOn (const ReplyMeaning& meaning, bool onArrival)
{
    const auto& check = meaning.check;

    // Only the request this reply answers stops waiting; requests sent while applying it keep their time-out.
    if (meaning.answers.has_value())
        transport.answered (*meaning.answers);

    switch (meaning.use)
    {
        case ReplyMeaning::Use::settings:
            // On the message thread the values are applied first, and the transfer goes on after them.
            if (onArrival)
            {
                const auto isRead = check.command == SYSX_CMD_READ;
                settings.clearPending (isRead, check.subCommand, isRead || meaning.writeDone ? check.input : -1);

                if (meaning.nextBlock != 255)
                    buildAndSend ((std::uint8_t) check.command, (std::uint8_t) meaning.nextBlock);
            }
            break;

        case ReplyMeaning::Use::identity:
            if (onArrival)
                startReadAll();
            break;

        case ReplyMeaning::Use::programmingStep:
            carryOut (sequencer.stepAnswered (check.subCommand));
            break;

        case ReplyMeaning::Use::none:
        case ReplyMeaning::Use::failure:
            break;
    }
}

void MidiController::applyQueuedReply()
{
    std::vector<std::function<void()>> toTell;

    {
        // Taken first: no reply is taken on arrival while one before it is being applied. The listeners are told once
        // it is let go, so that replies arriving while a page redraws go on at once.
        const LinkLock::ScopedLockType link (linkLock());
        const juce::ScopedValueSetter<std::vector<std::function<void()>>*> held (heldNotices, &toTell);

        if (auto arrival = transport.takeReply())
        {
            const auto takenOnArrival = arrival->taken.has_value();
            apply (takenOnArrival ? *arrival->taken : meaningOf (arrival->bytes), arrival->bytes, takenOnArrival);
        }
    }

    for (auto& tell : toTell)
        tell();
}

void MidiController::apply (const ReplyMeaning& meaning, const std::vector<std::uint8_t>& reply, bool takenOnArrival)
{
    if (! meaning.isFine())
    {
        applyFailure (meaning);
        return;
    }

    switch (meaning.use)
    {
        case ReplyMeaning::Use::identity:
            if (! takenOnArrival)
                moveOn (meaning, false);

            handleInfoReply (reply, takenOnArrival);
            break;

        case ReplyMeaning::Use::settings:
            if (! takenOnArrival)
                moveOn (meaning, false);

            applySettings (meaning, reply, takenOnArrival);
            break;

        case ReplyMeaning::Use::programmingStep:
            if (! takenOnArrival)
                moveOn (meaning, false);
            break;

        case ReplyMeaning::Use::none:
        case ReplyMeaning::Use::failure:
            break;
    }

    transport.followDeadlines();
}

void MidiController::applyFailure (const ReplyMeaning& meaning)
{
    const auto result = meaning.check.result;
    const auto upgradeFailed = sequencer.replyFailed (result);

    if (! upgradeFailed.empty())
    {
        // A failure ends the upgrade: nothing it sent is awaited any more, so no time-out overwrites the result.
        transport.forget();
        carryOut (upgradeFailed);
    }
    else if (meaning.check.fromDevice)
    {
        // Shown whatever its value: the codes the settings report passes over are the tool's own. A bootloader status
        // that happens to equal "nothing pending" is still a failure.
        setStatus (settingsErrorText (result));
        notify ([result] (Listener& l) { l.settingsFailed (result); });
        endTransfer (TransferEnd::Outcome::failed, result);
    }
    else
    {
        reportSettingsError (result);
    }
}

void MidiController::applySettings (const ReplyMeaning& meaning, const std::vector<std::uint8_t>& reply, bool takenOnArrival)
{
    const auto& check = meaning.check;
    const auto block = check.subCommand;
    const auto input = check.input;
    const auto isRead = check.command == SYSX_CMD_READ;

    // The data of a read reply follows its input byte; checkReply has seen that it is all there.
    constexpr std::size_t dataStart = 10;

    if (isRead)
        settings.applyRead (block, input, reply.data() + dataStart, reply.size() - juce::jmin (reply.size(), dataStart));
    else
        settings.applyWriteAck (block, input, meaning.answers.has_value(), meaning.answers.has_value() ? meaning.answers->mark : 0);

    notify ([block, input, isRead] (Listener& l) { l.settingsReplyApplied (block, input, isRead); });

    // A reply taken on arrival may have been followed by others of its transfer: only the one that left nothing ends it.
    if (! takenOnArrival || meaning.leavesNothingPending)
        reportTransferDone();

    // A reply that answered nothing in flight (late, doubled, for another input) continues no transfer.
    if (! takenOnArrival && meaning.continuesTransfer && meaning.nextBlock != 255)
        buildAndSend ((std::uint8_t) check.command, (std::uint8_t) meaning.nextBlock);
}


//==============================================================================
void MidiController::handleInfoReply (const std::vector<std::uint8_t>& reply, bool readBegun)
{
    updateUpgraderButtons();
    deviceMode = decodeDeviceInfo (reply);

    // While the upgrade waits for the bootloader of the interface it restarted, any other is left alone.
    if (isAwaitingBootloader())
    {
        const auto leave = sequencer.bootloaderAnswered (deviceSerial, interfaceName (deviceKind, deviceSerial));

        if (! leave.empty())
        {
            carryOut (leave);
            return;
        }
    }

    if (! claimInterface())
        return;

    if (deviceMode == LinkMode::application)
    {
        // The device came back running its application: the restart did not take, so that upgrade is over.
        if (isAwaitingBootloader())
            endUpgrade();

        // Taken on arrival, the read has begun already.
        if (! readBegun)
            startReadAll();

        notify ([identity = identity()] (Listener& l) { l.deviceIdentified (identity); });
        notify ([] (Listener& l) { l.updateCheckWanted(); });
        return;
    }

    forgetApplicationSettings();
    postStatus ("Bootloader connected");
    notify ([identity = identity()] (Listener& l) { l.deviceIdentified (identity); });

    if (isAwaitingBootloader() || loadedLength > 0)
    {
        transport.forget();
        updateUpgraderButtons();

        if (isAwaitingBootloader())
            startProgramming();
        else
            startUpgrade();
    }
    else
    {
        notify ([] (Listener& l) { l.updateCheckWanted(); });
    }
}

juce::String MidiController::interfaceName (int kind, const std::array<std::uint32_t, 3>& serial)
{
    const juce::String model (products::modelNameOfCode (products::codeOf (kind)));
    return (model.isEmpty() ? juce::String ("interface") : model) + " " + settingsfile::serialText (serial);
}

LinkMode MidiController::decodeDeviceInfo (const std::vector<std::uint8_t>& replyBytes)
{
    // checkReply has seen that the whole answer is there.
    const auto productByte = replyBytes[5];
    const auto told = replies::identityInInfo (replyBytes.data());
    deviceMajor = told.firmwareMajor;
    deviceMinor = told.firmwareMinor;
    deviceKind = told.productKind;
    deviceSerial = told.serialNumber;
    sequencer.setProduct (told.productKind);
    resetSettingsModels();

    const auto modelName = told.bootloader ? juce::String::formatted ("Vexlo Q%dPORT Bootloader", 2 * told.productKind)
                                           : juce::String (products::modelNameOfCode (productByte));
    const auto text = modelName + juce::String::formatted ("\nFirmware: V%d.%d\nSerial: ", told.firmwareMajor, told.firmwareMinor)
                    + told.serialText();

    // Told in order with what follows from this reply: a later reply's failure must not reach the listeners first.
    notify ([text] (Listener& l) { l.informationTextChanged (text); });
    return told.bootloader ? LinkMode::bootloader : LinkMode::application;
}

//==============================================================================
void MidiController::deadlinePassed()
{
    const LinkLock::ScopedLockType link (linkLock());

    const auto& inFlight = transport.inFlight();
    const auto programmingInFlight = std::any_of (inFlight.begin(), inFlight.end(), [] (const RequestInFlight& r) { return r.command == SYSX_CMD_ICSP; });
    const auto programming = sequencer.endsOnTimeout (programmingInFlight);
    transferCutShort = hasUnsentTransfers();
    transport.forget();
    postInfo ("Sysex Timeout\nNo answer received from the connected device");

    // The upgrade's own failure shows its result; any other time-out, one while the upgrade waits for its bootloader
    // included, the settings error.
    if (! programming)
        setStatus (settingsErrorText (SYSX_ERR_TIMEOUT));

    carryOut (sequencer.timedOut (programmingInFlight));

    settings.clearTransferMarks();
    updateActivity();

    if (! programming && deviceMode == LinkMode::application)
    {
        // The pages show what is known; they are not left waiting for an answer that will not come.
        setPagesEditState (true, true, (int) EditState::Normal);
        notify ([] (Listener& l) { l.settingsFailed (SYSX_ERR_TIMEOUT); });
    }

    endTransfer (TransferEnd::Outcome::failed, SYSX_ERR_TIMEOUT);
}

//==============================================================================
// The search's client: what the link does when the search finds or loses its interface.

bool MidiController::isTransferring() const
{
    return firstPendingBlock() != 255;
}

bool MidiController::hasPortsOpen (const juce::String& inputId, const juce::String& outputId) const
{
    return transport.hasPortsOpen (inputId, outputId);
}

void MidiController::portsScanned (const portsearch::Scan& scan)
{
    notify ([&scan] (Listener& l) { l.portsScanned (scan); });
}

void MidiController::nothingFound()
{
    setStatus ("Searching connected device...");
}

void MidiController::interfaceFound (int kind)
{
    const LinkLock::ScopedLockType link (linkLock());

    if (stillRefused())
        return;

    ++linkCount;

    if (kind == 5)
        setStatus ("Vexlo QxPORT Bootloader found");
    else
        setProduct (kind);

    if (openDevicePorts())
        requestDeviceInfo();
}

void MidiController::interfaceGone()
{
    const LinkLock::ScopedLockType link (linkLock());

    disconnect();
}

void MidiController::restartDeviceSearch()
{
    const LinkLock::ScopedLockType link (linkLock());

    ++linkCount;
    deviceSearch.restart();
}

bool MidiController::chooseInterface (const juce::String& inputIdentifier)
{
    const LinkLock::ScopedLockType link (linkLock());

    // An interface pulled out since the list was shown is no reason to let go of the one connected.
    const auto inputs = MidiPortSystem::get().getInputs();
    const auto listed = std::any_of (inputs.begin(), inputs.end(), [&inputIdentifier] (const MidiPortInfo& p) { return p.identifier == inputIdentifier; });

    if (isUpgrading() || ! listed)
        return false;

    // Replies already here are the interface's that is let go: heard first, they answer what it was asked.
    while (queuedReplyCount() > 0)
        applyQueuedReply();

    deviceSearch.keepToChosenSlot (true);
    deviceSearch.chooseInput (inputIdentifier);

    if (deviceSearch.connectionState != 0 || hasInput() || hasOutput() || interfaceHold.isRefused())
        disconnect();

    deviceSearch.tick();
    return true;
}

bool MidiController::openDevicePorts()
{
    if (openInput (deviceSearch.inputIdentifier) >= 0 && openOutput (deviceSearch.outputIdentifier) >= 0)
        return true;

    // Another program may hold the ports: say so and try again at the next tick.
    closeInput();
    closeOutput();
    deviceSearch.connectionFailed();
    setStatus ("Cannot open the MIDI ports of the connected device");
    return false;
}

void MidiController::disconnect()
{
    const LinkLock::ScopedLockType link (linkLock());

    // The upgrade cannot go on with the device gone: say so while the bootloader is still the one named, and how to finish.
    carryOut (sequencer.interfaceGone());

    transport.forget();

    ++linkCount;
    deviceSearch.connectionEnded();
    notify ([] (Listener& l) { l.informationTextChanged ("Information: No device connected"); });

    closeInput();
    closeOutput();
    resetLink();
    interfaceHold.release();

    notify ([] (Listener& l) { l.deviceLost(); });
    updateUpgraderButtons();
}


