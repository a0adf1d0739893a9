/*
 * Simulates a MIDI interface that answers the tool's SysEx protocol, in an application mode and a
 * bootloader mode, with settings tables and a flash image held in memory. plug() puts its ports on
 * a PortHost, and messages the tool writes to the first destination reach receive(), which records
 * them and queues handleRequest() on the object's own thread, where run() executes jobs in
 * due-time order. Replies come from applicationReply() or bootloaderReply(), pass through
 * applyMisbehaviour() for the faults a test has armed, and leave through deliver(). Where both
 * locks are held, portChangeLock is taken before lock, and no PortHost call is made while lock is
 * held. A generation counter, raised by unplug and restart, makes run() drop jobs queued before it
 * changed.
 */
#include "SimulatedInterface.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
    constexpr std::uint8_t replyFlag = 0x40;
    constexpr std::uint8_t noProduct = 0x00;
    // Checked together with the repeated marker code in readVersionFromImage(); erased flash reads
    // 0xFF, so an unwritten marker never carries this tag.
    constexpr std::uint8_t versionTag = 0x56;      // 'V' in byte 7 of a product marker: bytes 5, 6 hold the version
    // Bytes a marker spans: the code at offsets 0 and 8, with the fields between them.
    constexpr std::size_t markerLength = 12;

    juce::String modelNameOf (int productKind)
    {
        // The digit in the name is twice the kind, so kind 2 gives a name containing "4".
        return "Q" + juce::String (2 * productKind) + "PORT Pro";
    }

    std::size_t flashSizeOf (int productKind)
    {
        constexpr std::size_t kilobytes[] = { 32, 128, 128, 256 };
        // Indexed by kind minus one, so kind 2 gives 128 * 1024 = 131072 bytes; the kind must
        // already have passed through validKind().
        return kilobytes[productKind - 1] * 1024;
    }

    int validKind (int productKind)
    {
        // Asserts in a debug build and clamps in any build, so 7 becomes 4 and 0 becomes 1.
        jassert (productKind >= 1 && productKind <= 4);
        return juce::jlimit (1, 4, productKind);
    }

    template <std::size_t n>
    void append (sysex::Bytes& bytes, const std::array<std::uint8_t, n>& more)
    {
        bytes.insert (bytes.end(), more.begin(), more.end());
    }

    // A paced reply is due to a fraction of a millisecond, finer than a sleep wakes up: sleep most of the way, then yield.
    // The margin covers a sleep that ends late because the core it runs on was idle and has to wake up first, as on a
    // virtual machine with nothing else to do: hardware answers on time whatever the computer's cores are doing.
    void waitUntil (double dueMs)
    {
        constexpr double wakeUpMarginMs = 1.0;

        // Re-reads the clock after every pass, so a sleep that overshoots ends the loop at once.
        for (auto remaining = dueMs - juce::Time::getMillisecondCounterHiRes(); remaining > 0.0;
             remaining = dueMs - juce::Time::getMillisecondCounterHiRes())
        {
            // With 3.4 ms remaining, this sleeps 2.4 ms and then yields until the due time passes.
            if (remaining > wakeUpMarginMs)
                std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (remaining - wakeUpMarginMs));
            else
                std::this_thread::yield();
        }
    }

    bool isMarkerAt (const std::vector<std::uint8_t>& flash, std::size_t i)
    {
        constexpr std::uint8_t code[] = { 0xC0, 0xDE, 0xFA, 0xCE };
        // The caller must leave at least markerLength bytes after i; readVersionFromImage() keeps
        // i + markerLength within the flash.
        return std::equal (std::begin (code), std::end (code), flash.begin() + (std::ptrdiff_t) i)
            && std::equal (std::begin (code), std::end (code), flash.begin() + (std::ptrdiff_t) (i + 8));
    }
}

//==============================================================================
SimulatedInterface::SimulatedInterface (int productKind)
    : juce::Thread ("Simulated " + modelNameOf (validKind (productKind))),
      kind (validKind (productKind)),
      flashSize (flashSizeOf (kind)),
      routing (defaultRoutingOf (kind)),
      flash (flashSize, 0xFF)
{
    // Started last, once every member it reads has been set up.
    startThread();
}

SimulatedInterface::~SimulatedInterface()
{
    // Removes the ports and clears pending jobs first, so the thread has no queued work to run
    // while it is stopping.
    unplug();
    signalThreadShouldExit();
    // Wakes run() from a wait with no deadline, which it is in when no job is queued, so it can
    // notice the exit request.
    jobAdded.signal();
    stopThread (2000);
}

//==============================================================================
juce::StringArray SimulatedInterface::inputNamesOf (int productKind)
{
    // As Windows names a USB MIDI device's ports: the first bare, the others numbered around it.
    const auto k = validKind (productKind);
    const auto model = modelNameOf (k);
    juce::StringArray names { model };

    // For kind 3 this adds "MIDIIN2 (...)" and "MIDIIN3 (...)" after the bare model name: one name
    // per port.
    for (int n = 2; n <= k; ++n)
        names.add ("MIDIIN" + juce::String (n) + " (" + model + ")");

    return names;
}

juce::StringArray SimulatedInterface::outputNamesOf (int productKind)
{
    const auto k = validKind (productKind);
    const auto model = modelNameOf (k);
    juce::StringArray names { model };

    for (int n = 2; n <= k; ++n)
        names.add ("MIDIOUT" + juce::String (n) + " (" + model + ")");

    return names;
}

juce::String SimulatedInterface::bootloaderPortName()
{
    return "QxPORT Upg";
}

void SimulatedInterface::plug (PortHost& system, bool inBootloader)
{
    // Held across the port additions too, so an unplug or restart on another thread cannot remove
    // ports halfway through adding them.
    const juce::ScopedLock pcl (portChangeLock);
    Mode bootMode = Mode::application;

    {
        const juce::ScopedLock sl (lock);

        if (plugged)
        {
            jassertfalse;
            return;
        }

        ports = &system;
        plugged = true;
        // Starts in the bootloader when no valid application is stored, whatever the caller asked
        // for.
        bootMode = applicationValid && ! inBootloader ? Mode::application : Mode::bootloader;
        mode = bootMode;
        icspStage = IcspStage::idle;
    }

    addPortsFor (bootMode);
}

void SimulatedInterface::unplug()
{
    const juce::ScopedLock pcl (portChangeLock);

    {
        const juce::ScopedLock sl (lock);

        if (! plugged)
            return;

        plugged = false;
        // Jobs already taken off the queue but not yet finished still see the new generation or
        // plugged == false and do nothing.
        ++generation;
        jobs.clear();
    }

    // Called without lock: removePort() waits for running handlers, and the handler receive()
    // takes lock, so holding it here could deadlock.
    removeCurrentPorts();

    const juce::ScopedLock sl (lock);
    // Cleared only after the ports are gone, so removeCurrentPorts() above still had the host to
    // call.
    ports = nullptr;
}

bool SimulatedInterface::isPlugged() const
{
    const juce::ScopedLock sl (lock);
    return plugged;
}

bool SimulatedInterface::isInBootloader() const
{
    const juce::ScopedLock sl (lock);
    return mode == Mode::bootloader;
}

juce::String SimulatedInterface::getProtocolInputIdentifier() const
{
    const juce::ScopedLock sl (lock);
    // Empty while no ports are present, for example between a restart and the ports coming back,
    // because a JUCE StringArray returns an empty string out of range.
    return inputIds[0];
}

juce::String SimulatedInterface::getProtocolOutputIdentifier() const
{
    const juce::ScopedLock sl (lock);
    return outputIds[0];
}

juce::StringArray SimulatedInterface::getInputIdentifiers() const
{
    const juce::ScopedLock sl (lock);
    return inputIds;
}

void SimulatedInterface::addPortsFor (Mode newMode)
{
    PortHost* system = nullptr;

    {
        const juce::ScopedLock sl (lock);
        system = ports;
    }

    if (system == nullptr)
        return;

    // The bootloader has one port each way, both named as the bootloader.
    const auto inputNames = newMode == Mode::application ? inputNamesOf (kind) : juce::StringArray { bootloaderPortName() };
    const auto outputNames = newMode == Mode::application ? outputNamesOf (kind) : juce::StringArray { bootloaderPortName() };

    // Each identifier is known before the next port appears, so a request can never outrun its reply port.
    for (auto& name : inputNames)
    {
        const auto identifier = system->addSource (name);
        const juce::ScopedLock sl (lock);
        // Taken per port rather than across the loop, because addSource() must not run under lock.
        inputIds.add (identifier);
    }

    // Only the first pair carries the protocol; the others pass music, which goes nowhere here.
    for (int i = 0; i < outputNames.size(); ++i)
    {
        PortHost::DestinationHandler handler;

        // Later destinations get an empty handler: whatever the tool writes there is not looked
        // at.
        if (i == 0)
            handler = [this] (const juce::MidiMessage& m) { receive (m); };

        const auto identifier = system->addDestination (outputNames[i], std::move (handler));
        const juce::ScopedLock sl (lock);
        outputIds.add (identifier);
    }
}

void SimulatedInterface::removeCurrentPorts()
{
    PortHost* system = nullptr;
    juce::StringArray identifiers;

    {
        const juce::ScopedLock sl (lock);
        system = ports;
        identifiers.addArray (inputIds);
        identifiers.addArray (outputIds);
        // Cleared under lock before the ports are removed, so deliver() no longer picks an
        // identifier that is about to go.
        inputIds.clear();
        outputIds.clear();
    }

    if (system != nullptr)
        for (auto& identifier : identifiers)
            system->removePort (identifier);
}

void SimulatedInterface::restartInto (Mode newMode)
{
    const juce::ScopedLock pcl (portChangeLock);
    std::uint64_t restartGeneration = 0;
    int delayMs = 0;

    {
        const juce::ScopedLock sl (lock);

        if (! plugged)
            return;

        // What was on its way belongs to the firmware that is stopping.
        restartGeneration = ++generation;
        jobs.clear();
        mode = newMode;
        icspStage = IcspStage::idle;
        // The ports vanish now and come back after this delay, as a device does while it reboots.
        delayMs = restartDelayMs;
    }

    removeCurrentPorts();

    schedule (delayMs, [this, newMode, restartGeneration]
    {
        // Rechecked on the thread, because an unplug or another restart may have come in during
        // the delay; either one changes plugged or generation.
        const juce::ScopedLock pcl2 (portChangeLock);

        {
            const juce::ScopedLock sl (lock);

            if (! plugged || generation != restartGeneration)
                return;
        }

        addPortsFor (newMode);
    });
}

//==============================================================================
std::uint8_t SimulatedInterface::getProductCode() const noexcept
{
    return (std::uint8_t) (0x13 + kind);
}

void SimulatedInterface::setSerialNumber (const SerialNumber& serial)
{
    const juce::ScopedLock sl (lock);
    serialNumber = serial;
}

SimulatedInterface::SerialNumber SimulatedInterface::getSerialNumber() const
{
    const juce::ScopedLock sl (lock);
    return serialNumber;
}

void SimulatedInterface::setFirmwareVersion (Version version)
{
    const juce::ScopedLock sl (lock);
    firmwareVersion = version;
}

SimulatedInterface::Version SimulatedInterface::getFirmwareVersion() const
{
    const juce::ScopedLock sl (lock);
    return firmwareVersion;
}

SimulatedInterface::RoutingTable SimulatedInterface::defaultRoutingOf (int productKind)
{
    // USB input n plays on DIN output n, DIN input n reaches the computer on USB port n.
    RoutingTable table {};
    const auto k = validKind (productKind);

    for (int n = 0; n < k; ++n)
    {
        // For kind 2: table[0] = 0x10 and table[1] = 0x20 (USB inputs to DIN outputs in the high
        // nibble), table[2] = 0x01 and table[3] = 0x02 (DIN inputs to USB ports in the low
        // nibble).
        table[(std::size_t) n] = (std::uint8_t) (1u << (n + 4));
        table[(std::size_t) (k + n)] = (std::uint8_t) (1u << n);
    }

    return table;
}

SimulatedInterface::RoutingTable SimulatedInterface::getRoutingTable() const
{
    const juce::ScopedLock sl (lock);
    return routing;
}

void SimulatedInterface::setRoutingTable (const RoutingTable& table)
{
    const juce::ScopedLock sl (lock);
    routing = table;
}

SimulatedInterface::ChannelFilters SimulatedInterface::getChannelFilters() const
{
    const juce::ScopedLock sl (lock);
    return channelFilters;
}

void SimulatedInterface::setChannelFilters (const ChannelFilters& masks)
{
    const juce::ScopedLock sl (lock);
    channelFilters = masks;
}

SimulatedInterface::MessageFilters SimulatedInterface::getMessageFilters() const
{
    const juce::ScopedLock sl (lock);
    return messageFilters;
}

void SimulatedInterface::setMessageFilters (const MessageFilters& lists)
{
    const juce::ScopedLock sl (lock);
    messageFilters = lists;
}

SimulatedInterface::Bytes SimulatedInterface::readFlash (std::uint32_t address, std::size_t count) const
{
    const juce::ScopedLock sl (lock);

    // An address past the end gives an empty result; otherwise the range is cut at the end of the
    // flash.
    if (address >= flash.size())
        return {};

    const auto end = std::min (flash.size(), (std::size_t) address + count);
    return { flash.begin() + (std::ptrdiff_t) address, flash.begin() + (std::ptrdiff_t) end };
}

void SimulatedInterface::writeFlash (std::uint32_t address, const Bytes& bytes)
{
    const juce::ScopedLock sl (lock);

    if (address >= flash.size())
        return;

    // Truncated at the end: with 32768 bytes of flash, 16 bytes at 32760 write only 8.
    const auto count = std::min (bytes.size(), flash.size() - address);
    std::copy_n (bytes.begin(), count, flash.begin() + (std::ptrdiff_t) address);
}

bool SimulatedInterface::hasApplication() const
{
    const juce::ScopedLock sl (lock);
    return applicationValid;
}

void SimulatedInterface::setHasApplication (bool present)
{
    const juce::ScopedLock sl (lock);
    applicationValid = present;
}

std::vector<SimulatedInterface::Bytes> SimulatedInterface::getReceivedRequests() const
{
    const juce::ScopedLock sl (lock);
    return receivedRequests;
}

int SimulatedInterface::getReceivedRequestCount() const
{
    const juce::ScopedLock sl (lock);
    return (int) receivedRequests.size();
}

void SimulatedInterface::clearReceivedRequests()
{
    const juce::ScopedLock sl (lock);
    receivedRequests.clear();
}

std::vector<SimulatedInterface::Bytes> SimulatedInterface::getSentReplies() const
{
    const juce::ScopedLock sl (lock);
    return sentReplies;
}

//==============================================================================
void SimulatedInterface::setSilent (bool shouldBeSilent)
{
    const juce::ScopedLock sl (lock);
    silent = shouldBeSilent;
}

void SimulatedInterface::dropNextReplies (int count)
{
    const juce::ScopedLock sl (lock);
    repliesToDrop = count;
}

void SimulatedInterface::setReplyDelay (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    // Negative values become 0, which sends replies on the paced inline path in handleRequest()
    // instead of scheduling them.
    replyDelayMs = juce::jmax (0, milliseconds);
}

void SimulatedInterface::setWireRate (double bytesPerSecond)
{
    const juce::ScopedLock sl (lock);
    // 0 turns off wire-time pacing: handleRequest() then adds no transfer time.
    wireBytesPerSecond = juce::jmax (0.0, bytesPerSecond);
}

void SimulatedInterface::corruptNextReplies (int count)
{
    const juce::ScopedLock sl (lock);
    repliesToCorrupt = count;
}

void SimulatedInterface::answerNextForOtherInput (int count)
{
    const juce::ScopedLock sl (lock);
    repliesForOtherInput = count;
}

void SimulatedInterface::duplicateNextReplies (int count)
{
    const juce::ScopedLock sl (lock);
    repliesToDuplicate = count;
}

void SimulatedInterface::divertNextReplies (int count, const juce::String& sourceIdentifier)
{
    const juce::ScopedLock sl (lock);
    repliesToDivert = count;
    divertSource = sourceIdentifier;
}

void SimulatedInterface::setRestartDelay (int milliseconds)
{
    const juce::ScopedLock sl (lock);
    restartDelayMs = juce::jmax (0, milliseconds);
}

void SimulatedInterface::failIcspStep (int subCommand, std::uint8_t status, int passFirst)
{
    // A fault whose status is icspOk would look like success, so only an error status is accepted.
    jassert (status != icspOk);
    const juce::ScopedLock sl (lock);
    // One fault slot: a later call replaces a fault not yet fired.
    icspFault = { subCommand, passFirst, false, status };
}

void SimulatedInterface::finishErrorAtIcspStep (int subCommand, int passFirst)
{
    const juce::ScopedLock sl (lock);
    icspFault = { subCommand, passFirst, true, icspOk };
}

void SimulatedInterface::sendRaw (const Bytes& message, const juce::String& sourceIdentifier)
{
    // Queued with the current generation, so an unplug or restart before it runs drops it; with no
    // source named, deliver() uses the protocol source.
    schedule (0, [this, message, sourceIdentifier] { deliver (sourceIdentifier, message); });
}

void SimulatedInterface::sendUnrelatedSysex()
{
    // Non-commercial manufacturer identifier: a message for some other software on the same port.
    sendRaw ({ 0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7 });
}

void SimulatedInterface::sendOversizedSysex (int length)
{
    // Starts like an information reply, so a receive path that copies it blindly takes it in.
    Bytes message { 0xF0, 0x00, 0x20, 0x63, 0x0F, getProductCode(), replyFlag | SYSX_CMD_INFO, 0x00 };
    // Never shorter than 10 bytes: a length of 5 becomes 9 bytes of head and filler plus the
    // closing 0xF7.
    message.resize ((std::size_t) juce::jmax (10, length) - 1, 0x11);
    message.push_back (0xF7);
    sendRaw (message);
}

//==============================================================================
void SimulatedInterface::schedule (double delayMs, std::function<void()> action)
{
    {
        const juce::ScopedLock sl (lock);
        // Stamped with the current generation, which run() compares before executing the job.
        Job job { juce::Time::getMillisecondCounterHiRes() + delayMs, nextJobOrder++, generation, std::move (action) };
        // upper_bound puts a job after the others due at the same time, so jobs with equal due
        // times run in the order they were scheduled.
        const auto position = std::upper_bound (jobs.begin(), jobs.end(), job.dueMs,
                                                [] (double due, const Job& j) { return due < j.dueMs; });
        jobs.insert (position, std::move (job));
    }

    // Signalled after lock is released; it wakes run() so it can see a job due sooner than the one
    // it was waiting for.
    jobAdded.signal();
}

void SimulatedInterface::run()
{
    while (! threadShouldExit())
    {
        std::function<void()> action;
        // -1 waits with no deadline until a job is added; it stays -1 only when the queue is
        // empty.
        int waitMs = -1;

        {
            const juce::ScopedLock sl (lock);

            if (! jobs.empty())
            {
                const auto now = juce::Time::getMillisecondCounterHiRes();

                if (jobs.front().dueMs <= now)
                {
                    // A job from an older generation is removed without being run.
                    if (jobs.front().generation == generation)
                        action = std::move (jobs.front().action);

                    jobs.pop_front();
                    // After removing a job, whether run or dropped, the loop checks the queue
                    // again without waiting.
                    waitMs = 0;
                }
                else
                {
                    // Rounded up so the wake-up is not before the due time; 2.3 ms ahead waits 3
                    // ms.
                    waitMs = (int) std::ceil (jobs.front().dueMs - now);
                }
            }
        }

        if (action != nullptr)
            action();
        else if (waitMs != 0)
            jobAdded.wait (waitMs);
    }
}

void SimulatedInterface::receive (const juce::MidiMessage& message)
{
    // The tool's sending thread: note it and hand it to the device's own thread.
    const auto sentAtMs = juce::Time::getMillisecondCounterHiRes();
    const auto* data = message.getRawData();
    Bytes bytes (data, data + message.getRawDataSize());

    {
        const juce::ScopedLock sl (lock);
        // Every message is recorded, even when silent or not SysEx, so a test can see what the
        // tool sent.
        receivedRequests.push_back (bytes);

        if (silent)
            return;
    }

    if (message.isSysEx())
        schedule (0, [this, bytes, sentAtMs] { handleRequest (bytes, sentAtMs); });
}

void SimulatedInterface::handleRequest (const Bytes& request, double sentAtMs)
{
    Mode currentMode = Mode::application;
    int delayMs = 0;
    double bytesPerSecond = 0.0;

    {
        const juce::ScopedLock sl (lock);

        if (! plugged)
            return;

        currentMode = mode;
        delayMs = replyDelayMs;
        bytesPerSecond = wireBytesPerSecond;
    }

    // A request that is malformed or meant for the other mode gets no reply at all.
    if (! isWellFormedRequest (request, currentMode))
        return;

    if (currentMode == Mode::application && request[6] == SYSX_CMD_SYSTEM)
    {
        // Called on the device thread; restartInto() takes portChangeLock itself, so lock must not
        // be held here.
        restartInto (Mode::bootloader);     // no reply: the application is gone
        return;
    }

    Bytes reply;
    bool finished = false;

    {
        const juce::ScopedLock sl (lock);

        if (currentMode == Mode::application)
        {
            reply = applicationReply (request);
        }
        else
        {
            reply = bootloaderReply (request, finished);
        }
    }

    // An empty reply stands for a request the device ignores, such as a settings request for an
    // input it lacks.
    if (reply.empty())
        return;

    auto outgoing = applyMisbehaviour (std::move (reply));

    auto send = [this, outgoing, finished]
    {
        sendReply (outgoing);

        if (finished)
            restartInto (Mode::application);
    };

    // Both messages cross the link, so with a 10-byte request and a 30-byte reply at 3125 bytes
    // per second this is 12.8 ms.
    const auto wireMs = bytesPerSecond > 0.0 ? 1000.0 * (double) (request.size() + outgoing.bytes.size()) / bytesPerSecond : 0.0;

    if (delayMs > 0)
    {
        // A delayed reply leaves the device thread free, so later requests can be handled before
        // it goes out.
        schedule (delayMs + wireMs, std::move (send));
    }
    else
    {
        // The link carries one message at a time, so the device waits with it.
        waitUntil (sentAtMs + wireMs);
        // Runs on the device thread itself, so every later job waits behind it.
        send();
    }
}

bool SimulatedInterface::isWellFormedRequest (const Bytes& request, Mode currentMode) const
{
    const auto n = request.size();

    // The shortest valid message is 10 bytes: start, four header bytes, product, command,
    // sub-command, checksum and end.
    if (n < 10 || request[0] != 0xF0 || request[n - 1] != 0xF7)
        return false;

    if (request[1] != 0x00 || request[2] != 0x20 || request[3] != 0x63 || request[4] != 0x0F)
        return false;

    // Every byte between the start and end bytes must be 7-bit.
    if (std::any_of (request.begin() + 1, request.end() - 1, [] (std::uint8_t b) { return b >= 0x80; }))
        return false;

    if (request[5] != noProduct && request[5] != getProductCode())
        return false;

    // The checksum covers the bytes from the command up to the one before the checksum, n - 8 of
    // them.
    if (sysex::checksum (request.data() + 6, n - 8) != request[n - 2])
        return false;

    const auto command = request[6];
    const auto sub = request[7];
    std::size_t expected = 0;

    if (currentMode == Mode::application)
    {
        // Each accepted command must also have its exact length; a known command with the wrong
        // length is rejected like an unknown one.
        if (command == SYSX_CMD_SYSTEM && sub == SYSX_CMD_SYSTEM_BOOTLOADER)        expected = 10;
        else if (command == SYSX_CMD_INFO && sub == 0)                              expected = 10;
        else if (command == SYSX_CMD_READ && sub <= SettingsBlock::MessageFilter)   expected = 12;
        else if (command == SYSX_CMD_WRITE && sub <= SettingsBlock::MessageFilter)  expected = sysex::settingsMessageLength (sub);
    }
    else
    {
        if (command == SYSX_CMD_INFO && sub == 0)
            expected = 10;
        else if (command == SYSX_CMD_ICSP)
        {
            switch (sub)
            {
                case SYSX_CMD_ICSP_START:
                case SYSX_CMD_ICSP_CONFIRM:
                case SYSX_CMD_ICSP_FINISH_SUCCESS:  expected = 10; break;
                case SYSX_CMD_ICSP_ADDRESS:         expected = 15; break;
                // A length field followed by five bytes per word: 4 words give 31 bytes.
                case SYSX_CMD_ICSP_DATA:            expected = 5 * (std::size_t) request[8] + 11; break;
                default:                            break;
            }
        }
    }

    return expected != 0 && n == expected;
}

SimulatedInterface::Bytes SimulatedInterface::applicationReply (const Bytes& request)
{
    const auto command = request[6];

    if (command == SYSX_CMD_INFO)
    {
        // Only the low four bits of each version number are sent.
        Bytes payload { 0x00,
                        (std::uint8_t) (firmwareVersion.minorNumber & 0x0F),
                        (std::uint8_t) (firmwareVersion.majorNumber & 0x0F) };
        append (payload, sysex::packByte (getProductCode()));

        for (auto word : serialNumber)
            append (payload, sysex::packWord32 (word));

        return sysex::frame (getProductCode(), replyFlag | SYSX_CMD_INFO, 0, payload);
    }

    const int block = request[7];
    const int input = request[9];

    // A count that does not match the block, or an input the device lacks, gets no reply.
    if (request[8] != sysex::countForBlock (block) || input >= getPortCount())
        return {};

    // A write changes the table first, so the reply answers from the new values.
    if (command == SYSX_CMD_WRITE)
    {
        const auto* payload = request.data() + 10;
        const auto row = (std::size_t) input;

        if (block == SettingsBlock::Routing)
            routing[row] = sysex::unpackByte (payload[0], payload[1]);
        else if (block == SettingsBlock::ChannelFilter)
            channelFilters[row] = sysex::unpackWord16 (payload);
        else
            for (std::size_t j = 0; j < sysex::messageFilterSlots; ++j)
                messageFilters[row][j] = sysex::unpackByte (payload[2 * j], payload[2 * j + 1]);
    }

    auto answeredInput = input;

    if (repliesForOtherInput > 0)
    {
        --repliesForOtherInput;
        // Answers the next input, wrapping at the last: with 4 ports, input 3 is answered as input
        // 0.
        answeredInput = (input + 1) % getPortCount();
    }

    return settingsReply (command, block, answeredInput);
}

SimulatedInterface::Bytes SimulatedInterface::settingsReply (int command, int block, int input) const
{
    const auto row = (std::size_t) input;
    // A write reply carries only the count and the input; a read reply adds that input's data
    // after them.
    Bytes payload { sysex::countForBlock (block), (std::uint8_t) input };

    if (command == SYSX_CMD_READ)
    {
        Bytes data;

        if (block == SettingsBlock::Routing)
            data = sysex::routingPayload (routing[row]);
        else if (block == SettingsBlock::ChannelFilter)
            data = sysex::channelFilterPayload (channelFilters[row]);
        else
            data = sysex::messageFilterPayload (messageFilters[row].data());

        payload.insert (payload.end(), data.begin(), data.end());
    }

    return sysex::frame (getProductCode(), (std::uint8_t) (replyFlag | command), (std::uint8_t) block, payload);
}

SimulatedInterface::Bytes SimulatedInterface::bootloaderReply (const Bytes& request, bool& finished)
{
    if (request[6] == SYSX_CMD_INFO)
    {
        Bytes payload { 0x00,
                        (std::uint8_t) (bootloaderVersion.minorNumber & 0x0F),
                        (std::uint8_t) (bootloaderVersion.majorNumber & 0x0F) };
        append (payload, sysex::packByte (getProductCode()));

        for (auto word : serialNumber)
            append (payload, sysex::packWord32 (word));

        // The bootloader frames its reply with no product, although the payload still carries the
        // product code.
        return sysex::frame (noProduct, replyFlag | SYSX_CMD_INFO, 0, payload);
    }

    const auto sub = request[7];

    if (icspFault.subCommand == sub)
    {
        // passFirst counts the matching requests that go through normally before the fault fires.
        if (icspFault.passFirst > 0)
        {
            --icspFault.passFirst;
        }
        else
        {
            const auto fault = icspFault;
            // Cleared as it fires, so the fault hits once.
            icspFault = {};

            // A finish error answers with the finish-error sub-command and status icspOk; finished
            // stays false, so the device stays in the bootloader.
            return fault.finishError ? sysex::frame (noProduct, replyFlag | SYSX_CMD_ICSP, SYSX_CMD_ICSP_FINISH_ERROR, { icspOk })
                                     : sysex::frame (noProduct, replyFlag | SYSX_CMD_ICSP, sub, { fault.status });
        }
    }

    const auto status = runIcspStep (sub, request);
    // Only a successful finish restarts into the application, and only after the reply is sent.
    finished = sub == SYSX_CMD_ICSP_FINISH_SUCCESS && status == icspOk;
    return sysex::frame (noProduct, replyFlag | SYSX_CMD_ICSP, sub, { status });
}

std::uint8_t SimulatedInterface::runIcspStep (int subCommand, const Bytes& request)
{
    switch (subCommand)
    {
        case SYSX_CMD_ICSP_START:
            // Start is accepted at any stage and forgets any address set before, so a new session
            // begins from scratch.
            icspStage = IcspStage::started;
            icspAddressSet = false;
            return icspOk;

        case SYSX_CMD_ICSP_CONFIRM:
            if (icspStage != IcspStage::started)
                return icspOutOfSequence;

            // Confirming erases everything from applicationStart on and marks the application
            // invalid until a finish succeeds.
            std::fill (flash.begin() + applicationStart, flash.end(), (std::uint8_t) 0xFF);
            applicationValid = false;
            icspStage = IcspStage::confirmed;
            return icspOk;

        case SYSX_CMD_ICSP_ADDRESS:
        {
            if (icspStage != IcspStage::confirmed)
                return icspOutOfSequence;

            const auto address = sysex::unpackWord32 (request.data() + 8);

            // The address must be word-aligned and inside the application area.
            if (address < applicationStart || address >= flashSize || address % 4 != 0)
                return icspAddressOutOfRange;

            icspAddress = address;
            icspAddressSet = true;
            return icspOk;
        }

        case SYSX_CMD_ICSP_DATA:
        {
            if (icspStage != IcspStage::confirmed || ! icspAddressSet)
                return icspOutOfSequence;

            const auto count = (std::size_t) request[8];

            // Any other word count is refused, although isWellFormedRequest() accepts any count
            // whose length matches.
            if (count != sysex::dataWordsPerChunk)
                return icspBadWordCount;

            if (icspAddress + 4 * count > flashSize)
                return icspAddressOutOfRange;

            for (std::size_t k = 0; k < count; ++k)
            {
                const auto word = sysex::unpackWord32 (request.data() + 9 + 5 * k);

                for (std::size_t b = 0; b < 4; ++b)
                    flash[icspAddress + 4 * k + b] = (std::uint8_t) (word >> (8 * b));
            }

            // The address advances by four bytes per word, so consecutive data requests fill
            // consecutive memory without a new address.
            icspAddress += (std::uint32_t) (4 * count);
            return icspOk;
        }

        case SYSX_CMD_ICSP_FINISH_SUCCESS:
            if (icspStage != IcspStage::confirmed)
                return icspOutOfSequence;

            applicationValid = true;
            icspStage = IcspStage::idle;
            // The stored version changes only when the new image carries a marker.
            readVersionFromImage();
            return icspOk;

        default:
            return icspOutOfSequence;
    }
}

void SimulatedInterface::readVersionFromImage()
{
    // Scans from the start of the application area and uses the first marker that carries the
    // version tag.
    for (std::size_t i = applicationStart; i + markerLength <= flash.size(); ++i)
    {
        if (! isMarkerAt (flash, i) || flash[i + 4] == 0xFF || flash[i + 7] != versionTag)
            continue;

        // Values above 15 would not fit the four-bit fields of the information reply; the version
        // is then left as it was, and the search still stops.
        if (flash[i + 5] <= 15 && flash[i + 6] <= 15)
            firmwareVersion = { flash[i + 5], flash[i + 6] };

        return;
    }
}

//==============================================================================
SimulatedInterface::OutgoingReply SimulatedInterface::applyMisbehaviour (Bytes reply)
{
    const juce::ScopedLock sl (lock);
    OutgoingReply outgoing;

    if (repliesToDrop > 0)
    {
        --repliesToDrop;
        // The reply is still built but leaves with empty bytes, which sendReply() skips, so it is
        // not recorded as sent.
        return outgoing;
    }

    if (repliesToCorrupt > 0)
    {
        --repliesToCorrupt;
        auto& checksum = reply[reply.size() - 2];
        // Adds one to the checksum within seven bits, so 0x7F becomes 0x00 and the message stays
        // valid MIDI.
        checksum = (std::uint8_t) ((checksum + 1) & 0x7F);
    }

    if (repliesToDuplicate > 0)
    {
        --repliesToDuplicate;
        outgoing.copies = 2;
    }

    // The faults are counted separately, so one reply can be corrupted, duplicated and diverted at
    // once.
    if (repliesToDivert > 0)
    {
        --repliesToDivert;
        outgoing.source = divertSource;
    }

    outgoing.bytes = std::move (reply);
    return outgoing;
}

void SimulatedInterface::sendReply (const OutgoingReply& reply)
{
    if (reply.bytes.empty())
        return;

    for (int i = 0; i < reply.copies; ++i)
    {
        {
            const juce::ScopedLock sl (lock);
            // Recorded for each copy, so a duplicated reply appears twice in getSentReplies().
            sentReplies.push_back (reply.bytes);
        }

        deliver (reply.source, reply.bytes);
    }
}

void SimulatedInterface::deliver (const juce::String& source, const Bytes& bytes)
{
    // Held while sending, so that once unplug() has returned nothing reaches the port system.
    const juce::ScopedLock pcl (portChangeLock);
    PortHost* system = nullptr;
    juce::String target;

    {
        const juce::ScopedLock sl (lock);

        if (! plugged)
            return;

        system = ports;
        // With no source given this is the protocol source; while the ports are gone it is empty
        // and nothing is sent.
        target = source.isNotEmpty() ? source : inputIds[0];
    }

    if (system != nullptr && target.isNotEmpty())
        system->sendFromSource (target, juce::MidiMessage (bytes.data(), (int) bytes.size()));
}
