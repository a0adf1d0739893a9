/*
 * Turns what the link reports about one upgrade into ordered lists of Actions for the link to
 * carry out, and never sends or times anything itself. With a restart, begin asks for the restart
 * and a bootloader wait, restartPauseOver starts the port search, bootloaderAnswered passes over
 * other interfaces, and startProgramming starts the steps. Each step runs START, CONFIRM, then
 * ADDRESS and DATA pairs for each chunk, then FINISH, moved on by waitElapsed and stepAnswered
 * through nextStep. currentStep, address and the wait fields (stepWaiting, waitPending, waitCount)
 * are shared by every entry point, and flashProgress decides how finish and interfaceGone read a
 * lost answer.
 */
#include "UpgradeSequencer.h"

#include <algorithm>
#include <utility>

namespace
{
    using Action = UpgradeSequencer::Action;
    using Kind = Action::Kind;

    // Every helper below starts from a default Action and sets only the fields its kind uses.
    Action actionOf (Kind kind)
    {
        Action action;
        action.kind = kind;
        return action;
    }

    Action statusAction (const juce::String& text)
    {
        auto action = actionOf (Kind::showStatus);
        action.text = text;
        return action;
    }

    Action stageAction (UpgradeStage stage)
    {
        auto action = actionOf (Kind::enterStage);
        action.stage = stage;
        return action;
    }

    // START, CONFIRM and FINISH carry no words and leave wordCount at 0; ADDRESS passes one word
    // and DATA a whole chunk.
    Action sendAction (std::uint8_t subCommand, const std::uint32_t* words = nullptr, std::size_t wordCount = 0)
    {
        auto action = actionOf (Kind::send);
        action.subCommand = subCommand;

        if (words != nullptr)
        {
            // Clamped to the array's capacity, so a larger wordCount can never copy past
            // action.words.
            action.wordCount = (std::uint8_t) std::min (wordCount, action.words.size());
            std::copy (words, words + action.wordCount, action.words.begin());
        }

        return action;
    }

    Action endWith (int code, bool showResult)
    {
        auto action = actionOf (Kind::finish);
        action.code = code;
        action.showResult = showResult;
        return action;
    }
}

// The fallback clock is the one that waitFor stamps dueMs with and waitElapsed compares against,
// so both read the same clock.
UpgradeSequencer::UpgradeSequencer (std::function<double()> clockMs) : clock (std::move (clockMs))
{
    if (clock == nullptr)
        clock = [] { return juce::Time::getMillisecondCounterHiRes(); };
}

//==============================================================================
void UpgradeSequencer::setProduct (int kind)
{
    if (! products::isProduct (kind))
        return;

    // For example, a 512 KB product gives flashEndAddress 524288, and applicationSize is what lies
    // between applicationStart and that end.
    flashSizeKB = products::flashKBOf (kind);
    flashEndAddress = (std::uint32_t) flashSizeKB * 1024u;
    applicationSize = flashEndAddress - products::applicationStart;
}

//==============================================================================
UpgradeSequencer::Actions UpgradeSequencer::begin (const std::uint8_t* bytes, std::size_t size, std::uint32_t imageBytes,
                                                   const SerialNumber& targetSerial, const juce::String& targetName, bool restartFirst)
{
    // The image is copied, so the caller's buffer may change or go away afterwards; with null
    // bytes the copy is empty and fillChunk fills every word as erased.
    if (bytes != nullptr)
        image.assign (bytes, bytes + size);
    else
        image.clear();

    length = imageBytes;
    running = true;
    awaitingBootloader = restartFirst;
    target = targetSerial;
    targetText = targetName;
    passedOverText = {};
    flashProgress = FlashState::untouched;
    currentStep = UpgradeStep::Start;
    address = products::applicationStart;
    stepWaiting = false;
    waitPending = false;

    // Without a restart the bootloader is already there, and nothing happens until the link calls
    // startProgramming.
    if (! restartFirst)
        return {};

    // The link waits restartPauseMs before looking at the ports. Because stepWaiting is false, the
    // bootloader wait that is issued alongside ends in bootloaderNotFound if it elapses
    // unanswered.
    auto restart = actionOf (Kind::restart);
    restart.delayMs = restartPauseMs;

    // The bootloader wait runs from the restart request: past its deadline nothing more is looked for.
    return { statusAction ("Restarting in Bootloader mode..."), stageAction (UpgradeStage::restarting), restart, waitFor (bootloaderWaitMs) };
}

UpgradeSequencer::Actions UpgradeSequencer::restartPauseOver()
{
    if (! isAwaitingBootloader())
        return {};

    // The bootloader's ports are looked for now, and then often until they are there.
    return { stageAction (UpgradeStage::waitingForBootloader), actionOf (Kind::lookForBootloader) };
}

UpgradeSequencer::Actions UpgradeSequencer::bootloaderAnswered (const SerialNumber& serial, const juce::String& name)
{
    // Only the interface the upgrade restarted is programmed: another one in its bootloader is left as it is.
    if (! isAwaitingBootloader() || serial == target)
        return {};

    // Each name is added once, comma-separated: "A" and then "B" gives "A, B". resultText quotes
    // the list if the bootloader is never found.
    if (! passedOverText.contains (name))
        passedOverText << (passedOverText.isEmpty() ? "" : ", ") << name;

    auto leave = actionOf (Kind::leaveAlone);
    leave.text = name;
    return { leave, statusAction ("Left alone the bootloader of another interface (" + name + "); waiting for the " + targetText + "...") };
}

// nextStep at Start issues a new wait with a higher id, which makes the still-pending bootloader
// wait stale.
UpgradeSequencer::Actions UpgradeSequencer::startProgramming()
{
    awaitingBootloader = false;
    currentStep = UpgradeStep::Start;
    return nextStep();
}

// An early call gets back the same waitId and dueMs, so the link simply waits again for the time
// that remains.
UpgradeSequencer::Actions UpgradeSequencer::waitElapsed (int waitId)
{
    // A later wait, the end of the upgrade or a lost link makes a wait stale.
    if (! waitPending || waitId != waitCount)
        return {};

    // Called early, it waits out the rest.
    if (clock() < waitDueMs)
    {
        auto again = actionOf (Kind::wait);
        again.dueMs = waitDueMs;
        again.waitId = waitId;
        return { again };
    }

    waitPending = false;

    // A wait that does not belong to a step is the bootloader wait: it fails the upgrade only
    // while the bootloader is still awaited.
    if (! stepWaiting)
        return isAwaitingBootloader() ? finish (bootloaderNotFound) : Actions();

    stepWaiting = false;

    // A step's wait over means its delay has passed, and the request is sent now; the answer then
    // comes through stepAnswered.
    if (currentStep == UpgradeStep::Start)
    {
        // From here on the bootloader may erase the flash.
        flashProgress = FlashState::incomplete;
        return { sendAction (SYSX_CMD_ICSP_START) };
    }

    if (currentStep == UpgradeStep::Confirm)
    {
        // Once confirmed, the bootloader takes the image from the start of the application on.
        address = products::applicationStart;
        return { sendAction (SYSX_CMD_ICSP_CONFIRM) };
    }

    return {};
}

// This uses the same tests as stepAnswered for ADDRESS and DATA, so the link can tell beforehand
// that an answer will move the upgrade on.
bool UpgradeSequencer::isChainedAnswer (int subCommand) const
{
    return running && ! awaitingBootloader
        && ((subCommand == SYSX_CMD_ICSP_ADDRESS && currentStep == UpgradeStep::Address)
            || (subCommand == SYSX_CMD_ICSP_DATA && currentStep == UpgradeStep::Data));
}

UpgradeSequencer::Actions UpgradeSequencer::stepAnswered (int subCommand)
{
    // Only the step sent moves on: nothing is awaited while the bootloader is looked for or a step waits for its delay.
    if (! running || awaitingBootloader || stepWaiting)
        return {};

    // Each answer counts only for the step awaited, so a repeated or out-of-order answer returns
    // nothing and cannot move the upgrade on twice.
    const auto answers = [this] (int step) { return currentStep == step; };

    switch (subCommand)
    {
        case SYSX_CMD_ICSP_START:
            if (! answers (UpgradeStep::Start))
                return {};

            currentStep = UpgradeStep::Confirm;
            return nextStep();

        case SYSX_CMD_ICSP_CONFIRM:
            if (! answers (UpgradeStep::Confirm))
                return {};

            currentStep = UpgradeStep::Address;
            return nextStep();

        case SYSX_CMD_ICSP_ADDRESS:
            if (! answers (UpgradeStep::Address))
                return {};

            currentStep = UpgradeStep::Data;
            return nextStep();

        case SYSX_CMD_ICSP_DATA:
        {
            if (! answers (UpgradeStep::Data))
                return {};

            // Take 64 words (256 bytes) per chunk and length 1000. After the DATA at offset 768
            // the offset is 1024, which is not below 1000, so the step stays Data; nextStep then
            // finds fillChunk returning 0 and moves on to FINISH.
            address += chunkBytes;
            Actions actions { progress() };

            if (address - products::applicationStart < length)
                currentStep = UpgradeStep::Address;

            const auto next = nextStep();
            actions.insert (actions.end(), next.begin(), next.end());
            return actions;
        }

        case SYSX_CMD_ICSP_FINISH_SUCCESS:
            return answers (UpgradeStep::Finish) ? finish (SYSX_OK) : Actions();

        default:
            return {};
    }
}

// A failed reply before START is answered changes nothing; once past Start, any failure ends the
// upgrade with that result.
UpgradeSequencer::Actions UpgradeSequencer::replyFailed (int result)
{
    // An answer to START that fails its checks is not yet the upgrade's: START's own time-out ends it.
    if (currentStep <= UpgradeStep::Start)
        return {};

    return finish (result);
}

bool UpgradeSequencer::endsOnTimeout (bool programmingRequestInFlight) const
{
    // A programming step that goes unanswered ends the upgrade, the first one (START) included.
    return currentStep > UpgradeStep::Start || programmingRequestInFlight;
}

// A time-out while waiting for the bootloader ends the upgrade without showing a result, because
// the link reports the time-out itself.
UpgradeSequencer::Actions UpgradeSequencer::timedOut (bool programmingRequestInFlight)
{
    if (endsOnTimeout (programmingRequestInFlight))
        return finish (SYSX_ERR_TIMEOUT);

    // The device that should have come back as the bootloader does not say who it is: that upgrade is over, with
    // nothing programmed.
    if (isAwaitingBootloader())
    {
        end();
        return { endWith (SYSX_ERR_TIMEOUT, false) };
    }

    return {};
}

// finish has already turned the time-out into finishUnconfirmed when every block was written, so
// the warning is added only while the flash is incomplete.
UpgradeSequencer::Actions UpgradeSequencer::interfaceGone()
{
    if (! isProgramming())
        return {};

    auto actions = finish (SYSX_ERR_TIMEOUT);

    // After FINISH the interface restarts into its new firmware: its ports going is no loss.
    if (flashProgress != FlashState::programmed)
    {
        auto warning = actionOf (Kind::warn);
        warning.text = lostInterfaceNotice;
        actions.push_back (warning);
    }

    return actions;
}

UpgradeSequencer::Actions UpgradeSequencer::cancel()
{
    if (! running)
        return {};

    end();
    return { endWith (cancelled, true) };
}

// Worked case: with flashProgress programmed, SYSX_ERR_CHECKSUM becomes finishUnconfirmed. Any
// other code, or any code before FINISH was sent, is passed on unchanged.
UpgradeSequencer::Actions UpgradeSequencer::finish (int code)
{
    // With every block written and acknowledged, an answer to FINISH that is lost or garbled leaves the new firmware
    // programmed; only the bootloader's own refusal is a failure then.
    const auto answerLost = code == SYSX_ERR_TIMEOUT || code == SYSX_ERR_NO_EOX || code == SYSX_ERR_CHECKSUM || code == SYSX_ERR_UNKNOWN;

    if (flashProgress == FlashState::programmed && answerLost)
        code = finishUnconfirmed;

    end();
    return { endWith (code, true) };
}

// flashProgress and address are left as they are, so flashState and programAddress still describe
// the last upgrade after it ends.
void UpgradeSequencer::end()
{
    currentStep = UpgradeStep::Start;
    linkReset();
    image = {};
    length = 0;
}

// Clearing waitPending makes any outstanding wait a no-op in waitElapsed; the step, the address
// and the image copy are kept.
void UpgradeSequencer::linkReset()
{
    stepWaiting = false;
    waitPending = false;
    running = false;
    awaitingBootloader = false;
}

//==============================================================================
int UpgradeSequencer::fillChunk (std::uint32_t chunkAddress, std::uint32_t* words) const
{
    // The end-of-image test uses the member address, the program address, not chunkAddress.
    if (chunkAddress < products::applicationStart || chunkAddress >= flashEndAddress
         || address - products::applicationStart >= length)
        return 0;

    for (std::uint32_t k = 0; k < sysex::dataWordsPerChunk; ++k)
    {
        // A word is read, little-endian, only when all four of its bytes lie in both the
        // application area and the copy: bytes 01 02 03 04 give 04030201h. Any other word stays
        // erased.
        const auto offset = chunkAddress + 4 * k - products::applicationStart;

        if (offset + 3 < applicationSize && offset + 3 < image.size())
            words[k] = (std::uint32_t) image[offset]
                     | ((std::uint32_t) image[offset + 1] << 8)
                     | ((std::uint32_t) image[offset + 2] << 16)
                     | ((std::uint32_t) image[offset + 3] << 24);
        else
            words[k] = 0xFFFFFFFFu;
    }

    return (int) sysex::dataWordsPerChunk;
}

// The sequencer's own negative codes are tested first. Any other nonzero code is shown in hex, and
// the wording depends on whether the link was to a bootloader.
juce::String UpgradeSequencer::resultText (int code, bool bootloaderLink) const
{
    if (code == 0)
        return "FW upgrade finished with SUCCESS, please disconnect the device";

    if (code == cancelled)
        return "Upgrade stopped. " + juce::String (unfinishedAdvice);

    if (code == finishUnconfirmed)
        return "The firmware is programmed; the interface restarted before it confirmed the end: it runs the new firmware once it answers";

    if (code == bootloaderNotFound)
        return "The " + targetText + " did not come back as its bootloader within " + juce::String (bootloaderWaitMs / 1000)
             + " s, and nothing was programmed"
             + (passedOverText.isNotEmpty() ? "; the bootloader of another interface (" + passedOverText + ") answered and was left alone"
                                            : juce::String())
             + ": if the interface is in its bootloader, start the upgrade again; if not, unplug it and plug it back in.";

    if (! bootloaderLink)
        return juce::String::formatted ("Communication error: errorCode: %Xh, please disconnect the device", code);

    return juce::String::formatted ("FW upgrade finished errorCode: %Xh, please disconnect the device", code);
}

//==============================================================================
UpgradeSequencer::Actions UpgradeSequencer::nextStep()
{
    // START and CONFIRM are not sent here. They schedule a wait, and waitElapsed sends them once
    // the prescribed delay has passed.
    switch (currentStep)
    {
        case UpgradeStep::Start:
            return { stageAction (UpgradeStage::starting), statusAction ("Starting Fw upgrade (SYSX_CMD_ICSP_START)"),
                     waitThenSend (startDelayMs) };

        case UpgradeStep::Confirm:
            return { stageAction (UpgradeStage::confirming), statusAction ("Confirming Fw upgrade (SYSX_CMD_ICSP_CONFIRM)"),
                     waitThenSend (confirmDelayMs) };

        case UpgradeStep::Address:
        {
            Actions actions;

            // Only the first chunk announces the writing stage and a progress report of 0 bytes.
            if (address == products::applicationStart)
            {
                actions.push_back (stageAction (UpgradeStage::writing));
                actions.push_back (progress());
            }

            actions.push_back (sendAction (SYSX_CMD_ICSP_ADDRESS, &address, 1));
            return actions;
        }

        case UpgradeStep::Data:
        {
            std::uint32_t words[sysex::dataWordsPerChunk];

            if (fillChunk (address, words) == (int) sysex::dataWordsPerChunk)
            {
                // For example, an address 512 past applicationStart with length 1024 gives 50 %.
                const auto percent = (address * 100u - products::applicationStart * 100u) / length;
                return { statusAction (juce::String::formatted ("Programming Flash at address %x (%d %%)", (unsigned) address, (int) percent)),
                         sendAction (SYSX_CMD_ICSP_DATA, words, sysex::dataWordsPerChunk) };
            }

            // Every block is written and acknowledged: what is left is to tell the bootloader so.
            currentStep = UpgradeStep::Finish;
            // This is set before FINISH is answered, so that finish and interfaceGone can treat a
            // lost answer as a programmed flash.
            flashProgress = FlashState::programmed;
            return { stageAction (UpgradeStage::finishing), statusAction ("Finishing upgrade (SYSX_CMD_ICSP_FINISH_SUCCESS)"),
                     sendAction (SYSX_CMD_ICSP_FINISH_SUCCESS) };
        }

        default:
            return {};
    }
}

// stepWaiting tells waitElapsed that this wait belongs to the current step, to be sent, rather
// than to the bootloader search.
UpgradeSequencer::Action UpgradeSequencer::waitThenSend (int delayMs)
{
    stepWaiting = true;
    return waitFor (delayMs);
}

// Each wait takes a new id, which makes every earlier wait stale in waitElapsed.
UpgradeSequencer::Action UpgradeSequencer::waitFor (int delayMs)
{
    waitPending = true;
    waitDueMs = clock() + delayMs;

    auto action = actionOf (Kind::wait);
    action.dueMs = waitDueMs;
    action.waitId = ++waitCount;
    return action;
}

// This is clamped because address can pass the image end after the last chunk: with length 1000
// and an offset of 1024, bytesDone is 1000.
UpgradeSequencer::Action UpgradeSequencer::progress() const
{
    auto action = actionOf (Kind::reportProgress);
    action.bytesDone = std::min (address - products::applicationStart, length);
    action.bytesTotal = length;
    return action;
}
