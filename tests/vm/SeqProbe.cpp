/*
    qx_seq_probe: looks at a client on the ALSA sequencer as a tool other than ours would, for the checks in the
    virtual machine (tests/vm/qxport-sim-check).

        qx_seq_probe CLIENT-NAME [EVENT-SIZE]

    Prints the first client of that name and each of its ports with its capabilities and type; then subscribes to
    its port 0 both ways, sends the information request (product byte 00) in SysEx events of EVENT-SIZE bytes
    (default 3) and prints the reply, reassembled, with the number of events it came in. Exit status 0 when a
    well-formed information reply came within 10 s, 1 otherwise.
*/
#include "device/SysexCodec.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
    // Joins the names of the bits set in value with "|", in list order, and gives an empty string
    // when none is set. For example, READ and WRITE give "READ|WRITE".
    std::string flags (unsigned int value, const std::vector<std::pair<unsigned int, const char*>>& names)
    {
        std::string text;

        for (auto& [bit, name] : names)
            if ((value & bit) != 0)
                text += (text.empty() ? "" : "|") + std::string (name);

        return text;
    }

    // Writes each byte as two upper-case hex digits and a space. digits holds those three
    // characters plus the terminating NUL.
    std::string hex (const std::vector<unsigned char>& bytes)
    {
        std::string text;
        char digits[4];

        for (auto b : bytes)
        {
            std::snprintf (digits, sizeof (digits), "%02X ", b);
            text += digits;
        }

        return text;
    }
}

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: qx_seq_probe CLIENT-NAME [EVENT-SIZE]\n");
        return 2;
    }

    const std::string wanted = argv[1];
    // The event size is at least 1. A missing argument gives 3, and a zero, negative or
    // non-numeric argument (atoi gives 0) gives 1.
    const auto eventSize = (std::size_t) (argc > 2 ? std::max (1, std::atoi (argv[2])) : 3);

    snd_seq_t* seq = nullptr;

    // Opened for both output and input, because the request is sent and the reply read on the same
    // handle.
    if (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
    {
        std::fprintf (stderr, "qx_seq_probe: no sequencer\n");
        return 1;
    }

    snd_seq_set_client_name (seq, "qx_seq_probe");

    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca (&client);
    snd_seq_port_info_alloca (&port);
    // Client -1 makes query_next_client start at the first client. The loop stops at the first
    // exact name match.
    snd_seq_client_info_set_client (client, -1);
    int found = -1;

    while (found < 0 && snd_seq_query_next_client (seq, client) >= 0)
        if (wanted == snd_seq_client_info_get_name (client))
            found = snd_seq_client_info_get_client (client);

    if (found < 0)
    {
        std::printf ("no client named \"%s\"\n", wanted.c_str());
        return 1;
    }

    std::printf ("client %d \"%s\" type=%s\n", found, snd_seq_client_info_get_name (client),
                 snd_seq_client_info_get_type (client) == SND_SEQ_KERNEL_CLIENT ? "kernel" : "user");

    snd_seq_port_info_set_client (port, found);
    // Port -1 starts the port walk at the found client's lowest port.
    snd_seq_port_info_set_port (port, -1);

    while (snd_seq_query_next_port (seq, port) >= 0)
    {
        const auto caps = flags (snd_seq_port_info_get_capability (port),
                                 { { SND_SEQ_PORT_CAP_READ, "READ" }, { SND_SEQ_PORT_CAP_WRITE, "WRITE" },
                                   { SND_SEQ_PORT_CAP_SYNC_READ, "SYNC_READ" }, { SND_SEQ_PORT_CAP_SYNC_WRITE, "SYNC_WRITE" },
                                   { SND_SEQ_PORT_CAP_DUPLEX, "DUPLEX" }, { SND_SEQ_PORT_CAP_SUBS_READ, "SUBS_READ" },
                                   { SND_SEQ_PORT_CAP_SUBS_WRITE, "SUBS_WRITE" }, { SND_SEQ_PORT_CAP_NO_EXPORT, "NO_EXPORT" } });
        const auto type = flags (snd_seq_port_info_get_type (port),
                                 { { SND_SEQ_PORT_TYPE_SPECIFIC, "SPECIFIC" }, { SND_SEQ_PORT_TYPE_MIDI_GENERIC, "MIDI_GENERIC" },
                                   { SND_SEQ_PORT_TYPE_SYNTH, "SYNTH" }, { SND_SEQ_PORT_TYPE_APPLICATION, "APPLICATION" },
                                   { SND_SEQ_PORT_TYPE_HARDWARE, "HARDWARE" }, { SND_SEQ_PORT_TYPE_SOFTWARE, "SOFTWARE" },
                                   { SND_SEQ_PORT_TYPE_PORT, "PORT" } });
        std::printf ("  port %d \"%s\" caps=%s type=%s channels=%d\n", snd_seq_port_info_get_port (port),
                     snd_seq_port_info_get_name (port), caps.c_str(), type.c_str(), snd_seq_port_info_get_midi_channels (port));
    }

    // The probe's own port accepts subscriptions both ways so that it can be connected to port 0
    // of the client in each direction.
    const auto own = snd_seq_create_simple_port (seq, "probe", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE
                                                                  | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

    // connect_to carries events from our port to the client's port 0, and connect_from carries its
    // port 0 to ours. Any failure ends with status 1.
    if (own < 0 || snd_seq_connect_to (seq, own, found, 0) < 0 || snd_seq_connect_from (seq, own, found, 0) < 0)
    {
        std::printf ("cannot subscribe to %d:0\n", found);
        return 1;
    }

    // Builds the complete information request as SysEx for product byte 0x00.
    const auto request = sysex::frame (0x00, SYSX_CMD_INFO, 0);
    int sent = 0;

    // The request is cut into pieces of eventSize bytes, the last one possibly shorter. For
    // example, a 10-byte request with size 3 goes out as 4 events of 3, 3, 3 and 1 bytes.
    for (std::size_t start = 0; start < request.size(); start += eventSize)
    {
        std::vector<unsigned char> piece (request.begin() + (long) start,
                                          request.begin() + (long) std::min (request.size(), start + eventSize));
        snd_seq_event_t event;
        snd_seq_ev_clear (&event);
        snd_seq_ev_set_source (&event, own);
        // Sent to all subscribers and directly, outside any queue, so the pieces go out in order
        // as they are made.
        snd_seq_ev_set_subs (&event);
        snd_seq_ev_set_direct (&event);
        event.type = SND_SEQ_EVENT_SYSEX;
        event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
        event.data.ext.len = (unsigned int) piece.size();
        // A variable-length event carries its bytes by pointer into piece, and it is output within
        // the same iteration.
        event.data.ext.ptr = piece.data();
        snd_seq_event_output_direct (seq, &event);
        ++sent;
    }

    std::printf ("sent the information request, %zu bytes, in %d events: %s\n", request.size(), sent, hex (request).c_str());

    std::vector<unsigned char> reply;
    int events = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    // Reading stops at the 10 s deadline or once the last byte received is 0xF7, the end of a
    // SysEx message, however many events the reply was split into.
    while (std::chrono::steady_clock::now() < deadline && (reply.empty() || reply.back() != 0xF7))
    {
        // The descriptors are fetched on each pass. poll waits at most 200 ms, so the deadline is
        // checked at least that often.
        std::vector<pollfd> fds ((std::size_t) snd_seq_poll_descriptors_count (seq, POLLIN));
        snd_seq_poll_descriptors (seq, fds.data(), (unsigned int) fds.size(), POLLIN);

        if (poll (fds.data(), fds.size(), 200) <= 0)
            continue;

        // Drains every event already pending before polling again. Events other than SysEx are
        // read and dropped.
        do
        {
            snd_seq_event_t* event = nullptr;

            if (snd_seq_event_input (seq, &event) < 0 || event == nullptr)
                break;

            if (event->type == SND_SEQ_EVENT_SYSEX)
            {
                auto* data = (const unsigned char*) event->data.ext.ptr;
                reply.insert (reply.end(), data, data + event->data.ext.len);
                ++events;
            }
        }
        while (snd_seq_event_input_pending (seq, 0) > 0);
    }

    // A good reply needs all three: checkReply returning SYSX_OK, the information command, and
    // exactly infoReplyLength bytes.
    const auto check = sysex::checkReply (reply.data(), reply.size(), 8);
    const auto good = check.result == SYSX_OK && check.command == SYSX_CMD_INFO && reply.size() == sysex::infoReplyLength;
    std::printf ("reply, %zu bytes, in %d events%s: %s\n", reply.size(), events, good ? "" : " (not a good information reply)",
                 hex (reply).c_str());
    snd_seq_close (seq);
    return good ? 0 : 1;
}
