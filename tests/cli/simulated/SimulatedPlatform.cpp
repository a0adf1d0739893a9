/*
 * Runs the command line against simulated interfaces on virtual MIDI ports, built from a
 * description string of models and fields. start installs the ports, builds the devices on its
 * first call only, hooks an observer on every send and plugs the devices, and on Unix applies a
 * file size limit. The observer numbers each request per device and across all devices, and at
 * chosen numbers drops or corrupts replies, raises SIGINT, unplugs, pulls other devices into the
 * bootloader or holds a restart until a file appears. stop detaches the observer, lifts the limit,
 * optionally writes the devices' state as JSON and unplugs them unless they are kept. With keep,
 * one platform serves several start/stop pairs on the same devices, so start resets the per-run
 * counters.
 */
#include "SimulatedPlatform.h"

#include "cli/MidiService.h"
#include "cli/Session.h"
#include "device/SettingsFile.h"

#include <csignal>
#include <iostream>
#include <thread>
#include <utility>

#if JUCE_WINDOWS
 #include <windows.h>
 #undef interface   // a macro of <objbase.h>; a plain name here
#else
 #include <sys/resource.h>
#endif

namespace
{
    /** Calls back once a file exists, looking every few milliseconds on the message thread. */
    class FileGate final : public juce::Timer
    {
    public:
        // The timer fires every 10 ms on the message thread; a FileGate does nothing until the
        // file exists.
        FileGate (const juce::File& fileToWaitFor, std::function<void()> whenThere)
            : file (fileToWaitFor), callback (std::move (whenThere))
        {
            startTimer (10);
        }

        ~FileGate() override    { stopTimer(); }

    private:
        void timerCallback() override
        {
            if (! file.exists())
                return;

            // The timer is stopped before the callback runs, so the callback runs once even if the
            // file stays.
            stopTimer();
            callback();
        }

        const juce::File file;
        const std::function<void()> callback;
    };

    [[noreturn]] void badDescription (const juce::String& why)
    {
        std::cerr << "qxport_simulated: QXPORT_SIM: " << why << std::endl;
        // Ends the whole process at once, so a bad description never reaches stop or writeState.
        std::exit (70);
    }

    std::vector<int> hexList (const juce::String& text, const char* separator)
    {
        std::vector<int> values;

        for (const auto& token : juce::StringArray::fromTokens (text, separator, ""))
        {
            // Only hex digits are accepted, so "F8+FE" with separator "+" gives {0xF8, 0xFE} and
            // "0x10" is refused.
            if (! token.containsOnly ("0123456789abcdefABCDEF") || token.isEmpty())
                badDescription ("not hexadecimal: " + token);

            values.push_back (token.getHexValue32());
        }

        return values;
    }
}

SimulatedPlatform::SimulatedPlatform (const juce::String& description, bool keepAcrossRuns)
    : interfacesWanted (description.trim()), keep (keepAcrossRuns)
{
}

// Devices kept plugged by stop are unplugged here at the latest.
SimulatedPlatform::~SimulatedPlatform()
{
    for (auto& device : devices)
        if (device->interface->isPlugged())
            device->interface->unplug();
}

bool SimulatedPlatform::hasMidiService (juce::String& whyNot)
{
    // Any other description counts as a system with MIDI, including one that names no interface.
    if (interfacesWanted != "no-midi-service")
        return true;

    whyNot = qxcli::noSequencerText;
    return false;
}

void SimulatedPlatform::start()
{
    MidiPortSystem::install (ports);

    // Devices are built on the first start only; later starts reuse them with whatever state they
    // ended the last run in.
    if (devices.empty())
    {
        ports->addUnrelatedPorts();

        if (interfacesWanted.isNotEmpty() && interfacesWanted != "no-midi-service")
            for (const auto& text : juce::StringArray::fromTokens (interfacesWanted, ";", ""))
                devices.push_back (makeDevice (text.trim()));
    }

    // Cleared again so that restarts held by back-when in this run can set up their gates.
    stopped = false;
    ports->setSendObserver ([this] (const juce::String& destination, const juce::MidiMessage& message)
    {
        observeRequest (destination, message);
    });

    for (auto& device : devices)
    {
        // Counts start again at each run, so unplug-at and the other numbered fields count this
        // run's requests.
        device->requestsSent = 0;
        device->firstProgrammingStep = device->lastProgrammingStep = -1;

        // A device kept plugged from the last run is neither replugged nor sent to its bootloader
        // again.
        if (device->interface->isPlugged())
            continue;

        device->interface->plug (*ports);

        if (device->startInBootloader)
            sendToBootloader (*device->interface);
    }

    // The limit comes last, after the setup above has finished.
    limitFileSize();
}

void SimulatedPlatform::limitFileSize()
{
    const auto wanted = juce::SystemStats::getEnvironmentVariable ("QXPORT_SIM_FILE_SIZE_LIMIT", {});

    if (wanted.isEmpty())
        return;

   #if JUCE_WINDOWS
    badDescription ("QXPORT_SIM_FILE_SIZE_LIMIT: Windows has no limit of a process's file sizes");
   #else
    // The soft limit only: the state file is written once it is lifted again.
    rlimit limit {};
    getrlimit (RLIMIT_FSIZE, &limit);
    // The soft limit found here is restored by liftFileSizeLimit; the hard limit is never changed.
    limitBefore = limit.rlim_cur;
    // A value of "100" limits every file this process writes to 100 bytes.
    limit.rlim_cur = (rlim_t) wanted.getLargeIntValue();

    // setrlimit refuses a soft limit above the hard one, and the description error then ends the
    // process.
    if (setrlimit (RLIMIT_FSIZE, &limit) != 0)
        badDescription ("QXPORT_SIM_FILE_SIZE_LIMIT cannot be set");

    limited = true;
   #endif
}

void SimulatedPlatform::liftFileSizeLimit()
{
    // std::exchange clears the flag and returns its old value, so a second call, or a call with no
    // limit set, does nothing.
    if (! std::exchange (limited, false))
        return;

   #if ! JUCE_WINDOWS
    rlimit limit {};
    getrlimit (RLIMIT_FSIZE, &limit);
    limit.rlim_cur = (rlim_t) limitBefore;
    setrlimit (RLIMIT_FSIZE, &limit);
   #endif
}

void SimulatedPlatform::stop()
{
    // The observer goes first, so nothing more is injected while the run is taken down.
    ports->setSendObserver (nullptr);
    // Pending callbacks from back-when see this flag and make no new gate after the gates are
    // cleared.
    stopped = true;
    gates.clear();
    // The limit is lifted before the state file is written, which may be larger than the limit.
    liftFileSizeLimit();
    const auto stateFile = juce::SystemStats::getEnvironmentVariable ("QXPORT_SIM_STATE", {});

    if (stateFile.isNotEmpty())
        writeState (juce::File (stateFile));

    // With keep, devices stay plugged, as the next run's start expects.
    if (! keep)
        for (auto& device : devices)
            if (device->interface->isPlugged())
                device->interface->unplug();

    MidiPortSystem::install (nullptr);
}

void SimulatedPlatform::plugBack (Device& device)
{
    if (! device.interface->isPlugged())
    {
        // An unplug-at device was made silent before it went; it answers again once plugged back.
        device.interface->setSilent (false);
        device.interface->plug (*ports);
    }
}

std::unique_ptr<SimulatedPlatform::Device> SimulatedPlatform::makeDevice (const juce::String& text)
{
    const auto fields = juce::StringArray::fromTokens (text, ",", "");
    const auto models = juce::StringArray { "q2", "q4", "q6", "q8" };
    // indexOf plus one maps q2 to 1 through q8 to 4, and an unknown model to 0, which is refused.
    const auto kind = models.indexOf (fields[0].trim().toLowerCase()) + 1;

    if (kind < 1)
        badDescription ("unknown model " + fields[0].quoted());

    auto device = std::make_unique<Device>();
    device->interface = std::make_unique<SimulatedInterface> (kind);
    auto& sim = *device->interface;

    // Each later field is KEY=VALUE or a bare KEY. A bare key keeps the whole field as its key and
    // has an empty value.
    for (int f = 1; f < fields.size(); ++f)
    {
        const auto key = fields[f].upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = fields[f].fromFirstOccurrenceOf ("=", false, false).trim();

        if (key == "serial")
        {
            const auto serial = settingsfile::parseSerial (value);

            if (! serial.has_value())
                badDescription ("serial needs 24 hexadecimal digits");

            sim.setSerialNumber (*serial);
        }
        else if (key == "fw")
        {
            // "1.3" gives major 1 and minor 3.
            sim.setFirmwareVersion ({ value.upToFirstOccurrenceOf (".", false, false).getIntValue(),
                                      value.fromFirstOccurrenceOf (".", false, false).getIntValue() });
        }
        else if (key == "routing")
        {
            auto table = sim.getRoutingTable();
            const auto bytes = hexList (value, "/");

            // Inputs beyond the values given keep their current entries, and values beyond the
            // table's size are dropped.
            for (size_t i = 0; i < bytes.size() && i < table.size(); ++i)
                table[i] = (std::uint8_t) bytes[i];

            sim.setRoutingTable (table);
        }
        else if (key == "channels")
        {
            auto masks = sim.getChannelFilters();
            const auto words = hexList (value, "/");

            for (size_t i = 0; i < words.size() && i < masks.size(); ++i)
                masks[i] = (std::uint16_t) words[i];

            sim.setChannelFilters (masks);
        }
        else if (key == "messages")
        {
            auto lists = sim.getMessageFilters();
            const auto perInput = juce::StringArray::fromTokens (value, "/", "");

            for (int i = 0; i < perInput.size() && i < (int) lists.size(); ++i)
            {
                // Each named input's list is cleared first, so only its listed statuses remain;
                // "0" leaves status 0 as its single entry.
                lists[(size_t) i].fill (0);
                const auto statuses = hexList (perInput[i], "+");

                for (size_t s = 0; s < statuses.size() && s < lists[(size_t) i].size(); ++s)
                    lists[(size_t) i][s] = (std::uint8_t) statuses[s];
            }

            sim.setMessageFilters (lists);
        }
        else if (key == "bootloader")          device->startInBootloader = true;
        else if (key == "silent")              sim.setSilent (true);
        else if (key == "drop")                sim.dropNextReplies (value.getIntValue());
        else if (key == "corrupt")             sim.corruptNextReplies (value.getIntValue());
        else if (key == "delay")               sim.setReplyDelay (value.getIntValue());
        else if (key == "forget-settings")     device->forgetSettingsOnUpgrade = true;
        else if (key == "restart-delay")       sim.setRestartDelay (value.getIntValue());
        else if (key == "joins-restart")       device->joinsRestart = true;
        else if (key == "unplug-at")           device->unplugAt = value.getIntValue();
        else if (key == "interrupt-at")        device->interruptAt = value.getIntValue();
        else if (key == "console-event-at")
        {
            device->consoleEventAt = value.upToFirstOccurrenceOf (":", false, false).getIntValue();
            // The event number is the word's place in this list, so "7:close" sends event 2 at the
            // seventh request.
            device->consoleEvent = (unsigned long) juce::StringArray { "c", "break", "close", "", "", "logoff", "shutdown" }
                                                       .indexOf (value.fromFirstOccurrenceOf (":", false, false));
        }
        else if (key == "drop-at")             device->dropAt = value.getIntValue();
        else if (key == "corrupt-at")          device->corruptAt = value.getIntValue();
        else if (key == "back-when")           device->backWhen = value;
        else if (key == "fail-icsp")
        {
            const auto parts = juce::StringArray::fromTokens (value, ":", "");
            // SUB and PASS are decimal and STATUS is hexadecimal.
            sim.failIcspStep (parts[0].getIntValue(), (std::uint8_t) parts[1].getHexValue32(), parts[2].getIntValue());
        }
        else
        {
            badDescription ("unknown field " + fields[f].quoted());
        }
    }

    return device;
}

/** As the tool's restart request would: the interface comes back as its bootloader. */
void SimulatedPlatform::sendToBootloader (SimulatedInterface& sim)
{
    // The frame's first and last bytes are dropped when sending because createSysExMessage adds F0
    // and F7 itself.
    const auto request = sysex::frame (sim.getProductCode(), SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER);

    if (auto output = ports->openOutput (sim.getProtocolOutputIdentifier()))
        output->sendMessageNow (juce::MidiMessage::createSysExMessage (request.data() + 1, (int) request.size() - 2));

    // Polls every 2 ms for up to 10 seconds until the bootloader is up with its input port; at the
    // deadline it gives up without an error.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;

    while (! (sim.isInBootloader() && sim.getProtocolInputIdentifier().isNotEmpty()) && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (2);

    // The restart request sent here is forgotten, so the state file records only what the tool
    // itself sent.
    sim.clearReceivedRequests();
}

/** Runs on the tool's thread as it sends, before the interface sees the message. */
void SimulatedPlatform::observeRequest (const juce::String& destination, const juce::MidiMessage& message)
{
    for (auto& device : devices)
    {
        auto& sim = *device->interface;

        if (destination != sim.getProtocolOutputIdentifier())
            continue;

        // The first request of a run to this device is number 1.
        const auto count = ++device->requestsSent;
        const auto* data = message.getRawData();
        // A number shared by all devices, so programming steps on different interfaces can be
        // ordered against each other.
        const auto numberAmongAll = ++requestsToAll;

        if (message.getRawDataSize() > 7 && (data[6] & 0x0F) == SYSX_CMD_ICSP)
        {
            auto unset = -1;
            // Only the first ICSP request sets the first step, since the exchange succeeds only
            // while the value is still -1. ICSP requests numbered 4, 5 and 9 overall give first 4
            // and last 9.
            device->firstProgrammingStep.compare_exchange_strong (unset, numberAmongAll);
            device->lastProgrammingStep = numberAmongAll;
        }

        const auto isFinish = message.getRawDataSize() > 7 && (data[6] & 0x0F) == SYSX_CMD_ICSP && data[7] == SYSX_CMD_ICSP_FINISH_SUCCESS;
        const auto isRestart = message.getRawDataSize() > 7 && (data[6] & 0x0F) == SYSX_CMD_SYSTEM && data[7] == SYSX_CMD_SYSTEM_BOOTLOADER;

        // A restart request to one device also sends each joins-restart device to its bootloader.
        // This goes through the message thread because sendToBootloader may wait up to 10 seconds.
        if (isRestart)
            for (auto& other : devices)
                if (other.get() != device.get() && other->joinsRestart && ! other->interface->isInBootloader())
                    juce::MessageManager::callAsync ([this, target = other->interface.get()] { sendToBootloader (*target); });

        // Settings are reset when the tool sends FINISH, before the interface itself handles that
        // message.
        if (isFinish && device->forgetSettingsOnUpgrade)
        {
            sim.setRoutingTable (SimulatedInterface::defaultRoutingOf (sim.getProductKind()));
            sim.setChannelFilters ({});
            sim.setMessageFilters ({});
        }

        // The restart after FINISH waits for the test: it comes as a replug once the file is there.
        if (isFinish && device->backWhen.isNotEmpty())
        {
            // A restart delay of a day keeps the interface from coming back on its own.
            sim.setRestartDelay (24 * 3600 * 1000);
            juce::MessageManager::callAsync ([this, &sim, gate = juce::File (device->backWhen)]
            {
                if (stopped)
                    return;

                // The gate belongs to gates, so stop's clear destroys it together with its timer.
                gates.push_back (std::make_unique<FileGate> (gate, [this, &sim]
                {
                    if (sim.isPlugged())
                        sim.unplug();

                    sim.plug (*ports);
                }));
            });
        }

        // Only the reply to this one request is lost.
        if (count == device->dropAt)
            sim.dropNextReplies (1);

        if (count == device->corruptAt)
            sim.corruptNextReplies (1);

        // The signal is raised right here on the sending thread, in the middle of the tool's send.
        if (count == device->interruptAt)
            std::raise (SIGINT);

       #if JUCE_WINDOWS
        if (count == device->consoleEventAt)
        {
            // The handler runs on a thread of its own, as the system runs console handlers. Only c
            // and break (events 0 and 1) may be handled and let the process continue.
            std::thread ([event = device->consoleEvent]
            {
                // As the system does, the process ends once the handler of a closing console, log-off or shut-down returns.
                if (qxcli::handleConsoleEvent (event) && event < 2)
                    return;

                ::ExitProcess ((UINT) 0xC000013A);
            }).detach();
        }
       #endif

        // Gone from this request on: the tool may be sending from a reply's chain, well ahead of the message thread.
        if (count == device->unplugAt)
        {
            // Silence takes effect at once, while the unplug itself waits for the message thread.
            sim.setSilent (true);
            juce::MessageManager::callAsync ([&sim] { if (sim.isPlugged()) sim.unplug(); });
        }
    }
}

/** The interfaces as they are at the end, for a test to compare with what the command line said. */
void SimulatedPlatform::writeState (const juce::File& file)
{
    juce::Array<juce::var> all;

    for (auto& device : devices)
    {
        auto& sim = *device->interface;
        auto* object = new juce::DynamicObject();
        const auto version = sim.getFirmwareVersion();
        object->setProperty ("serial", settingsfile::serialText (sim.getSerialNumber()));
        object->setProperty ("plugged", sim.isPlugged());
        object->setProperty ("bootloader", sim.isInBootloader());
        object->setProperty ("firmware", juce::String (version.majorNumber) + "." + juce::String (version.minorNumber));

        juce::Array<juce::var> routing, channels, messages, writes, commands;

        // One entry per port in each array, read from the interface's current tables.
        for (int i = 0; i < sim.getPortCount(); ++i)
        {
            routing.add ((int) sim.getRoutingTable()[(size_t) i]);
            channels.add ((int) sim.getChannelFilters()[(size_t) i]);
            juce::Array<juce::var> statuses;

            for (auto s : settingsfile::statusesOf (sim.getMessageFilters()[(size_t) i]))
                statuses.add ((int) s);

            messages.add (statuses);
        }

        for (const auto& request : sim.getReceivedRequests())
        {
            // A request whose byte 6 is the write command is recorded as byte 7 and byte 9, joined
            // by a colon.
            if (request.size() > 9 && request[6] == SYSX_CMD_WRITE)
                writes.add (juce::String (request[7]) + ":" + juce::String (request[9]));

            if (request.size() > 7)
                commands.add (juce::String (request[6] & 0x0F) + ":" + juce::String (request[7]));
        }

        // FNV-1a of the application area, for comparing with an image.
        const auto flash = sim.readFlash (SimulatedInterface::applicationStart, sim.getFlashSize() - SimulatedInterface::applicationStart);
        std::uint64_t hash = 0xcbf29ce484222325ull;

        for (auto b : flash)
            hash = (hash ^ b) * 0x100000001b3ull;

        object->setProperty ("routing", routing);
        object->setProperty ("channels", channels);
        object->setProperty ("messages", messages);
        object->setProperty ("writes", writes);
        object->setProperty ("commands", commands);
        // [-1, -1] means no ICSP request reached this device in the run.
        object->setProperty ("programmingSteps", juce::Array<juce::var> { device->firstProgrammingStep.load(), device->lastProgrammingStep.load() });
        // The cast to int64 keeps all 64 bits for toHexString.
        object->setProperty ("flashHash", juce::String::toHexString ((juce::int64) hash));
        all.add (juce::var (object));
    }

    file.replaceWithText (juce::JSON::toString (juce::var (all)));
}
