/*
    qxport_simulated: the command line exactly as `qxport` runs it, on virtual MIDI ports with simulated interfaces
    instead of the system's. A test build only: it links the simulated interface, which the real tool never does.

    QXPORT_SIM describes what is plugged in: "" for nothing, "no-midi-service" for a system without MIDI, or
    interfaces separated by ';', each a model and its settings and misbehaviour separated by ',':

        q4,serial=0000012A00003F4100000007,fw=1.3,routing=10/0F/01/02,channels=0/8001/0/0,messages=F8+FE/0/90/0

        q2|q4|q6|q8           the model
        serial=24 hex digits  its serial number
        fw=MAJOR.MINOR        its firmware version
        routing=HEX/...       routing byte per input
        channels=HEX/...      channel filter mask per input
        messages=HEX+HEX/...  message filter status bytes per input ("0" for none)
        bootloader            waiting in its bootloader at start
        silent                answers nothing
        drop=N, corrupt=N     the next N replies are lost, or carry a wrong checksum
        drop-at=N, corrupt-at=N     the reply to the tool's N-th request is lost, or carries a wrong checksum
        delay=MS              every reply leaves that late
        fail-icsp=SUB:STATUS:PASS   the bootloader step SUB answers STATUS after PASS good ones
        forget-settings       its settings go back to their defaults when new firmware is programmed
        unplug-at=N           unplugged when the tool sends its N-th request to it
        interrupt-at=N        Ctrl-C (SIGINT) to this process when the tool sends its N-th request to it
        back-when=FILE        after a successful FINISH, the new firmware starts only once FILE exists

    QXPORT_SIM_STATE=FILE: at the end, what every interface holds, as JSON (see writeState).
*/
#include "cli/Cli.h"
#include "cli/MidiService.h"
#include "device/SettingsFile.h"
#include "sim/SimulatedInterface.h"
#include "sim/VirtualMidiPorts.h"

#include <csignal>
#include <iostream>

namespace
{
    /** One simulated interface with the test's wishes for it. */
    struct Device
    {
        std::unique_ptr<SimulatedInterface> interface;
        bool startInBootloader = false;
        bool forgetSettingsOnUpgrade = false;
        int unplugAt = -1;
        int interruptAt = -1;
        int dropAt = -1;
        int corruptAt = -1;
        juce::String backWhen;
        std::atomic<int> requestsSent { 0 };
    };

    /** Calls back once a file exists, looking every few milliseconds on the message thread. */
    class FileGate final : private juce::Timer
    {
    public:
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

            stopTimer();
            callback();
        }

        const juce::File file;
        const std::function<void()> callback;
    };

    [[noreturn]] void badDescription (const juce::String& why)
    {
        std::cerr << "qxport_simulated: QXPORT_SIM: " << why << std::endl;
        std::exit (70);
    }

    std::vector<int> hexList (const juce::String& text, const char* separator)
    {
        std::vector<int> values;

        for (const auto& token : juce::StringArray::fromTokens (text, separator, ""))
        {
            if (! token.containsOnly ("0123456789abcdefABCDEF") || token.isEmpty())
                badDescription ("not hexadecimal: " + token);

            values.push_back (token.getHexValue32());
        }

        return values;
    }

    class SimulatedPlatform final : public qxcli::Platform
    {
    public:
        bool hasMidiService (juce::String& whyNot) override
        {
            if (interfacesWanted != "no-midi-service")
                return true;

            whyNot = qxcli::noSequencerText;
            return false;
        }

        void start() override
        {
            MidiPortSystem::install (ports);
            ports->addUnrelatedPorts();

            if (interfacesWanted.isNotEmpty() && interfacesWanted != "no-midi-service")
                for (const auto& text : juce::StringArray::fromTokens (interfacesWanted, ";", ""))
                    devices.push_back (makeDevice (text.trim()));

            ports->setSendObserver ([this] (const juce::String& destination, const juce::MidiMessage& message)
            {
                observeRequest (destination, message);
            });

            for (auto& device : devices)
            {
                device->interface->plug (*ports);

                if (device->startInBootloader)
                    sendToBootloader (*device->interface);
            }
        }

        void stop() override
        {
            ports->setSendObserver (nullptr);
            stopped = true;
            gates.clear();
            const auto stateFile = juce::SystemStats::getEnvironmentVariable ("QXPORT_SIM_STATE", {});

            if (stateFile.isNotEmpty())
                writeState (juce::File (stateFile));

            for (auto& device : devices)
                if (device->interface->isPlugged())
                    device->interface->unplug();

            MidiPortSystem::install (nullptr);
        }

        const juce::String interfacesWanted = juce::SystemStats::getEnvironmentVariable ("QXPORT_SIM", {}).trim();

    private:
        std::unique_ptr<Device> makeDevice (const juce::String& text)
        {
            const auto fields = juce::StringArray::fromTokens (text, ",", "");
            const auto models = juce::StringArray { "q2", "q4", "q6", "q8" };
            const auto kind = models.indexOf (fields[0].trim().toLowerCase()) + 1;

            if (kind < 1)
                badDescription ("unknown model " + fields[0].quoted());

            auto device = std::make_unique<Device>();
            device->interface = std::make_unique<SimulatedInterface> (kind);
            auto& sim = *device->interface;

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
                    sim.setFirmwareVersion ({ value.upToFirstOccurrenceOf (".", false, false).getIntValue(),
                                              value.fromFirstOccurrenceOf (".", false, false).getIntValue() });
                }
                else if (key == "routing")
                {
                    auto table = sim.getRoutingTable();
                    const auto bytes = hexList (value, "/");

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
                else if (key == "unplug-at")           device->unplugAt = value.getIntValue();
                else if (key == "interrupt-at")        device->interruptAt = value.getIntValue();
                else if (key == "drop-at")             device->dropAt = value.getIntValue();
                else if (key == "corrupt-at")          device->corruptAt = value.getIntValue();
                else if (key == "back-when")           device->backWhen = value;
                else if (key == "fail-icsp")
                {
                    const auto parts = juce::StringArray::fromTokens (value, ":", "");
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
        void sendToBootloader (SimulatedInterface& sim)
        {
            const auto request = sysex::frame (sim.getProductCode(), SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER);

            if (auto output = ports->openOutput (sim.getProtocolOutputIdentifier()))
                output->sendMessageNow (juce::MidiMessage::createSysExMessage (request.data() + 1, (int) request.size() - 2));

            const auto deadline = juce::Time::getMillisecondCounter() + 10000;

            while (! (sim.isInBootloader() && sim.getProtocolInputIdentifier().isNotEmpty()) && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep (2);

            sim.clearReceivedRequests();
        }

        /** Runs on the tool's thread as it sends, before the interface sees the message. */
        void observeRequest (const juce::String& destination, const juce::MidiMessage& message)
        {
            for (auto& device : devices)
            {
                auto& sim = *device->interface;

                if (destination != sim.getProtocolOutputIdentifier())
                    continue;

                const auto count = ++device->requestsSent;
                const auto* data = message.getRawData();
                const auto isFinish = message.getRawDataSize() > 7 && (data[6] & 0x0F) == SYSX_CMD_ICSP && data[7] == SYSX_CMD_ICSP_FINISH_SUCCESS;

                if (isFinish && device->forgetSettingsOnUpgrade)
                {
                    sim.setRoutingTable (SimulatedInterface::defaultRoutingOf (sim.getProductKind()));
                    sim.setChannelFilters ({});
                    sim.setMessageFilters ({});
                }

                // The restart after FINISH waits for the test: it comes as a replug once the file is there.
                if (isFinish && device->backWhen.isNotEmpty())
                {
                    sim.setRestartDelay (24 * 3600 * 1000);
                    juce::MessageManager::callAsync ([this, &sim, gate = juce::File (device->backWhen)]
                    {
                        if (stopped)
                            return;

                        gates.push_back (std::make_unique<FileGate> (gate, [this, &sim]
                        {
                            if (sim.isPlugged())
                                sim.unplug();

                            sim.plug (*ports);
                        }));
                    });
                }

                if (count == device->dropAt)
                    sim.dropNextReplies (1);

                if (count == device->corruptAt)
                    sim.corruptNextReplies (1);

                if (count == device->interruptAt)
                    std::raise (SIGINT);

                // Gone from this request on: the tool may be sending from a reply's chain, well ahead of the message thread.
                if (count == device->unplugAt)
                {
                    sim.setSilent (true);
                    juce::MessageManager::callAsync ([&sim] { if (sim.isPlugged()) sim.unplug(); });
                }
            }
        }

        /** The interfaces as they are at the end, for a test to compare with what the command line said. */
        void writeState (const juce::File& file)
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
                object->setProperty ("flashHash", juce::String::toHexString ((juce::int64) hash));
                all.add (juce::var (object));
            }

            file.replaceWithText (juce::JSON::toString (juce::var (all)));
        }

        std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
        std::vector<std::unique_ptr<Device>> devices;
        std::vector<std::unique_ptr<FileGate>> gates;
        bool stopped = false;      // touched on the message thread only
    };
}

int main (int argc, char** argv)
{
    SimulatedPlatform platform;
    return qxcli::run (argc, argv, platform);
}
