#pragma once

#include "Products.h"
#include "SysexCodec.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

/** Where a running upgrade is, in the words a user would use. */
enum class UpgradeStage
{
    restarting,             // the device was asked to restart into its bootloader
    waitingForBootloader,   // and is looked for among the ports
    starting,
    confirming,
    writing,
    finishing
};

/** The programming step an upgrade sends next or waits to be answered; above Start an upgrade is running. */
namespace UpgradeStep
{
    enum : int
    {
        Start = 0,
        Confirm = 1,
        Address = 2,
        Data = 3,
        Finish = 4
    };
}

/**
    The firmware upgrade of one interface, from the restart into its bootloader to the answer to FINISH: the steps
    and the waits prescribed between them, its own copy of the image, the chunks it is sent in, the flash geometry of
    the product, how far the flash got and the result.

    It sends nothing itself and has no timer. The link tells it what happened (the upgrade began, a device answered
    while it waited for its bootloader, a step was answered or failed, a wait is over, a reply timed out, the interface
    went, the user stopped) and it answers with what the link is to do, in order: show a status, report a stage or
    progress, send a request now, wait until a time on the clock it was given, leave a bootloader alone, finish.

    No lock of its own: MidiController guards the one it holds with its lock (linkLock), since the answers to ADDRESS
    and DATA move it on from a MIDI thread. step() and flashState() may be read without the lock.
*/
class UpgradeSequencer
{
public:
    /** The result of an upgrade the user stopped; no code of the device or of the protocol has this value. */
    static constexpr int cancelled = -1;

    /** The result of an upgrade whose interface did not come back as its bootloader in time: nothing was programmed. */
    static constexpr int bootloaderNotFound = -2;

    /**
        The result of an upgrade whose every block was written and acknowledged, and whose end was not: the interface
        restarted (its ports went) or the answer to FINISH was lost. The new firmware is programmed.
    */
    static constexpr int finishUnconfirmed = -3;

    /** How long an upgrade looks for the bootloader of the interface it restarted before it gives up. */
    static constexpr int bootloaderWaitMs = 20000;

    /** After the restart request, before the ports are looked at again: the application's ports go meanwhile. */
    static constexpr int restartPauseMs = 1000;

    /** Before START and before CONFIRM. */
    static constexpr int startDelayMs = 500;
    static constexpr int confirmDelayMs = 100;

    /** Bytes of the image one ADDRESS and DATA pair programs. */
    static constexpr std::uint32_t chunkBytes = 4 * (std::uint32_t) sysex::dataWordsPerChunk;

    /** What the user is told when the interface goes while its bootloader is programmed. */
    static constexpr const char* lostInterfaceNotice
        = "Interface gone\nThe interface went away during the upgrade: plug it in again, the upgrade can be finished from the bootloader.";

    /** The upgrade was cancelled or lost midway: the interface is in its bootloader and takes a new upgrade there. */
    static constexpr const char* unfinishedAdvice
        = "The interface stays in its bootloader: plug it in again and start the upgrade once more, it can be finished from the bootloader.";

    /** How far the running or last upgrade got with the flash. */
    enum class FlashState
    {
        untouched,      // nothing was sent that changes the flash
        incomplete,     // START was sent: the flash may be erased or part written
        programmed      // every block was written and acknowledged, and FINISH sent
    };

    using SerialNumber = std::array<std::uint32_t, 3>;

    /** One thing the link is to do for the upgrade. */
    struct Action
    {
        enum class Kind
        {
            showStatus,         // text, posted behind what the link has posted already
            enterStage,         // stage
            reportProgress,     // bytesDone of bytesTotal
            restart,            // send the restart request the link built before the upgrade began, with no answer
                                // awaited; let go of the application's ports and look at the ports again after delayMs
            send,               // the programming request subCommand with its words, answered within the reply time-out
            wait,               // call waitElapsed (waitId) once the clock shows dueMs
            lookForBootloader,  // look at the ports now
            leaveAlone,         // let go of the interface that answered (text: its name), which is not the one upgraded
            warn,               // text: something the user must be told at once
            finish              // the upgrade is over with code; the status line tells it when showResult is set
        };

        Kind kind = Kind::showStatus;
        juce::String text;
        UpgradeStage stage = UpgradeStage::restarting;
        std::uint32_t bytesDone = 0, bytesTotal = 0;
        std::uint8_t subCommand = 0;
        std::array<std::uint32_t, sysex::dataWordsPerChunk> words {};
        std::uint8_t wordCount = 0;
        int delayMs = 0;
        double dueMs = 0.0;
        int waitId = 0;
        int code = SYSX_OK;
        bool showResult = true;
    };

    using Actions = std::vector<Action>;

    /** clockMs: milliseconds on a clock that never goes back, the one the link keeps its waits on (without one, real time). */
    explicit UpgradeSequencer (std::function<double()> clockMs);

    //==============================================================================
    // The product's flash.

    /** The flash geometry of that product kind; anything but a product keeps the last one. */
    void setProduct (int kind);

    int flashKB() const noexcept                    { return flashSizeKB; }
    /** The first address past the flash; 0 with no product yet, so that nothing of an image fits. */
    std::uint32_t flashEnd() const noexcept         { return flashEndAddress; }
    /** Bytes from the start of the application to flashEnd. */
    std::uint32_t appSize() const noexcept          { return applicationSize; }

    //==============================================================================
    // What happened, and what the link is to do now.

    /**
        Begins an upgrade with its own copy of the image: size bytes from bytes, of which imageBytes are the image and
        the rest is read by the last chunk. Nothing changed in that memory later reaches the device. The interface to
        program is targetSerial (targetName in sentences).

        With restartFirst the device runs its application: the link has the restart request ready, and the answer
        restarts it and waits for its bootloader. Without, the bootloader is there: call startProgramming.
    */
    Actions begin (const std::uint8_t* bytes, std::size_t size, std::uint32_t imageBytes,
                   const SerialNumber& targetSerial, const juce::String& targetName, bool restartFirst);

    /** The pause after the restart request is over and the link looks at the ports again. */
    Actions restartPauseOver();

    /**
        An interface answered while the upgrade waits for its bootloader: nothing when it is the one restarted, which
        the link goes on to claim; otherwise it is left alone and the upgrade waits on.
    */
    Actions bootloaderAnswered (const SerialNumber& serial, const juce::String& name);

    /** The bootloader to program is connected and the link's own requests are given up: the steps begin at START. */
    Actions startProgramming();

    /** A wait the upgrade asked for is over; one made stale by a later wait or by the end of the upgrade does nothing. */
    Actions waitElapsed (int waitId);

    /** Whether an answer with that sub-command is the ADDRESS or DATA step awaited, which may move on from a MIDI thread. */
    bool isChainedAnswer (int subCommand) const;

    /** The bootloader answered the programming request in flight, that sub-command, with success. */
    Actions stepAnswered (int subCommand);

    /** A reply failed its checks with that result (a bootloader status or a code of the tool): once START was answered, the end. */
    Actions replyFailed (int result);

    /** Whether a time-out now is the upgrade's failure: once START was answered, or while a programming request is awaited. */
    bool endsOnTimeout (bool programmingRequestInFlight) const;

    /** No answer came in time. Waiting for the bootloader, the upgrade ends quietly: the link reports the time-out itself. */
    Actions timedOut (bool programmingRequestInFlight);

    /** The interface went: while programming, the end, and what the user must be told. */
    Actions interfaceGone();

    /** The user stops the upgrade: nothing more is sent. Nothing happens when none runs. */
    Actions cancel();

    /** Ends the upgrade with that result. */
    Actions finish (int code);

    /** Ends the upgrade with no result: the device came back running its application. */
    void end();

    /** The link to the device ended: the upgrade no longer runs, and a step waiting for its delay is not sent. */
    void linkReset();

    //==============================================================================
    // Where it is.

    /** Whether an upgrade runs: from its restart request, or its START, until its result is reported. */
    bool isUpgrading() const noexcept               { return running; }

    /** Whether the running upgrade has sent the device to its bootloader and waits for it to answer. */
    bool isAwaitingBootloader() const noexcept      { return running && awaitingBootloader; }

    /** Whether programming has begun: a step has been sent, or one waits for its delay. */
    bool isProgramming() const noexcept             { return currentStep > UpgradeStep::Start || stepWaiting; }

    /** An UpgradeStep: the step sent next or awaited. */
    int step() const noexcept                       { return currentStep; }

    /** The flash address the next chunk is programmed at. */
    std::uint32_t programAddress() const noexcept   { return address; }

    FlashState flashState() const noexcept          { return flashProgress; }

    /** "Q4PORT Pro 0000012A00003F4100000007": the interface the running or last upgrade programs, empty before any. */
    const juce::String& targetName() const noexcept { return targetText; }

    /** The other interfaces' bootloaders that answered while the last upgrade looked for its own, left alone; or empty. */
    const juce::String& bootloadersPassedOver() const noexcept  { return passedOverText; }

    /** Bytes of the running upgrade's image; 0 when none runs. */
    std::uint32_t imageLength() const noexcept      { return length; }

    /**
        The 64 words of the chunk at that address, from the running upgrade's image; words past the application area
        or past the copy are erased (FFFFFFFFh). Returns 64, or 0 outside the application's flash or once the program
        address has passed the image.
    */
    int fillChunk (std::uint32_t chunkAddress, std::uint32_t* words) const;

    /** "FW upgrade finished with SUCCESS, ..." or the failure, for that result; bootloaderLink: the link is to a bootloader. */
    juce::String resultText (int code, bool bootloaderLink) const;

private:
    Actions nextStep();
    Action waitThenSend (int delayMs);
    Action waitFor (int delayMs);
    Action progress() const;

    std::function<double()> clock;

    int flashSizeKB = 0;
    std::uint32_t flashEndAddress = 0;
    std::uint32_t applicationSize = 0;

    std::atomic<int> currentStep { UpgradeStep::Start };
    std::uint32_t address = products::applicationStart;
    std::atomic<FlashState> flashProgress { FlashState::untouched };
    bool running = false;
    bool awaitingBootloader = false;

    bool stepWaiting = false;       // a step waits for its delay; else the wait pending is the one for the bootloader
    bool waitPending = false;
    int waitCount = 0;              // the id of the latest wait: an older one is stale
    double waitDueMs = 0.0;

    std::vector<std::uint8_t> image;
    std::uint32_t length = 0;
    SerialNumber target {};
    juce::String targetText;
    juce::String passedOverText;

    JUCE_DECLARE_NON_COPYABLE (UpgradeSequencer)
};
