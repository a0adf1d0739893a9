#include "MidiPorts.h"

#include "AppInfo.h"
#include "WinMmInput.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
 #include <poll.h>
 #include <pthread.h>
#endif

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

   #if ! JUCE_LINUX && ! JUCE_WINDOWS
    /**
        An input through the framework. The system may call the framework back on a thread of its own where no MIDI
        function may be called, yet a reply read here sends the next request at once: the message is handed to a
        thread of ours, which calls the receiver. As on Linux, a delivery runs under `deliveryLock`, so stop() returns
        only once no delivery is under way.
    */
    class SystemInputPort final : public MidiInputPort,
                                  private juce::MidiInputCallback
    {
    public:
        SystemInputPort (const juce::String& identifier, MidiPortReceiver& portReceiver)
            : receiver (portReceiver),
              input (juce::MidiInput::openDevice (identifier, this))
        {
            if (input != nullptr)
            {
                portIdentifier = input->getIdentifier();
                deliverer = std::thread ([this] { deliverMessages(); });
            }
        }

        ~SystemInputPort() override
        {
            if (input == nullptr)
                return;

            input->stop();

            {
                const std::lock_guard<std::mutex> guard (queueLock);
                quit = true;
            }

            arrived.notify_one();
            deliverer.join();
        }

        bool isOpen() const                       { return input != nullptr; }
        juce::String getIdentifier() const override { return portIdentifier; }

        void start() override
        {
            {
                const std::lock_guard<std::mutex> delivery (deliveryLock);
                receiving = true;
            }

            input->start();
        }

        void stop() override
        {
            input->stop();
            const std::lock_guard<std::mutex> delivery (deliveryLock);
            receiving = false;
            const std::lock_guard<std::mutex> guard (queueLock);
            queue.clear();
        }

        // Not watched here: a device replugged under the same identifier goes unnoticed on this system.
        bool hasGone() const override             { return false; }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            {
                const std::lock_guard<std::mutex> guard (queueLock);
                queue.push_back (message);
            }

            arrived.notify_one();
        }

        void deliverMessages()
        {
            std::vector<juce::MidiMessage> batch;
            std::unique_lock<std::mutex> guard (queueLock);

            for (;;)
            {
                arrived.wait (guard, [this] { return quit || ! queue.empty(); });

                if (quit)
                    return;

                batch.swap (queue);
                guard.unlock();

                {
                    const std::lock_guard<std::mutex> delivery (deliveryLock);

                    if (receiving)
                        for (const auto& message : batch)
                            receiver.handleIncomingMidiMessage (portIdentifier, message);
                }

                batch.clear();
                guard.lock();
            }
        }

        MidiPortReceiver& receiver;
        std::unique_ptr<juce::MidiInput> input;
        juce::String portIdentifier;

        // Held while the receiver runs, which takes its own locks under it: the receiver holds none of its own while
        // it starts, stops or destroys the port. Never taken with queueLock held.
        std::mutex deliveryLock;
        bool receiving = false;

        std::mutex queueLock;
        std::condition_variable arrived;
        std::vector<juce::MidiMessage> queue;
        bool quit = false;
        std::thread deliverer;
    };
   #endif

    class SystemOutputPort final : public MidiOutputPort
    {
    public:
        /** hasGoneCheck says whether the port has left since it was opened; nullptr where nobody watches. */
        SystemOutputPort (std::unique_ptr<juce::MidiOutput> openOutput, std::function<bool()> hasGoneCheck)
            : output (std::move (openOutput)), gone (std::move (hasGoneCheck))
        {
        }

        ~SystemOutputPort() override
        {
            output->stopBackgroundThread();
            output->clearAllPendingMessages();
        }

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            // Every output of the framework's shares one handle of the system's (on Linux one sequencer client, whose
            // buffer for a SysEx event is the handle's own), and it takes no lock of its own: links sending at once
            // from different threads, as several interfaces upgraded together do, would mix their bytes. Nothing is
            // taken under this lock.
            static std::mutex sending;
            const std::lock_guard<std::mutex> guard (sending);
            output->sendMessageNow (message);
        }

        juce::String getIdentifier() const override                        { return output->getIdentifier(); }
        bool hasGone() const override                                      { return gone != nullptr && gone(); }

    private:
        std::unique_ptr<juce::MidiOutput> output;
        std::function<bool()> gone;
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

    The identifiers ("client-port") and the ports listed are those juce::MidiOutput opens. The sequencer gives them
    out again: an interface unplugged and plugged back in within a second usually comes back under the numbers it
    had, and the tool's subscriptions to it are gone. So the client also reads the sequencer's announcements and
    counts, per identifier, the departures of the port behind it; a port opened is watched from that count on.

    One lock serialises the sequencer handle, the inputs, the counts and the delivery of messages: once an input is
    stopped or closed, its receiver is not running and is not called again. A receiver runs under it and takes its
    own locks there, so this lock comes first: a receiver must hold none of its own while it opens, starts, stops or
    closes an input, or else not wait for them without end while it delivers. MidiController lets go of its link
    around an input's opening and closing; it lists the ports and opens outputs (which take this lock too) with the
    link held, and a delivery waits for the link only for a moment, so that wait always ends.
*/
class SystemMidiPorts::Alsa
{
public:
    /** One port's departures as counted when it was opened: more since then, and the port opened is gone. */
    struct Watch
    {
        std::shared_ptr<const std::atomic<unsigned int>> departures;
        unsigned int atOpening = 0;

        bool hasGone() const    { return departures != nullptr && departures->load() != atOpening; }
    };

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

    /** A port of ours subscribed to that source, watched by `watch`; -1 when there is no such source or no sequencer. */
    int openInput (const juce::String& identifier, MidiPortReceiver& receiver, Watch& watch)
    {
        std::unique_lock<std::recursive_mutex> guard (lock);
        int sourceClient = 0, sourcePort = 0;

        if (! openSequencer() || ! parseAddress (identifier, sourceClient, sourcePort))
            return -1;

        // Counted before subscribing: a departure after this, even of the port about to be reached, marks it gone.
        watch = watchPort (sourceClient, sourcePort, guard);

        const auto port = snd_seq_create_simple_port (sequencer, appinfo::name, SND_SEQ_PORT_CAP_WRITE,
                                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

        if (port < 0)
            return -1;

        if (snd_seq_connect_from (sequencer, port, sourceClient, sourcePort) < 0)
        {
            snd_seq_delete_simple_port (sequencer, port);
            return -1;
        }

        auto& input = inputs[port];
        input.identifier = identifier;
        input.receiver = &receiver;
        return port;
    }

    /** The watch of that port, to be taken before juce::MidiOutput opens it. */
    Watch watchOutput (const juce::String& identifier)
    {
        std::unique_lock<std::recursive_mutex> guard (lock);
        int client = 0, port = 0;

        if (! openSequencer() || ! parseAddress (identifier, client, port))
            return {};

        return watchPort (client, port, guard);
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
    using Departures = std::shared_ptr<std::atomic<unsigned int>>;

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
        watchAnnouncements();

        reader = std::thread ([this] { readEvents(); });

        // A reply read here sends the next request at once: ahead of the machine's ordinary work where the system
        // allows it (the lowest real-time priority), an ordinary thread where it does not.
        const sched_param param { sched_get_priority_min (SCHED_RR) };
        pthread_setschedparam (reader.native_handle(), SCHED_RR, &param);
        return true;
    }

    /** Subscribes a port of ours, which nobody else may connect to, to the sequencer's announcements. */
    void watchAnnouncements()
    {
        const auto port = snd_seq_create_simple_port (sequencer, (juce::String (appinfo::name) + " port watch").toRawUTF8(),
                                                      SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                      SND_SEQ_PORT_TYPE_APPLICATION);

        if (port < 0)
            return;

        if (snd_seq_connect_from (sequencer, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
            snd_seq_delete_simple_port (sequencer, port);
        else
            announcePort = port;
    }

    static bool parseAddress (const juce::String& identifier, int& client, int& port)
    {
        const auto clientText = identifier.upToFirstOccurrenceOf ("-", false, false);
        const auto portText = identifier.fromFirstOccurrenceOf ("-", false, false);

        if (clientText.isEmpty() || ! clientText.containsOnly ("0123456789")
            || portText.isEmpty() || ! portText.containsOnly ("0123456789"))
            return false;

        client = clientText.getIntValue();
        port = portText.getIntValue();
        return true;
    }

    Departures& departuresOf (int client, int port)
    {
        auto& count = departures[{ client, port }];

        if (count == nullptr)
            count = std::make_shared<std::atomic<unsigned int>> (0u);

        return count;
    }

    /** Called with `lock` held once, by `guard`. */
    Watch watchPort (int client, int port, std::unique_lock<std::recursive_mutex>& guard)
    {
        catchUp (guard);
        auto& count = departuresOf (client, port);
        return { count, count->load() };
    }

    /**
        Lets the reader take what the sequencer already holds for us, so that a departure announced before now is
        counted before a port is watched: a port replugged just before the search found it again must not look gone
        once the tool has opened the new one. Called with `lock` held once, by `guard`; waits at most 200 ms.
    */
    void catchUp (std::unique_lock<std::recursive_mutex>& guard)
    {
        if (announcePort < 0 || ! reader.joinable() || std::this_thread::get_id() == reader.get_id())
            return;

        std::vector<pollfd> descriptors ((size_t) snd_seq_poll_descriptors_count (sequencer, POLLIN));
        snd_seq_poll_descriptors (sequencer, descriptors.data(), (unsigned int) descriptors.size(), POLLIN);

        // The reader empties the queue in every pass it makes under the lock; while we hold it, none is half done.
        if (poll (descriptors.data(), (nfds_t) descriptors.size(), 0) <= 0)
            return;

        const auto pass = readerPasses;
        readerPassed.wait_for (guard, std::chrono::milliseconds (200), [&] { return readerPasses != pass; });
    }

    void noteDeparture (const snd_seq_event_t& event)
    {
        const auto& gone = event.data.addr;

        if (event.type == SND_SEQ_EVENT_PORT_EXIT)
        {
            ++*departuresOf (gone.client, gone.port);
        }
        else if (event.type == SND_SEQ_EVENT_CLIENT_EXIT)
        {
            for (auto& [address, count] : departures)
                if (address.first == gone.client)
                    ++*count;
        }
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

            ++readerPasses;
            readerPassed.notify_all();
        }

        snd_midi_event_free (decoder);
    }

    void handleEvent (const snd_seq_event_t& event, snd_midi_event_t* decoder)
    {
        if (announcePort >= 0 && event.dest.port == announcePort)
        {
            if (event.source.client == SND_SEQ_CLIENT_SYSTEM && event.source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE)
                noteDeparture (event);

            return;
        }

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
    int announcePort = -1;
    std::map<std::pair<int, int>, Departures> departures;     // by client and port
    std::thread reader;
    std::condition_variable_any readerPassed;
    std::uint64_t readerPasses = 0;
    std::atomic<bool> quit { false };
};

namespace
{
    class AlsaInputPort final : public MidiInputPort
    {
    public:
        AlsaInputPort (SystemMidiPorts::Alsa& sequencer, int ownPort, const juce::String& sourceIdentifier,
                       SystemMidiPorts::Alsa::Watch sourceWatch)
            : alsa (sequencer), port (ownPort), identifier (sourceIdentifier), watch (std::move (sourceWatch))
        {
        }

        ~AlsaInputPort() override                   { alsa.closeInput (port); }

        void start() override                       { alsa.setReceiving (port, true); }
        void stop() override                        { alsa.setReceiving (port, false); }
        juce::String getIdentifier() const override { return identifier; }
        bool hasGone() const override               { return watch.hasGone(); }

    private:
        SystemMidiPorts::Alsa& alsa;
        const int port;
        const juce::String identifier;
        const SystemMidiPorts::Alsa::Watch watch;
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
#if ! JUCE_LINUX
// Elsewhere the framework lists and reads the ports itself.
class SystemMidiPorts::Alsa {};
#endif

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
    Alsa::Watch watch;
    const auto port = alsa->openInput (identifier, receiver, watch);
    return port >= 0 ? std::make_unique<AlsaInputPort> (*alsa, port, identifier, std::move (watch)) : nullptr;
   #elif JUCE_WINDOWS
    return openWinMmInput (identifier, receiver);
   #else
    auto port = std::make_unique<SystemInputPort> (identifier, receiver);
    return port->isOpen() ? std::move (port) : nullptr;
   #endif
}

std::unique_ptr<MidiOutputPort> SystemMidiPorts::openOutput (const juce::String& identifier)
{
    if (identifier.isEmpty())
        return nullptr;

   #if JUCE_LINUX
    std::function<bool()> hasGone = [watch = alsa->watchOutput (identifier)] { return watch.hasGone(); };
   #else
    std::function<bool()> hasGone;
   #endif

    auto output = juce::MidiOutput::openDevice (identifier);
    return output != nullptr ? std::make_unique<SystemOutputPort> (std::move (output), std::move (hasGone)) : nullptr;
}
