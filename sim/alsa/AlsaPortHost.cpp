/*
 * Presents simulated ports as a client of the ALSA sequencer, so MIDI software on the machine
 * meets them as a hardware device. The first port added opens a client named after it; the nth
 * source and nth destination share duplex sequencer port n. Sends from the simulated device become
 * sequencer events: SysEx in pieces, other messages through an encoder. A poller thread waits on
 * the client's descriptors and an eventfd, decodes incoming events, joins them into whole messages
 * with a per-port parser and calls the destination's handler outside the main lock but under
 * dispatchLock. Removing any port closes the whole client once the poller has parked.
 */
#include "AlsaPortHost.h"

#include "MidiStream.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using Bytes = midistream::Bytes;

    // Reasons are told in sentences of our own; ALSA need not print its own on stderr too.
    void quietAlsa (const char*, int, const char*, int, const char*, ...) {}

    // call_once, so hosts made on several threads install the quiet handler only once;
    // sequencerIsThere also calls it before its probe.
    void silenceAlsa()
    {
        static std::once_flag once;
        std::call_once (once, [] { snd_lib_error_set_handler (quietAlsa); });
    }

    // Up to 12 bytes as upper-case hex pairs, with " ..." when more follow; for example the bytes
    // 0x90 0x3C 0x64 give "90 3C 64".
    juce::String firstBytes (const Bytes& bytes)
    {
        constexpr std::size_t shown = 12;
        juce::String text;

        for (std::size_t i = 0; i < bytes.size() && i < shown; ++i)
            text << (i > 0 ? " " : "") << juce::String::toHexString (bytes[i]).paddedLeft ('0', 2).toUpperCase();

        return bytes.size() > shown ? text + " ..." : text;
    }

    // Shared by all hosts, so each host's identifiers carry their own prefix, such as "alsa1-" and
    // "alsa2-".
    std::atomic<int> nextHostNumber { 1 };

    // Each port takes both directions, because one port carries a jack's source and destination
    // together.
    constexpr unsigned int portCapabilities = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SYNC_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                            | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SYNC_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                            | SND_SEQ_PORT_CAP_DUPLEX;
    constexpr unsigned int portType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
}

//==============================================================================
struct AlsaPortHost::Impl
{
    struct Port
    {
        int number = -1;                    // -1: the sequencer refused it
        juce::String name;
        // At most one source and one destination: the ones added as the same jack.
        juce::String sourceId, destinationId;
        DestinationHandler handler;
        // Turns incoming sequencer events back into bytes; left null if it could not be made, and
        // readEvents then skips events for this port.
        snd_midi_event_t* decoder = nullptr;
        // One parser per port, so SysEx pieces arriving in several events are joined before
        // dispatch.
        midistream::Parser parser;
    };

    struct Incoming
    {
        juce::String destinationId;
        juce::String port;
        Bytes bytes;
    };

    explicit Impl (Settings s)
        : settings (std::move (s)),
          idPrefix ("alsa" + juce::String (nextHostNumber++) + "-")
    {
        silenceAlsa();
        // Bytes per SysEx event, limited to 1..65536: 0 becomes 1 and 100000 becomes 65536.
        settings.eventSize = juce::jlimit (1, 65536, settings.eventSize);
        // Lets other threads break the poller out of poll(); non-blocking, so neither the write
        // nor the read ever waits.
        wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Started last, once settings and wakeFd are ready for pollLoop.
        poller = std::thread ([this] { pollLoop(); });
    }

    ~Impl()
    {
        {
            const std::lock_guard<std::mutex> lk (lock);
            // Set under the lock, so the poller sees it both at the top of its loop and in the
            // parked wait.
            quit = true;
        }

        wake();
        // After the join the poller is no longer joinable, so closeClient below does not wait for
        // it to park.
        poller.join();

        std::unique_lock<std::mutex> lk (lock);
        closeClient (lk);

        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    void log (const juce::String& line) const
    {
        if (settings.log != nullptr)
            settings.log (settings.label + " " + line);
    }

    void wake() const
    {
        // Adds 1 to the eventfd counter; several wakes before the poller reads collapse into one
        // read.
        const std::uint64_t one = 1;

        if (wakeFd >= 0)
            [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }

    juce::String makeIdentifier (const char* kind)
    {
        // For example "alsa1-3-source": the host prefix, a number counting up per host, then the
        // kind.
        return idPrefix + juce::String (nextId++) + "-" + kind;
    }

    //==============================================================================
    // The client. Called with `lock` held.
    bool openClient (const juce::String& name)
    {
        snd_seq_t* handle = nullptr;
        // Non-blocking: sends and reads return -EAGAIN instead of waiting, which output and
        // readEvents rely on.
        const auto opened = snd_seq_open (&handle, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);

        if (opened < 0)
        {
            log ("cannot open the ALSA sequencer for " + name.quoted() + ": " + snd_strerror (opened));
            return false;
        }

        snd_seq_set_client_name (handle, name.toRawUTF8());
        snd_seq_set_client_pool_input (handle, 1000);      // a whole upgrade's DATA request in one event, with room
        seq = handle;
        clientNumber = snd_seq_client_id (handle);
        clientName = name;
        log ("ALSA client " + juce::String (clientNumber) + " " + name.quoted() + " is there");
        // Breaks the poller out of a poll that watched only the eventfd, so it polls this client's
        // descriptors at once rather than after up to a second.
        wake();
        return true;
    }

    // Takes the caller's lock so that it can release it while waiting for the poller to park.
    void closeClient (std::unique_lock<std::mutex>& lk)
    {
        if (seq == nullptr)
            return;

        // The poller must be out of poll() on this client's descriptors: the client lives as long as a poll holds it.
        if (poller.joinable() && std::this_thread::get_id() != poller.get_id())
        {
            pauseWanted = true;
            wake();
            // The wait releases the lock; the poller sets pollerParked at the top of its loop, or
            // on exit.
            parked.wait (lk, [this] { return pollerParked; });
        }

        for (auto& port : ports)
            if (port->decoder != nullptr)
                snd_midi_event_free (port->decoder);

        snd_seq_close (seq);
        log ("ALSA client " + juce::String (clientNumber) + " " + clientName.quoted() + " is gone");
        seq = nullptr;
        clientNumber = -1;
        // Port numbers and jack counts start again for the next client, which the next add opens.
        ports.clear();
        sourcesAdded = destinationsAdded = 0;
        // Lets the parked poller go on; it then polls only the eventfd until a client is opened.
        pauseWanted = false;
        parked.notify_all();
    }

    /** The port of that jack, made (with the ports before it) if it is not there yet. */
    Port& portOfJack (int jack)
    {
        // Makes every missing port up to the jack, each asking for the number equal to its place;
        // for example, jack 2 on a client with one port makes ports 1 and 2.
        while ((int) ports.size() <= jack)
        {
            auto port = std::make_unique<Port>();
            port->name = AlsaPortHost::portNameOf (clientName, (int) ports.size());

            snd_seq_port_info_t* info = nullptr;
            snd_seq_port_info_alloca (&info);
            snd_seq_port_info_set_port (info, (int) ports.size());
            // Asks for exactly that number; if the sequencer refuses, number stays -1, but the
            // Port still takes its place so later jacks keep their index.
            snd_seq_port_info_set_port_specified (info, 1);
            snd_seq_port_info_set_name (info, port->name.toRawUTF8());
            snd_seq_port_info_set_capability (info, portCapabilities);
            snd_seq_port_info_set_type (info, portType);
            snd_seq_port_info_set_midi_channels (info, 16);

            const auto created = snd_seq_create_port (seq, info);

            if (created < 0)
                log ("the port " + port->name.quoted() + " cannot be made: " + snd_strerror (created));
            else
                port->number = snd_seq_port_info_get_port (info);

            if (snd_midi_event_new (16, &port->decoder) < 0)
                port->decoder = nullptr;
            else
                snd_midi_event_no_status (port->decoder, 1);

            if (settings.verbose && port->number >= 0)
                log ("  port " + address (*port) + " " + port->name.quoted());

            ports.push_back (std::move (port));
        }

        return *ports[(std::size_t) jack];
    }

    juce::String address (const Port& port) const
    {
        // For example client 128, port 0 gives "128:0".
        return juce::String (clientNumber) + ":" + juce::String (port.number);
    }

    // Matches either side, so a caller that needs one side compares that identifier again.
    Port* findPort (const juce::String& identifier)
    {
        for (auto& port : ports)
            if (port->sourceId == identifier || port->destinationId == identifier)
                return port.get();

        return nullptr;
    }

    //==============================================================================
    juce::String add (const juce::String& name, bool isSource, DestinationHandler handler)
    {
        const std::lock_guard<std::mutex> lk (lock);
        // An identifier is made even when no client can be opened.
        const auto identifier = makeIdentifier (isSource ? "source" : "destination");

        // The name of the first port added names the client and its ports.
        if (seq == nullptr && ! openClient (name))
            return identifier;      // a port that never came: sending to it sends nothing

        // Sources and destinations count jacks apart, so the second source and the second
        // destination both go on jack 1, named "... MIDI 2".
        auto& port = portOfJack (isSource ? sourcesAdded++ : destinationsAdded++);

        if (isSource)
        {
            port.sourceId = identifier;
        }
        else
        {
            port.destinationId = identifier;
            port.handler = std::move (handler);
        }

        return identifier;
    }

    void remove (const juce::String& identifier)
    {
        {
            std::unique_lock<std::mutex> lk (lock);

            // Any port of the client takes all of them with it; an identifier of a client already
            // closed matches nothing, and only the wait below remains.
            if (findPort (identifier) != nullptr)
                closeClient (lk);   // the device goes whole, as a USB device does
        }

        // A handler the poller took before the client went may still run: wait for it.
        const std::lock_guard<std::recursive_mutex> dl (dispatchLock);
    }

    //==============================================================================
    // Sending. Called with `lock` held.
    bool output (snd_seq_event_t& event)
    {
        // While the pool is full it tries up to 101 times with waits of at most 20 ms between
        // them, about 2 s in all, before giving up.
        for (int attempt = 0;; ++attempt)
        {
            const auto sent = snd_seq_event_output_direct (seq, &event);

            if (sent >= 0)
                return true;

            if (sent != -EAGAIN || attempt >= 100)
            {
                log ("an event could not be sent: " + juce::String (snd_strerror (sent)));
                return false;
            }

            // The client's pool is full: wait until it has room.
            std::vector<pollfd> fds ((std::size_t) juce::jmax (1, snd_seq_poll_descriptors_count (seq, POLLOUT)));
            const auto count = snd_seq_poll_descriptors (seq, fds.data(), (unsigned int) fds.size(), POLLOUT);
            ::poll (fds.data(), (nfds_t) count, 20);
        }
    }

    void send (const juce::String& identifier, const juce::MidiMessage& message)
    {
        const std::lock_guard<std::mutex> lk (lock);

        if (seq == nullptr)
            return;

        auto* port = findPort (identifier);

        // Only a source identifier sends; a destination's identifier or a port the sequencer
        // refused sends nothing.
        if (port == nullptr || port->sourceId != identifier || port->number < 0)
            return;

        const auto* raw = message.getRawData();
        const Bytes bytes (raw, raw + message.getRawDataSize());
        int events = 0;
        bool complete = true;

        // Each event goes at once, without a queue, to every subscriber of the port.
        const auto prepare = [port] (snd_seq_event_t& event)
        {
            snd_seq_ev_set_source (&event, port->number);
            snd_seq_ev_set_subs (&event);
            snd_seq_ev_set_direct (&event);
        };

        // A message starting with F0 goes as raw SysEx, in pieces from splitIntoEvents no longer
        // than eventSize.
        if (! bytes.empty() && bytes.front() == 0xF0)
        {
            for (auto& piece : midistream::splitIntoEvents (bytes, (std::size_t) settings.eventSize))
            {
                snd_seq_event_t event;
                snd_seq_ev_clear (&event);
                prepare (event);
                event.type = SND_SEQ_EVENT_SYSEX;       // snd_seq_ev_set_sysex, without its sign-converting mask
                event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
                event.data.ext.len = (unsigned int) piece.size();
                // The event points into piece, which lives until output has sent it directly.
                event.data.ext.ptr = piece.data();
                // A failed piece marks the message incomplete, but the later pieces are still
                // tried.
                complete = output (event) && complete;
                ++events;
            }
        }
        else if (! bytes.empty())
        {
            snd_midi_event_t* encoder = nullptr;

            // The encoder's buffer gets the message's length plus 16 bytes of room.
            if (snd_midi_event_new (bytes.size() + 16, &encoder) < 0)
                return;

            snd_seq_event_t event;
            snd_seq_ev_clear (&event);

            for (auto byte : bytes)
            {
                // Returns 1 once an event is complete; for example 90 3C 64 yields one event after
                // the third byte.
                if (snd_midi_event_encode_byte (encoder, byte, &event) == 1)
                {
                    prepare (event);
                    complete = output (event) && complete;
                    ++events;
                    snd_seq_ev_clear (&event);
                }
            }

            snd_midi_event_free (encoder);
        }

        if (settings.verbose)
            log ("out " + address (*port) + " " + port->name.quoted() + " " + juce::String ((int) bytes.size()) + " B in "
                 + juce::String (events) + (events == 1 ? " event" : " events") + (complete ? "" : " (not all sent)")
                 + ": " + firstBytes (bytes));
    }

    //==============================================================================
    // Receiving, on the poller. Called with `lock` held.
    void readEvents (std::vector<Incoming>& incoming)
    {
        for (;;)
        {
            snd_seq_event_t* event = nullptr;
            const auto result = snd_seq_event_input (seq, &event);

            // On an input overflow the lost events are logged and reading goes on with what is
            // left.
            if (result == -ENOSPC)
            {
                log ("events from the tool were lost: this client's input overflowed");
                continue;
            }

            // A non-blocking client with nothing left returns an error here, which ends the read.
            if (result < 0 || event == nullptr)
                return;

            Port* port = nullptr;

            // Matched by the event's destination port number; refused ports (-1) never match.
            for (auto& p : ports)
                if (p->number == event->dest.port && p->number >= 0)
                    port = p.get();

            if (port == nullptr || port->decoder == nullptr)
                continue;

            const auto isSysex = event->type == SND_SEQ_EVENT_SYSEX;
            // A SysEx event needs its whole length plus one byte; any other message fits in 16.
            Bytes buffer (isSysex ? (std::size_t) event->data.ext.len + 1 : 16);
            const auto length = snd_midi_event_decode (port->decoder, buffer.data(), (long) buffer.size(), event);

            if (length <= 0)
                continue;   // not a MIDI message: a subscription notice, a queue event, ...

            const auto droppedBefore = port->parser.getDroppedSysexCount();
            std::vector<Bytes> messages;
            // Only finished messages come out; a SysEx cut short or too long is dropped and
            // counted.
            port->parser.feed (buffer.data(), (std::size_t) length, messages);

            if (port->parser.getDroppedSysexCount() != droppedBefore && settings.verbose)
                log ("in  " + address (*port) + " " + port->name.quoted() + ": a SysEx cut short or too long, dropped");

            for (auto& m : messages)
                incoming.push_back ({ port->destinationId, address (*port) + " " + port->name.quoted(), std::move (m) });
        }
    }

    void dispatch (const std::vector<Incoming>& incoming)
    {
        for (auto& in : incoming)
        {
            // Held per message, so remove waits at most for the message in flight; re-entrant, so
            // a handler that removes ports on this thread does not hang, since remove takes it
            // too.
            const std::lock_guard<std::recursive_mutex> dl (dispatchLock);
            DestinationHandler handler;

            {
                const std::lock_guard<std::mutex> lk (lock);

                // The handler is copied under the lock and called without it, so it may call back
                // into the host.
                if (auto* port = findPort (in.destinationId); port != nullptr && port->destinationId == in.destinationId)
                    handler = port->handler;
            }

            if (settings.verbose)
                log ("in  " + in.port + " " + juce::String ((int) in.bytes.size()) + " B: " + firstBytes (in.bytes));

            if (handler != nullptr)
                handler (juce::MidiMessage (in.bytes.data(), (int) in.bytes.size()));
        }
    }

    void pollLoop()
    {
        std::unique_lock<std::mutex> lk (lock);

        while (! quit)
        {
            // The pause handshake with closeClient: it says parked, waits until the pause ends or
            // quit is set, then polls afresh.
            if (pauseWanted)
            {
                pollerParked = true;
                parked.notify_all();
                parked.wait (lk, [this] { return ! pauseWanted || quit; });
                pollerParked = false;
                continue;
            }

            // The eventfd always comes first, then the client's descriptors, if there is a client.
            std::vector<pollfd> fds { { wakeFd, POLLIN, 0 } };

            if (seq != nullptr)
            {
                const auto count = snd_seq_poll_descriptors_count (seq, POLLIN);
                fds.resize (1 + (std::size_t) juce::jmax (0, count));
                snd_seq_poll_descriptors (seq, fds.data() + 1, (unsigned int) (fds.size() - 1), POLLIN);
            }

            // Unlocked across poll() so other threads can send, add or remove; the poll gives up
            // after a second.
            lk.unlock();
            ::poll (fds.data(), (nfds_t) fds.size(), 1000);

            if ((fds[0].revents & POLLIN) != 0)
            {
                std::uint64_t count = 0;
                // Drains the eventfd counter, so the next poll blocks again.
                [[maybe_unused]] const auto got = ::read (wakeFd, &count, sizeof (count));
            }

            lk.lock();

            // While unlocked the client may have closed or a pause may have been asked for; the
            // loop checks again rather than read a stale client.
            if (quit || pauseWanted || seq == nullptr)
                continue;

            std::vector<Incoming> incoming;
            readEvents (incoming);

            if (incoming.empty())
                continue;

            // Dispatch runs without the lock, because handlers may send through this host.
            lk.unlock();
            dispatch (incoming);
            lk.lock();
        }

        // Gone for good: nothing to wait for any more.
        pollerParked = true;
        parked.notify_all();
    }

    //==============================================================================
    Settings settings;
    const juce::String idPrefix;
    int nextId = 1;

    // Guards everything below and every call on `seq`.
    std::mutex lock;
    // Both sides of the pause handshake wait on it: closeClient for pollerParked, the poller for
    // the pause to end.
    std::condition_variable parked;
    snd_seq_t* seq = nullptr;
    int clientNumber = -1;
    juce::String clientName;
    std::vector<std::unique_ptr<Port>> ports;
    // The next jack for each direction; reset when the client closes.
    int sourcesAdded = 0, destinationsAdded = 0;
    bool quit = false, pauseWanted = false, pollerParked = false;

    // Held while a handler runs, so that removing the ports waits for one in flight.
    std::recursive_mutex dispatchLock;

    int wakeFd = -1;
    std::thread poller;
};

//==============================================================================
AlsaPortHost::AlsaPortHost (Settings settings)
    : impl (std::make_unique<Impl> (std::move (settings)))
{
}

AlsaPortHost::~AlsaPortHost() = default;

// Opens and closes a client just to learn whether one can be opened; on failure whyNot tells apart
// a missing device node from one that cannot be opened.
bool AlsaPortHost::sequencerIsThere (juce::String& whyNot)
{
    silenceAlsa();
    snd_seq_t* sequencer = nullptr;
    const auto opened = snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);

    if (opened >= 0)
    {
        snd_seq_close (sequencer);
        return true;
    }

    if (! juce::File ("/dev/snd/seq").exists())
        whyNot = "This computer has no ALSA sequencer (no /dev/snd/seq) to plug a simulated interface into: load it with "
                 "`sudo modprobe snd-seq` and start qxport-sim again.";
    else
        whyNot = "The ALSA sequencer /dev/snd/seq cannot be opened (" + juce::String (snd_strerror (opened))
               + "): add your user to the group that owns it (usually audio), log in again and start qxport-sim again.";

    return false;
}

juce::String AlsaPortHost::portNameOf (const juce::String& productName, int jack)
{
    // Jacks count from 0 and names from 1: jack 0 of product "X" is "X MIDI 1".
    return productName + " MIDI " + juce::String (jack + 1);
}

int AlsaPortHost::getClientNumber() const
{
    // -1 while no client is open.
    const std::lock_guard<std::mutex> lk (impl->lock);
    return impl->clientNumber;
}

juce::String AlsaPortHost::addSource (const juce::String& name)
{
    return impl->add (name, true, nullptr);
}

juce::String AlsaPortHost::addDestination (const juce::String& name, DestinationHandler handler)
{
    return impl->add (name, false, std::move (handler));
}

void AlsaPortHost::removePort (const juce::String& identifier)
{
    impl->remove (identifier);
}

void AlsaPortHost::sendFromSource (const juce::String& identifier, const juce::MidiMessage& message)
{
    impl->send (identifier, message);
}
