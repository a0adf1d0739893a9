#include "MidiController.h"
#include "SettingsFile.h"

#include <algorithm>
#include <cmath>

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
    deviceSearch.stop();
    stopTimer();
    closeInput();
    closeOutput();
}

//==============================================================================
class MidiController::InputReceiver final : public MidiPortReceiver
{
public:
    InputReceiver (MidiController& controller, std::uint64_t openingNumber) : link (controller), generation (openingNumber) {}

    void handleIncomingMidiMessage (const juce::String& sourceIdentifier, const juce::MidiMessage& message) override
    {
        link.receive (generation, sourceIdentifier, message);
    }

private:
    MidiController& link;
    const std::uint64_t generation;
};

int MidiController::openInput (const juce::String& identifier)
{
    closeInput();

    const auto generation = ++inputsOpened;
    auto receiver = std::make_unique<InputReceiver> (*this, generation);
    std::unique_ptr<MidiInputPort> port;

    {
        // Opened and started with the link let go (see controllerLock). What arrives before the port is the link's
        // is dropped: nothing has been asked of it yet.
        const LinkLock::ScopedRelease released (controllerLock);
        port = MidiPortSystem::get().openInput (identifier, *receiver);

        if (port != nullptr)
            port->start();
    }

    if (port == nullptr)
        return -1;

    const LinkLock::ScopedLockType link (controllerLock);
    midiInput = std::move (port);
    inputReceiver = std::move (receiver);

    const juce::ScopedLock sl (receiveLock);
    openInputIdentifier = identifier;
    openInputGeneration = generation;
    return 1;
}

int MidiController::openOutput (const juce::String& identifier)
{
    const LinkLock::ScopedLockType link (controllerLock);

    closeOutput();

    if (identifier.isEmpty())
        return -1;

    midiOutput = MidiPortSystem::get().openOutput (identifier);
    return midiOutput != nullptr ? 1 : -1;
}

void MidiController::closeInput()
{
    std::unique_ptr<InputReceiver> receiver;
    std::unique_ptr<MidiInputPort> port;

    {
        // Out of the link first: a delivery of that port under way, waiting for the link, drops what it brings.
        const LinkLock::ScopedLockType link (controllerLock);
        port = std::move (midiInput);
        receiver = std::move (inputReceiver);

        // Replies still queued came from a port that is gone.
        const juce::ScopedLock sl (receiveLock);
        openInputIdentifier = {};
        openInputGeneration = 0;
        receivedReplies.clear();
        unchainedReplies = 0;
    }

    if (port != nullptr)
    {
        // Stopping waits for a delivery under way, which may be waiting for the link: it is let go meanwhile.
        const LinkLock::ScopedRelease released (controllerLock);
        port->stop();
        port.reset();
    }
}

void MidiController::closeOutput()
{
    const LinkLock::ScopedLockType link (controllerLock);

    midiOutput.reset();
}

//==============================================================================
int MidiController::buildRequest (std::uint8_t command, std::uint8_t subCommand, const std::uint32_t* words, std::uint8_t wordCount)
{
    const LinkLock::ScopedLockType link (controllerLock);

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
    pendingRequest = request;

    return pendingRequest.isSysEx() && pendingRequest.getSysExDataSize() == bodyLength ? SYSX_OK : SYSX_ERR_BUILD;
}

void MidiController::sendRequest (float timeoutSeconds)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // Someone who cleared the flag has given up on every request in flight.
    if (awaitingReply == 0)
        inFlight.clear();

    if (timeoutSeconds > 0.0f)
    {
        const auto* data = pendingRequest.getRawData();
        const auto size = pendingRequest.getRawDataSize();
        const auto command = size > 6 ? data[6] & 0x0F : -1;
        const auto subCommand = size > 7 ? (int) data[7] : -1;
        const auto isSettings = command == SYSX_CMD_READ || command == SYSX_CMD_WRITE;

        inFlight.push_back ({ command, subCommand, isSettings && size > 9 ? (int) data[9] : -1,
                              monotonicMs() + (double) (int) (timeoutSeconds * 1000.0f),
                              command == SYSX_CMD_WRITE ? builtMark : 0 });

        if (isSettings)
        {
            transferCutShort = false;

            if (! transferUnderWay)
            {
                transferUnderWay = true;
                ++transferCount;
            }
        }

        awaitingReply = 1;
        armTimeoutTimer();
    }
    else
    {
        inFlight.clear();
        awaitingReply = 0;
        stopTimer();
    }

    if (midiOutput != nullptr)
        midiOutput->sendMessageNow (pendingRequest);
}

int MidiController::buildAndSend (std::uint8_t command, std::uint8_t subCommand, const std::uint32_t* words, std::uint8_t wordCount)
{
    const auto result = buildRequest (command, subCommand, words, wordCount);

    if (result == SYSX_OK)
        sendRequest (replyTimeoutSeconds);

    return result;
}

void MidiController::armTimeoutTimer()
{
    // A chain on a MIDI thread leaves the timer to the message thread: it runs while anything is in flight, and when
    // it fires early for a request answered meanwhile it is armed again for the one that took its place.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return;

    if (inFlight.empty())
    {
        stopTimer();
        return;
    }

    auto earliest = inFlight.front().deadline;

    for (auto& request : inFlight)
        earliest = juce::jmin (earliest, request.deadline);

    startTimer (linkclock::realMs (earliest - monotonicMs()));
}

void MidiController::requestDeviceInfo()
{
    postStatus ("USB Midi device found, reading information...");

    buildAndSend (SYSX_CMD_INFO, 0);
}

//==============================================================================
int MidiController::completePending (bool read, int block, int inputIndex)
{
    const LinkLock::ScopedLockType link (controllerLock);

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
    const LinkLock::ScopedLockType link (controllerLock);

    if (! transferUnderWay)
        return;

    transferUnderWay = false;
    const TransferEnd end { outcome, code, transferCount };
    auto tell = [this, end] { notify ([end] (Listener& l) { l.transferEnded (end); }); };

    // The "-" of a finished transfer is posted: its end is told after it. A failure's text is shown at once.
    if (outcome == TransferEnd::Outcome::done)
        post (new AsyncCall (std::move (tell)));
    else
        tell();
}

int MidiController::transfersBegun() const
{
    const LinkLock::ScopedLockType link (controllerLock);

    return transferCount;
}

int MidiController::firstPendingBlock() const
{
    const LinkLock::ScopedLockType link (controllerLock);

    return settings.firstPendingBlock();
}

int MidiController::firstWriteBlock() const
{
    const LinkLock::ScopedLockType link (controllerLock);

    return settings.firstWriteBlock();
}

bool MidiController::markPending (int block, int inputIndex)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // Defaults standing in for values never read must not overwrite what the device holds: the tables refuse those.
    return settings.markPending (block, inputIndex);
}

void MidiController::markAllInputs (int block)
{
    const LinkLock::ScopedLockType link (controllerLock);

    settings.markAllInputs (block, portCount());
}

void MidiController::setByUser (int block)
{
    const LinkLock::ScopedLockType link (controllerLock);

    settings.setByUser (block, portCount());
}

void MidiController::markAllToRead()
{
    const LinkLock::ScopedLockType link (controllerLock);

    settings.markAllToRead (portCount());
}

void MidiController::startReadAll()
{
    const LinkLock::ScopedLockType link (controllerLock);

    markAllToRead();
    buildAndSend (SYSX_CMD_READ, SettingsBlock::Routing);
}

//==============================================================================
void MidiController::postStatus (const juce::String& text)
{
    post (new AsyncMessage (ASYNC_STATUS, text));
}

void MidiController::setStatus (const juce::String& text)
{
    notify ([text] (Listener& l) { l.statusTextChanged (text); });
}

void MidiController::postInfo (const juce::String& text)
{
    post (new AsyncMessage (ASYNC_INFO, text));
}

void MidiController::resetLink()
{
    const LinkLock::ScopedLockType link (controllerLock);

    endTransfer (TransferEnd::Outcome::cutShort, SYSX_OK);
    productKind = products::noKind;
    awaitingReply = 0;
    inFlight.clear();
    transferCutShort = false;
    firmwareVersion = 0.0f;
    firmwareMajor = firmwareMinor = 0;
    loadedLength = 0;
    linkMode = 255;
    sequencer.linkReset();
    settings.clearTransferMarks();
}

void MidiController::forgetApplicationSettings()
{
    const LinkLock::ScopedLockType link (controllerLock);

    settings.clearTransferMarks();

    // Settings requests still awaited are answered by a firmware that is going away.
    inFlight.erase (std::remove_if (inFlight.begin(), inFlight.end(), [] (const InFlight& r)
                                    { return r.command == SYSX_CMD_READ || r.command == SYSX_CMD_WRITE; }),
                    inFlight.end());
    transferCutShort = false;
    endTransfer (TransferEnd::Outcome::cutShort, SYSX_OK);
    resetSettingsModels();
    setPagesEditState (true, true, (int) EditState::Off);
}

void MidiController::setProduct (int kind)
{
    const LinkLock::ScopedLockType link (controllerLock);

    productKind = kind;
    sequencer.setProduct (kind);
    resetSettingsModels();
}

void MidiController::resetSettingsModels()
{
    const LinkLock::ScopedLockType link (controllerLock);

    settings.resetSettingsModels (productKind);
    notify ([] (Listener& l) { l.settingsReset(); });
}

std::uint8_t MidiController::productCode() const
{
    return products::codeOf (productKind);
}

int MidiController::portCount() const
{
    return products::portCountOf (productKind);
}

void MidiController::setPagesEditState (bool routing, bool filter, int state)
{
    notify ([=] (Listener& l) { l.editStateChanged (routing, filter, (EditState) state); });
}

//==============================================================================
void MidiController::handleIncomingMidiMessage (const juce::String& sourceIdentifier, const juce::MidiMessage& message)
{
    receive (0, sourceIdentifier, message);
}

bool MidiController::isCurrentInput (std::uint64_t generation, const juce::String& sourceIdentifier) const
{
    return openInputGeneration != 0 && (generation == 0 || generation == openInputGeneration)
        && sourceIdentifier == openInputIdentifier;
}

void MidiController::receive (std::uint64_t generation, const juce::String& sourceIdentifier, const juce::MidiMessage& message)
{
    if (! message.isSysEx())
        return;

    const auto dataSize = message.getSysExDataSize();

    // Nothing the device sends is longer than the receive copy; longer messages are dropped whole.
    if (dataSize <= 0 || (size_t) dataSize + 2 > sysex::maxReceiveLength)
        return;

    std::vector<std::uint8_t> reply;
    reply.reserve ((size_t) dataSize + 2);
    reply.push_back (0xF0);
    reply.insert (reply.end(), message.getSysExData(), message.getSysExData() + dataSize);
    reply.push_back (0xF7);

    if (! sysex::isAcceptedReply (reply.data(), reply.size()))
        return;

    {
        const juce::ScopedLock sl (receiveLock);

        if (! isCurrentInput (generation, sourceIdentifier))
            return;
    }

    ReceivedReply arrived { std::move (reply) };
    const LinkAttempt link (*this);
    bool mayChain = false;

    {
        // Checked again with the link held: closed meanwhile, or closing now, the port is no longer the link's.
        const juce::ScopedLock sl (receiveLock);

        if (! isCurrentInput (generation, sourceIdentifier))
            return;

        // Behind a reply the message thread has still to move on, this one waits its turn.
        mayChain = link.taken && ! chaining && unchainedReplies == 0;
    }

    if (mayChain)
    {
        // What it tells the message thread is posted once its request has left: waking a thread can cost the waker
        // its core for a while.
        chainThread = juce::Thread::getCurrentThreadId();
        arrived.chained = chainOnArrival (arrived);
        chainThread = nullptr;

        for (auto& posted : chainPosts)
            postMessage (posted.get());

        chainPosts.clear();
    }

    {
        const juce::ScopedLock sl (receiveLock);

        // Closed meanwhile by the message thread, when the link could not be had.
        if (! isCurrentInput (generation, sourceIdentifier))
            return;

        // A port that floods faster than the message thread keeps up must not grow the queue without end. A chained
        // reply answered a request of ours, one each, and has moved its chain on: the message thread must hear it.
        if (! arrived.chained)
        {
            if (unchainedReplies >= maxQueuedReplies)
            {
                ++droppedReplies;
                return;
            }

            ++unchainedReplies;
        }

        receivedReplies.push_back (std::move (arrived));
    }

    // Posted while the link is still held, so that it comes before anything the message thread says of the chain's end.
    postMessage (new AsyncMessage (ASYNC_REPLY, {}));
}

void MidiController::post (juce::Message* message)
{
    if (chainThread.load() == juce::Thread::getCurrentThreadId())
        chainPosts.emplace_back (message);
    else
        postMessage (message);
}

MidiController::LinkAttempt::LinkAttempt (const MidiController& c) : controller (c)
{
    // Never waited for without end: a message thread that holds the link for longer (telling the listeners, say)
    // hears the reply instead, and the chain goes on from there. It never holds the link while it waits for a port.
    taken = controller.controllerLock.tryEnterFor (1.0);
}

MidiController::LinkAttempt::~LinkAttempt()
{
    if (taken)
        controller.controllerLock.exit();
}

bool MidiController::chainOnArrival (ReceivedReply& arrived)
{
    if (midiOutput == nullptr || inFlight.empty())
        return false;

    const auto check = sysex::checkReply (arrived.bytes.data(), arrived.bytes.size(), portCount());

    if (check.result != SYSX_OK)
        return false;

    const auto isSettings = check.command == SYSX_CMD_READ || check.command == SYSX_CMD_WRITE;
    // The application of the kind its ports named answers who it is: its settings are read at once.
    const auto isFirstInfo = check.command == SYSX_CMD_INFO && linkMode == 255 && ! isUpgrading()
                          && arrived.bytes[5] != 0x00 && kindInInfo (arrived.bytes.data()) == productKind
                          && interfaceHold.claim (serialInInfo (arrived.bytes.data()), false);
    const auto isProgrammingStep = check.command == SYSX_CMD_ICSP && sequencer.isChainedAnswer (check.subCommand);

    if (! isSettings && ! isFirstInfo && ! isProgrammingStep)
        return false;

    if (! answersInFlight (check))
        return false;

    arrived.answeredMark = answeredMark;
    const juce::ScopedValueSetter<bool> inChain (chaining, true);

    if (isSettings)
    {
        const auto isRead = check.command == SYSX_CMD_READ;
        const auto block = check.subCommand;
        const auto input = check.input;
        // As on the message thread: a write is done with its entry only if it carried the entry's latest marking.
        const auto writeDone = ! isRead && settings.isLatestMark (block, input, arrived.answeredMark);
        const auto next = settings.clearPending (isRead, block, isRead || writeDone ? input : -1);

        if (next != 255)
            buildAndSend ((std::uint8_t) check.command, (std::uint8_t) next);

        arrived.endedTransfer = firstPendingBlock() == 255;
    }
    else if (isFirstInfo)
    {
        startReadAll();
    }
    else
    {
        carryOut (sequencer.stepAnswered (check.subCommand));
    }

    awaitingReply = inFlight.empty() ? 0 : 1;
    return true;
}

int MidiController::queuedReplyCount() const
{
    const juce::ScopedLock sl (receiveLock);
    return (int) receivedReplies.size();
}

int MidiController::droppedReplyCount() const
{
    const juce::ScopedLock sl (receiveLock);
    return droppedReplies;
}

void MidiController::handleMessage (const juce::Message& message)
{
    if (const auto* posted = dynamic_cast<const AsyncCall*> (&message))
    {
        posted->call();
        return;
    }

    const auto* async = dynamic_cast<const AsyncMessage*> (&message);

    if (async == nullptr)
        return;

    switch (async->kind)
    {
        case ASYNC_INFO:
            notify ([async] (Listener& l) { l.noticeRaised (async->text); });
            break;

        case ASYNC_REPLY:
            processReply();
            break;

        case ASYNC_STATUS:
            setStatus (async->text);
            break;

        default:
            break;
    }
}

void MidiController::processReply()
{
    std::vector<std::function<void()>> toTell;

    {
        // Taken first: no reply is chained on arrival while one before it is being applied. The listeners are told
        // once it is let go, so that replies arriving while a page redraws go on at once.
        const LinkLock::ScopedLockType link (controllerLock);
        const juce::ScopedValueSetter<std::vector<std::function<void()>>*> held (heldNotices, &toTell);
        applyNextReply();
    }

    for (auto& tell : toTell)
        tell();
}

void MidiController::applyNextReply()
{
    ReceivedReply arrived;

    {
        const juce::ScopedLock rl (receiveLock);

        if (receivedReplies.empty())
            return;

        arrived = std::move (receivedReplies.front());
        receivedReplies.pop_front();

        if (! arrived.chained)
            --unchainedReplies;
    }

    const auto& reply = arrived.bytes;
    replyLength = juce::jmin (reply.size(), replyBuffer.size());
    std::copy (reply.begin(), reply.begin() + (std::ptrdiff_t) replyLength, replyBuffer.begin());

    if (! sysex::isAcceptedReply (replyBuffer.data(), replyLength))
        return;

    const auto inFlightBefore = inFlight.size();
    std::uint8_t nextCommand = 0xFF, nextSubCommand = 0xFF;
    const auto result = parseReply (nextCommand, nextSubCommand, &arrived);

    // A bootloader status that happens to equal "nothing pending" is still a failure.
    if (result == SYSX_OK || (result == SYSX_ERR_NOTHING_PENDING && ! lastResultFromDevice))
    {
        awaitingReply = inFlight.empty() ? 0 : 1;
        armTimeoutTimer();

        // A reply that answered nothing in flight (late, doubled, for another input) continues no chain.
        const auto answered = lastReplyAnswered || inFlightBefore == 0;

        if (! arrived.chained && result == SYSX_OK && answered && nextCommand != 0xFF && nextSubCommand != 0xFF)
            buildAndSend (nextCommand, nextSubCommand);

        return;
    }

    const auto upgradeFailed = sequencer.replyFailed (result);

    if (! upgradeFailed.empty())
    {
        // A failure ends the upgrade: nothing it sent is awaited any more, so no time-out overwrites the result.
        inFlight.clear();
        awaitingReply = 0;
        stopTimer();
        carryOut (upgradeFailed);
    }
    else if (lastResultFromDevice)
    {
        // Shown whatever its value: the codes the settings report passes over are the tool's own.
        setStatus (settingsErrorText (result));
        notify ([result] (Listener& l) { l.settingsFailed (result); });
        endTransfer (TransferEnd::Outcome::failed, result);
    }
    else
    {
        reportSettingsError (result);
    }
}

bool MidiController::answersInFlight (const sysex::ReplyCheck& check)
{
    const auto match = std::find_if (inFlight.begin(), inFlight.end(), [&check] (const InFlight& request)
    {
        return request.command == check.command
            && request.subCommand == check.subCommand
            && request.input == (check.command == SYSX_CMD_READ || check.command == SYSX_CMD_WRITE ? check.input : -1);
    });

    if (match == inFlight.end())
        return false;

    answeredMark = match->mark;
    inFlight.erase (match);
    return true;
}

int MidiController::parseReply (std::uint8_t& nextCommand, std::uint8_t& nextSubCommand)
{
    return parseReply (nextCommand, nextSubCommand, nullptr);
}

int MidiController::parseReply (std::uint8_t& nextCommand, std::uint8_t& nextSubCommand, const ReceivedReply* arrived)
{
    const LinkLock::ScopedLockType link (controllerLock);

    const auto chained = arrived != nullptr && arrived->chained;
    nextCommand = 0xFF;
    nextSubCommand = 0xFF;
    lastReplyAnswered = false;

    const auto check = sysex::checkReply (replyBuffer.data(), replyLength, portCount());
    lastResultFromDevice = check.fromDevice;

    if (check.result != SYSX_OK)
        return check.result;

    // Only the request this reply answers stops waiting; requests sent while applying it keep their time-out.
    // One chained on arrival has already answered its request.
    lastReplyAnswered = chained || answersInFlight (check);

    if (chained)
        answeredMark = arrived->answeredMark;

    switch (check.command)
    {
        case SYSX_CMD_INFO:
            // A copy of an answer already handled would start everything again.
            if (lastReplyAnswered || (inFlight.empty() && linkMode == 255))
                handleInfoReply (chained);
            break;

        case SYSX_CMD_READ:
        case SYSX_CMD_WRITE:
            applySettingsReply (check, nextCommand, nextSubCommand, arrived == nullptr || ! chained || arrived->endedTransfer);
            break;

        case SYSX_CMD_ICSP:
            // A bootloader reply moves the programming on only when it answers the step in flight.
            if (lastReplyAnswered && ! chained)
                carryOut (sequencer.stepAnswered (check.subCommand));
            break;

        default:
            break;
    }

    return SYSX_OK;
}

void MidiController::applySettingsReply (const sysex::ReplyCheck& check, std::uint8_t& nextCommand, std::uint8_t& nextSubCommand,
                                         bool mayEndTransfer)
{
    const auto block = check.subCommand;
    const auto input = check.input;
    const auto isRead = check.command == SYSX_CMD_READ;
    // The data of a read reply follows its input byte; checkReply has seen that it is all there.
    constexpr std::size_t dataStart = 10;
    const auto next = isRead ? settings.applyRead (block, input, replyBuffer.data() + dataStart, replyLength - juce::jmin (replyLength, dataStart))
                             : settings.applyWriteAck (block, input, lastReplyAnswered, answeredMark);

    notify ([block, input, isRead] (Listener& l) { l.settingsReplyApplied (block, input, isRead); });

    if (mayEndTransfer)
        reportTransferDone();

    if (next != 255)
    {
        nextCommand = (std::uint8_t) check.command;
        nextSubCommand = (std::uint8_t) next;
    }
}

//==============================================================================
void MidiController::handleInfoReply (bool chained)
{
    updateUpgraderButtons();
    linkMode = decodeDeviceInfo();

    // While the upgrade waits for the bootloader of the interface it restarted, any other is left alone.
    if (isAwaitingBootloader())
    {
        const auto leave = sequencer.bootloaderAnswered (serialNumber, interfaceName (productKind, serialNumber));

        if (! leave.empty())
        {
            carryOut (leave);
            return;
        }
    }

    if (! claimInterface())
        return;

    if (linkMode == 1)
    {
        // The device came back running its application: the restart did not take, so that upgrade is over.
        if (isAwaitingBootloader())
            endUpgrade();

        // Chained on arrival, the read has begun already.
        if (! chained)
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
        awaitingReply = 0;
        inFlight.clear();
        stopTimer();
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

void MidiController::leaveBootloaderAlone()
{
    // Its ports are let go without ending the upgrade, which waits on for its own bootloader.
    deviceSearch.passOver (deviceSearch.inputIdentifier);
    awaitingReply = 0;
    inFlight.clear();
    stopTimer();
    closeInput();
    closeOutput();
    linkMode = 255;
    ++linkCount;
    deviceSearch.connectionEnded();
    notify ([] (Listener& l) { l.informationTextChanged ("Information: No device connected"); });
}

juce::String MidiController::interfaceName (int kind, const std::array<std::uint32_t, 3>& serial)
{
    const juce::String model (products::modelNameOfCode (products::codeOf (kind)));
    return (model.isEmpty() ? juce::String ("interface") : model) + " " + settingsfile::serialText (serial);
}

int MidiController::kindInInfo (const std::uint8_t* reply)
{
    // The application gives its product code, the bootloader the kind itself.
    const auto code = sysex::unpackByte (reply[11], reply[12]);
    return code >= 0x14 && code <= 0x17 ? code - 0x13 : (int) code;
}

int MidiController::decodeDeviceInfo()
{
    const auto* reply = replyBuffer.data();
    const auto productByte = reply[5];
    juce::String modelName (products::modelNameOfCode (productByte));
    const auto result = productByte == 0x00 ? 0 : 1;

    const auto major = reply[10] & 0x0F;
    const auto minor = reply[9] & 0x0F;
    const auto version = juce::String::formatted ("%1d.%1d", major, minor).getFloatValue();
    firmwareVersion = (float) juce::roundToInt (version * 10.0f) / 10.0f;
    firmwareMajor = major;
    firmwareMinor = minor;

    const auto kind = kindInInfo (reply);

    if (result == 0)
        modelName = juce::String::formatted ("Vexlo Q%dPORT Bootloader", 2 * kind);

    auto text = modelName + juce::String::formatted ("\nFirmware: V%d.%d\nSerial: ", major, minor);

    productKind = kind;
    sequencer.setProduct (kind);
    resetSettingsModels();

    for (size_t w = 0; w < serialNumber.size(); ++w)
    {
        serialNumber[w] = sysex::unpackWord32 (reply + 13 + 5 * w);
        text << juce::String::toHexString ((juce::int64) serialNumber[w]).toUpperCase().paddedLeft ('0', 8);
    }

    // Told in order with what follows from this reply: a later reply's failure must not reach the listeners first.
    notify ([text] (Listener& l) { l.informationTextChanged (text); });
    return result;
}

DeviceIdentity MidiController::identity() const
{
    return { productKind, linkMode == 0, firmwareMajor, firmwareMinor, serialNumber };
}

//==============================================================================
void MidiController::timerCallback()
{
    const LinkLock::ScopedLockType link (controllerLock);

    const int wasAwaiting = awaitingReply;
    awaitingReply = 0;

    if (wasAwaiting != 1)
    {
        inFlight.clear();
        stopTimer();
        return;
    }

    const auto now = monotonicMs();
    const auto expired = std::any_of (inFlight.begin(), inFlight.end(),
                                      [now] (const InFlight& request) { return now >= request.deadline; });

    if (! expired && ! inFlight.empty())
    {
        awaitingReply = 1;
        armTimeoutTimer();
        return;
    }

    // An answer that has arrived is no time-out: replies a busy message thread has not heard yet come first.
    if (queuedReplyCount() > 0)
    {
        awaitingReply = 1;
        startTimer (queuedReplyRecheckMs);
        return;
    }

    handleTimeout();
}

void MidiController::handleTimeout()
{
    const auto programmingInFlight = std::any_of (inFlight.begin(), inFlight.end(), [] (const InFlight& r) { return r.command == SYSX_CMD_ICSP; });
    const auto programming = sequencer.endsOnTimeout (programmingInFlight);
    transferCutShort = hasUnsentTransfers();
    stopTimer();
    inFlight.clear();
    postInfo ("Sysex Timeout\nNo answer received from the connected device");

    // The upgrade's own failure shows its result; any other time-out, one while the upgrade waits for its bootloader
    // included, the settings error.
    if (! programming)
        setStatus (settingsErrorText (SYSX_ERR_TIMEOUT));

    carryOut (sequencer.timedOut (programmingInFlight));

    settings.clearTransferMarks();
    updateActivity();

    if (! programming && linkMode == 1)
    {
        // The pages show what is known; they are not left waiting for an answer that will not come.
        setPagesEditState (true, true, (int) EditState::Normal);
        notify ([] (Listener& l) { l.settingsFailed (SYSX_ERR_TIMEOUT); });
    }

    endTransfer (TransferEnd::Outcome::failed, SYSX_ERR_TIMEOUT);
}

bool MidiController::hasUnsentTransfers() const
{
    for (int block = 0; block < SettingsBlock::count; ++block)
    {
        for (int input = 0; input < products::maxInputs; ++input)
        {
            const auto sent = std::any_of (inFlight.begin(), inFlight.end(), [block, input] (const InFlight& r)
            {
                return (r.command == SYSX_CMD_READ || r.command == SYSX_CMD_WRITE) && r.subCommand == block && r.input == input;
            });

            if ((settings.writePending (block, input) || settings.readPending (block, input)) && ! sent)
                return true;
        }
    }

    return false;
}

//==============================================================================
void MidiController::callAfterAtLeast (int milliseconds, std::function<void()> callback)
{
    callAt (monotonicMs() + milliseconds, std::move (callback));
}

class MidiController::WaitingCall : public juce::Timer
{
public:
    WaitingCall (MidiController& controller, double due, std::function<void()> toCall)
        : owner (controller), dueMs (due), callback (std::move (toCall))
    {
    }

    void timerCallback() override     { owner.fireWaitingCall (*this); }

    MidiController& owner;
    const double dueMs;
    std::function<void()> callback;
};

void MidiController::callAt (double dueMs, std::function<void()> callback)
{
    const auto remaining = dueMs - monotonicMs();

    if (remaining <= 0.0)
    {
        callback();
        return;
    }

    waitingCalls.push_back (std::make_unique<WaitingCall> (*this, dueMs, std::move (callback)));
    waitingCalls.back()->startTimer (linkclock::realMs (remaining));
}

void MidiController::fireWaitingCall (WaitingCall& call)
{
    const LinkLock::ScopedLockType link (controllerLock);

    const auto remaining = call.dueMs - monotonicMs();

    // A timer may fire early (by up to a tick of JUCE's timer thread): then it waits out the rest.
    if (remaining > 0.0)
    {
        call.startTimer (linkclock::realMs (remaining));
        return;
    }

    const auto found = std::find_if (waitingCalls.begin(), waitingCalls.end(), [&call] (const auto& c) { return c.get() == &call; });

    if (found == waitingCalls.end())
        return;

    // Out of the list before it runs, since the callback may wait again; the timer goes when this returns.
    std::unique_ptr<WaitingCall> done (std::move (*found));
    waitingCalls.erase (found);
    done->stopTimer();
    const auto callback = std::move (done->callback);
    callback();
}

//==============================================================================
bool MidiController::editRouting (int input, std::uint8_t outputs)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // The application's settings are not there to edit while its firmware is replaced.
    if (isUpgrading())
        return false;

    return settings.editRouting (input, outputs);
}

bool MidiController::editChannelFilter (int input, std::uint16_t channels)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // The application's settings are not there to edit while its firmware is replaced.
    if (isUpgrading())
        return false;

    return settings.editChannelFilter (input, channels);
}

bool MidiController::editMessageFilter (int input, const std::array<std::uint8_t, sysex::messageFilterSlots>& statuses)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // The application's settings are not there to edit while its firmware is replaced.
    if (isUpgrading())
        return false;

    return settings.editMessageFilter (input, statuses);
}

void MidiController::writeRouting()
{
    const LinkLock::ScopedLockType link (controllerLock);

    postStatus ("Writing router settings...");
    markAllInputs (SettingsBlock::Routing);
    buildAndSend (SYSX_CMD_WRITE, SettingsBlock::Routing);
}

void MidiController::writeEdits()
{
    const LinkLock::ScopedLockType link (controllerLock);

    const auto block = firstWriteBlock();

    if (block != 255)
        buildAndSend (SYSX_CMD_WRITE, (std::uint8_t) block);
}

bool MidiController::readAgain()
{
    const LinkLock::ScopedLockType link (controllerLock);

    if (linkMode != 1 || isUpgrading() || awaitingReply != 0 || firstPendingBlock() != 255)
        return false;

    postStatus ("Reading the settings again...");
    startReadAll();
    return true;
}

void MidiController::resetRouting (bool write)
{
    const LinkLock::ScopedLockType link (controllerLock);

    if (write && (isUpgrading() || ! interfaceHold.isHeld()))
        return;

    settings.resetRouting (productKind, write);

    if (write)
        writeRouting();
}

void MidiController::resetFilters (bool write)
{
    const LinkLock::ScopedLockType link (controllerLock);

    if (write && (isUpgrading() || ! interfaceHold.isHeld()))
        return;

    settings.resetFilters (productKind, write);

    if (! write)
        return;

    postStatus ("Writing filter settings...");
    markAllInputs (SettingsBlock::ChannelFilter);
    markAllInputs (SettingsBlock::MessageFilter);
    buildAndSend (SYSX_CMD_WRITE, SettingsBlock::ChannelFilter);
}

//==============================================================================
bool MidiController::loadImage (const std::array<std::uint8_t, products::imageCapacity>& image, std::uint32_t length)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // The running upgrade programs its own copy; nothing loaded meanwhile replaces it.
    if (isUpgrading())
        return false;

    if (length > 0)
        loadedImage = image;

    loadedLength = length;
    return true;
}

void MidiController::unloadImage()
{
    const LinkLock::ScopedLockType link (controllerLock);

    if (! isUpgrading())
        loadedLength = 0;
}

//==============================================================================
// The search's client: what the link does when the search finds or loses its interface.

bool MidiController::isAwaitingReply() const
{
    // Replies still on their way to the message thread are heard before the ports are looked at: the answer to FINISH
    // may wait there while the interface restarts and its bootloader's ports go.
    if (queuedReplyCount() > 0)
        return true;

    // While the bootloader is programmed the ports are watched all the same: an interface pulled out is reported
    // at once, with how to finish, rather than after the reply's time-out.
    return awaitingReply != 0 && ! isProgramming();
}

bool MidiController::isTransferring() const
{
    return firstPendingBlock() != 255;
}

bool MidiController::hasPortsOpen (const juce::String& inputId, const juce::String& outputId) const
{
    return midiInput != nullptr && midiOutput != nullptr
        && midiInput->getIdentifier() == inputId && midiOutput->getIdentifier() == outputId
        && ! midiInput->hasGone() && ! midiOutput->hasGone();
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
    const LinkLock::ScopedLockType link (controllerLock);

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
    const LinkLock::ScopedLockType link (controllerLock);

    disconnect();
}

void MidiController::restartDeviceSearch()
{
    const LinkLock::ScopedLockType link (controllerLock);

    ++linkCount;
    deviceSearch.restart();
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
    const LinkLock::ScopedLockType link (controllerLock);

    // The upgrade cannot go on with the device gone: say so while the bootloader is still the one named, and how to finish.
    carryOut (sequencer.interfaceGone());

    awaitingReply = 0;
    stopTimer();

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

//==============================================================================
void MidiController::startUpgrade()
{
    const LinkLock::ScopedLockType link (controllerLock);

    // One upgrade at a time: a second start would restart the bootloader's sequence under the running one.
    if (isUpgrading())
        return;

    const auto refuse = [this] (const juce::String& reason)
    {
        notify ([reason] (Listener& l) { l.upgradeRefused (reason); });
    };

    if (productKind == products::noKind)
        return refuse ("Please select a product");

    const auto& scan = deviceSearch.lastScan();

    if (deviceSearch.inputDeviceIndex < 0 || deviceSearch.inputDeviceIndex >= (int) scan.inputItems.size())
        return refuse ("Please select MIDI input");

    if (deviceSearch.outputDeviceIndex < 0 || deviceSearch.outputDeviceIndex >= (int) scan.outputItems.size())
        return refuse ("Please select MIDI output");

    if (loadedLength == 0)
        return refuse ("Please select a firmware");

    if (! interfaceHold.isHeld())
        return refuse (interfaceHold.isRefused() ? interfaceHold.refusal().text() : juce::String ("Please wait until the interface has answered"));

    if (openInput (deviceSearch.inputIdentifier) < 0 || openOutput (deviceSearch.outputIdentifier) < 0)
        return;

    if (linkMode != 0)
    {
        // Built before the upgrade begins: one whose restart cannot be sent does not begin.
        if (buildRequest (SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER, nullptr, 0) != SYSX_OK)
            return;

        carryOut (beginUpgrade (true));
        return;
    }

    carryOut (beginUpgrade (false));
    startProgramming();
}

UpgradeSequencer::Actions MidiController::beginUpgrade (bool restartFirst)
{
    const LinkLock::ScopedLockType link (controllerLock);

    // Its own copy: nothing loaded while it runs reaches the device.
    auto actions = sequencer.begin (loadedImage.data(), loadedImage.size(), loadedLength,
                                    serialNumber, interfaceName (productKind, serialNumber), restartFirst);
    updateActivity();
    updateUpgraderButtons();
    return actions;
}

void MidiController::startProgramming()
{
    const LinkLock::ScopedLockType link (controllerLock);

    const auto actions = sequencer.startProgramming();
    setPagesEditState (true, true, (int) EditState::Off);
    carryOut (actions);
}

void MidiController::carryOut (const UpgradeSequencer::Actions& actions)
{
    const LinkLock::ScopedLockType link (controllerLock);

    using Kind = UpgradeSequencer::Action::Kind;

    for (const auto& action : actions)
    {
        switch (action.kind)
        {
            case Kind::showStatus:
                postStatus (action.text);
                break;

            case Kind::enterStage:
                notify ([stage = action.stage] (Listener& l) { l.upgradeStageChanged (stage); });
                break;

            case Kind::reportProgress:
                notify ([done = action.bytesDone, total = action.bytesTotal] (Listener& l) { l.upgradeProgress (done, total); });
                break;

            case Kind::restart:
                restartIntoBootloader (action.delayMs);
                break;

            case Kind::send:
                buildAndSend (SYSX_CMD_ICSP, action.subCommand, action.wordCount > 0 ? action.words.data() : nullptr, action.wordCount);
                break;

            case Kind::wait:
                callAt (action.dueMs, [this, id = action.waitId] { carryOut (sequencer.waitElapsed (id)); });
                break;

            case Kind::lookForBootloader:
                deviceSearch.tick();
                break;

            case Kind::leaveAlone:
                leaveBootloaderAlone();
                break;

            case Kind::warn:
                notify ([text = action.text] (Listener& l) { l.noticeRaised (text); });
                break;

            case Kind::finish:
                upgradeEnded (action.code, action.showResult);
                break;
        }
    }
}

void MidiController::restartIntoBootloader (int pauseMs)
{
    forgetApplicationSettings();
    sendRequest (0.0f);

    // A bootloader listed now is not the one this interface becomes: nothing is sent to it.
    deviceSearch.passOver (portsearch::bootloaderInputs (MidiPortSystem::get().getInputs()));

    // The application's ports go with the restart; the bootloader's are opened when the search finds them.
    closeInput();
    closeOutput();

    // Paused meanwhile: the search would take the vanishing ports for an unplug and forget the image.
    deviceSearch.stop();
    callAfterAtLeast (pauseMs, [this]
    {
        restartDeviceSearch();
        carryOut (sequencer.restartPauseOver());
    });
}

void MidiController::upgradeEnded (int code, bool showResult)
{
    // The image was meant for the interface restarted: no other bootloader found later may take it.
    if (code == bootloaderNotFound)
        loadedLength = 0;

    afterUpgrade();

    if (showResult)
        setStatus (upgradeResultText (code));

    notify ([code] (Listener& l) { l.upgradeFinished (code); });
}

void MidiController::endUpgrade()
{
    const LinkLock::ScopedLockType link (controllerLock);

    sequencer.end();
    afterUpgrade();
}

void MidiController::afterUpgrade()
{
    deviceSearch.passOver (juce::StringArray());
    updateActivity();
    updateUpgraderButtons();
}

void MidiController::updateUpgraderButtons()
{
    notify ([] (Listener& l) { l.upgradeStateChanged(); });
}

bool MidiController::cancelUpgrade()
{
    const LinkLock::ScopedLockType link (controllerLock);

    if (! isUpgrading())
        return false;

    // Nothing that was sent is awaited any more, and nothing waiting for its delay goes out.
    inFlight.clear();
    awaitingReply = 0;
    stopTimer();
    carryOut (sequencer.cancel());
    return true;
}

void MidiController::finishUpgrade (int code)
{
    const LinkLock::ScopedLockType link (controllerLock);

    carryOut (sequencer.finish (code));
}

juce::String MidiController::upgradeResultText (int code) const
{
    return sequencer.resultText (code, linkMode == 0);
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
