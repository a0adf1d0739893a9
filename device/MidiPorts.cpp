#include "MidiPorts.h"

#include "AppInfo.h"

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
#endif

#include <atomic>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace
{
    std::mutex installedLock;
    std::shared_ptr<MidiPortSystem> installed;

   #if ! JUCE_LINUX
    juce::Array<MidiPortInfo> toPortInfos (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::Array<MidiPortInfo> ports;

        for (auto& device : devices)
            ports.add ({ device.name, device.identifier });

        return ports;
    }
   #endif

   #if ! JUCE_LINUX
    class SystemInputPort final : public MidiInputPort,
                                  private juce::MidiInputCallback
    {
    public:
        SystemInputPort (const juce::String& identifier, MidiPortReceiver& portReceiver)
            : receiver (portReceiver),
              input (juce::MidiInput::openDevice (identifier, this))
        {
        }

        bool isOpen() const                       { return input != nullptr; }
        void start() override                     { input->start(); }
        void stop() override                      { input->stop(); }
        juce::String getIdentifier() const override { return input->getIdentifier(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
        {
            receiver.handleIncomingMidiMessage (source->getIdentifier(), message);
        }

        MidiPortReceiver& receiver;
        std::unique_ptr<juce::MidiInput> input;
    };
   #endif

    class SystemOutputPort final : public MidiOutputPort
    {
    public:
        explicit SystemOutputPort (std::unique_ptr<juce::MidiOutput> openOutput) : output (std::move (openOutput)) {}

        ~SystemOutputPort() override
        {
            output->stopBackgroundThread();
            output->clearAllPendingMessages();
        }

        void sendMessageNow (const juce::MidiMessage& message) override  { output->sendMessageNow (message); }
        juce::String getIdentifier() const override                        { return output->getIdentifier(); }

    private:
        std::unique_ptr<juce::MidiOutput> output;
    };

   #if JUCE_LINUX
    // A machine without a sequencer simply has no ports; ALSA need not say so on stderr.
    void ignoreAlsaError (const char*, int, const char*, int, const char*, ...) {}
   #endif
}

#if JUCE_LINUX
/**
    The tool's own client of the ALSA sequencer: it lists the ports and reads the inputs.

    It lives as long as the tool. juce::MidiInput and juce::MidiOutput list through a client made for the occasion
    when no port is open, so a search once a second would make every patchbay see a client appear and vanish once a
    second. JUCE's inputs are read by one thread that is told to stop when the last input closes and to start when
    one opens; told to start in the 100 ms it takes to stop, it does nothing, then ends, and the input just opened
    is never read (a link that closes its input and opens another at once, as on meeting a bootloader, would hear
    nothing). So the inputs are read here, each reassembling its own SysEx from however many events it came in.

    The identifiers ("client-port") and the ports listed are those juce::MidiOutput opens. One lock serialises the
    sequencer handle, the inputs and the delivery of messages: once an input is stopped or closed, its receiver is
    not running and is not called again.
*/
class SystemMidiPorts::Alsa
{
public:
    ~Alsa()
    {
        quit = true;

        if (reader.joinable())
            reader.join();

        if (sequencer != nullptr)
            snd_seq_close (sequencer);
    }

    juce::Array<MidiPortInfo> list (bool readable)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        juce::Array<MidiPortInfo> ports;

        if (! openSequencer())
            return ports;

        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca (&client);
        snd_seq_port_info_alloca (&port);

        const auto ownClient = snd_seq_client_id (sequencer);
        const auto wanted = (unsigned int) (readable ? SND_SEQ_PORT_CAP_SUBS_READ : SND_SEQ_PORT_CAP_SUBS_WRITE);
        snd_seq_client_info_set_client (client, -1);

        while (snd_seq_query_next_client (sequencer, client) == 0)
        {
            const auto clientId = snd_seq_client_info_get_client (client);

            // The system's own client (timer, announcements) is no MIDI port, as JUCE does not list it.
            if (clientId == ownClient || clientId == SND_SEQ_CLIENT_SYSTEM)
                continue;

            snd_seq_port_info_set_client (port, clientId);
            snd_seq_port_info_set_port (port, -1);

            while (snd_seq_query_next_port (sequencer, port) == 0)
                if ((snd_seq_port_info_get_capability (port) & wanted) != 0)
                    ports.add ({ juce::String::fromUTF8 (snd_seq_port_info_get_name (port)),
                                 juce::String (clientId) + "-" + juce::String (snd_seq_port_info_get_port (port)) });
        }

        return ports;
    }

    /** A port of ours subscribed to that source; -1 when there is no such source or no sequencer. */
    int openInput (const juce::String& identifier, MidiPortReceiver& receiver)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);

        const auto sourceClient = identifier.upToFirstOccurrenceOf ("-", false, false);
        const auto sourcePort = identifier.fromFirstOccurrenceOf ("-", false, false);

        if (! openSequencer() || ! sourceClient.containsOnly ("0123456789") || sourceClient.isEmpty()
            || ! sourcePort.containsOnly ("0123456789") || sourcePort.isEmpty())
            return -1;

        const auto port = snd_seq_create_simple_port (sequencer, appinfo::name, SND_SEQ_PORT_CAP_WRITE,
                                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

        if (port < 0)
            return -1;

        if (snd_seq_connect_from (sequencer, port, sourceClient.getIntValue(), sourcePort.getIntValue()) < 0)
        {
            snd_seq_delete_simple_port (sequencer, port);
            return -1;
        }

        auto& input = inputs[port];
        input.identifier = identifier;
        input.receiver = &receiver;

        if (! reader.joinable())
        {
            reader = std::thread ([this] { readEvents(); });

            // A reply read here sends the next request at once: ahead of the machine's ordinary work where the system
            // allows it (the lowest real-time priority), an ordinary thread where it does not.
            const sched_param param { sched_get_priority_min (SCHED_RR) };
            pthread_setschedparam (reader.native_handle(), SCHED_RR, &param);
        }

        return port;
    }

    void setReceiving (int port, bool receiving)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);
        const auto input = inputs.find (port);

        if (input != inputs.end())
        {
            input->second.receiving = receiving;
            input->second.sysex.clear();
        }
    }

    void closeInput (int port)
    {
        const std::lock_guard<std::recursive_mutex> guard (lock);

        if (inputs.erase (port) > 0)
            snd_seq_delete_simple_port (sequencer, port);
    }

private:
    struct Input
    {
        juce::String identifier;
        MidiPortReceiver* receiver = nullptr;
        bool receiving = false;
        bool inSysex = false;
        std::vector<std::uint8_t> sysex;
    };

    // Longer SysEx is dropped whole; the interfaces' longest message is a few hundred bytes.
    static constexpr size_t maxSysexBytes = 65536;

    /** Opened on first use and again after a failure, so that a sequencer that appears later is found. */
    bool openSequencer()
    {
        if (sequencer != nullptr)
            return true;

        if (snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        {
            sequencer = nullptr;
            return false;
        }

        snd_seq_set_client_name (sequencer, appinfo::name);
        return true;
    }

    void readEvents()
    {
        std::vector<pollfd> descriptors;

        {
            const std::lock_guard<std::recursive_mutex> guard (lock);
            descriptors.resize ((size_t) snd_seq_poll_descriptors_count (sequencer, POLLIN));
            snd_seq_poll_descriptors (sequencer, descriptors.data(), (unsigned int) descriptors.size(), POLLIN);
        }

        snd_midi_event_t* decoder = nullptr;

        if (snd_midi_event_new (256, &decoder) < 0)
            return;

        snd_midi_event_no_status (decoder, 1);

        while (! quit)
        {
            if (poll (descriptors.data(), (nfds_t) descriptors.size(), 100) <= 0)
                continue;

            const std::lock_guard<std::recursive_mutex> guard (lock);
            snd_seq_event_t* event = nullptr;

            while (snd_seq_event_input (sequencer, &event) >= 0 && event != nullptr)
                handleEvent (*event, decoder);
        }

        snd_midi_event_free (decoder);
    }

    void handleEvent (const snd_seq_event_t& event, snd_midi_event_t* decoder)
    {
        const auto found = inputs.find (event.dest.port);

        if (found == inputs.end() || ! found->second.receiving)
            return;

        auto& input = found->second;

        if (event.type == SND_SEQ_EVENT_SYSEX)
        {
            const auto* bytes = static_cast<const std::uint8_t*> (event.data.ext.ptr);

            for (unsigned int i = 0; i < event.data.ext.len; ++i)
                takeSysexByte (input, bytes[i]);

            return;
        }

        std::uint8_t bytes[16];
        snd_midi_event_reset_decode (decoder);
        const auto count = snd_midi_event_decode (decoder, bytes, (long) sizeof (bytes), &event);

        if (count <= 0 || (bytes[0] & 0x80) == 0)
            return;

        // Anything but a real-time message ends a SysEx that has not seen its F7.
        if (bytes[0] < 0xf8)
        {
            input.inSysex = false;
            input.sysex.clear();
        }

        deliver (input, bytes, (int) count);
    }

    void takeSysexByte (Input& input, std::uint8_t byte)
    {
        if (byte == 0xf0)
        {
            input.inSysex = true;
            input.sysex.assign (1, byte);
            return;
        }

        if (byte >= 0xf8)
        {
            deliver (input, &byte, 1);
            return;
        }

        if (! input.inSysex)
            return;

        if ((byte & 0x80) != 0 && byte != 0xf7)
        {
            input.inSysex = false;
            input.sysex.clear();
            return;
        }

        input.sysex.push_back (byte);

        if (byte == 0xf7)
        {
            input.inSysex = false;
            const auto message = std::move (input.sysex);
            input.sysex.clear();
            deliver (input, message.data(), (int) message.size());
        }
        else if (input.sysex.size() > maxSysexBytes)
        {
            input.inSysex = false;
            input.sysex.clear();
        }
    }

    static void deliver (const Input& input, const std::uint8_t* bytes, int count)
    {
        const juce::MidiMessage message (bytes, count, juce::Time::getMillisecondCounterHiRes() * 0.001);
        input.receiver->handleIncomingMidiMessage (input.identifier, message);
    }

    std::recursive_mutex lock;
    snd_seq_t* sequencer = nullptr;
    std::map<int, Input> inputs;
    std::thread reader;
    std::atomic<bool> quit { false };
};

namespace
{
    class AlsaInputPort final : public MidiInputPort
    {
    public:
        AlsaInputPort (SystemMidiPorts::Alsa& sequencer, int ownPort, const juce::String& sourceIdentifier)
            : alsa (sequencer), port (ownPort), identifier (sourceIdentifier)
        {
        }

        ~AlsaInputPort() override                   { alsa.closeInput (port); }

        void start() override                       { alsa.setReceiving (port, true); }
        void stop() override                        { alsa.setReceiving (port, false); }
        juce::String getIdentifier() const override { return identifier; }

    private:
        SystemMidiPorts::Alsa& alsa;
        const int port;
        const juce::String identifier;
    };
}
#endif

MidiPortSystem& MidiPortSystem::get()
{
    const std::lock_guard<std::mutex> lock (installedLock);

    if (installed == nullptr)
        installed = std::make_shared<SystemMidiPorts>();

    return *installed;
}

void MidiPortSystem::install (std::shared_ptr<MidiPortSystem> system)
{
    const std::lock_guard<std::mutex> lock (installedLock);
    installed = std::move (system);
}

//==============================================================================
SystemMidiPorts::SystemMidiPorts()
{
   #if JUCE_LINUX
    snd_lib_error_set_handler (ignoreAlsaError);
    alsa = std::make_unique<Alsa>();
   #endif
}

SystemMidiPorts::~SystemMidiPorts() = default;

#if JUCE_LINUX
juce::Array<MidiPortInfo> SystemMidiPorts::getInputs()   { return alsa->list (true); }
juce::Array<MidiPortInfo> SystemMidiPorts::getOutputs()  { return alsa->list (false); }
#else
juce::Array<MidiPortInfo> SystemMidiPorts::getInputs()   { return toPortInfos (juce::MidiInput::getAvailableDevices()); }
juce::Array<MidiPortInfo> SystemMidiPorts::getOutputs()  { return toPortInfos (juce::MidiOutput::getAvailableDevices()); }
#endif

std::unique_ptr<MidiInputPort> SystemMidiPorts::openInput (const juce::String& identifier, MidiPortReceiver& receiver)
{
    if (identifier.isEmpty())
        return nullptr;

   #if JUCE_LINUX
    const auto port = alsa->openInput (identifier, receiver);
    return port >= 0 ? std::make_unique<AlsaInputPort> (*alsa, port, identifier) : nullptr;
   #else
    auto port = std::make_unique<SystemInputPort> (identifier, receiver);
    return port->isOpen() ? std::move (port) : nullptr;
   #endif
}

std::unique_ptr<MidiOutputPort> SystemMidiPorts::openOutput (const juce::String& identifier)
{
    if (identifier.isEmpty())
        return nullptr;

    auto output = juce::MidiOutput::openDevice (identifier);
    return output != nullptr ? std::make_unique<SystemOutputPort> (std::move (output)) : nullptr;
}
