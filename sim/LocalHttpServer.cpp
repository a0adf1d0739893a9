/*
 * A loopback HTTP/1.1 server for tests, serving canned responses registered by path. Its single
 * thread accepts one connection at a time, reads the request head, records the request line and
 * sends the registered response or a 404. Responses, requests and stalled sockets are shared with
 * callers under lock. holdAnswers and releaseAnswers gate when answers go out. A response can be
 * chunked, cut short, announce a wrong length, stall, or stay open; kept sockets live until
 * destruction.
 */
#include "LocalHttpServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace
{
    /** However busy the machine, a client that is still there gets the whole response: only a client gone
        for this long (or a closed socket) ends a send early. */
    constexpr int sendPatienceMs = 60000;

    /** A socket may take a large block in parts. */
    void sendAll (juce::StreamingSocket& socket, const std::string& bytes)
    {
        // Patience is counted from the last byte that went out, not from the start, so a client
        // that keeps reading slowly still gets everything.
        auto lastProgress = juce::Time::getMillisecondCounter();

        for (std::size_t done = 0; done < bytes.size();)
        {
            // At most 64 KiB per write, which also keeps the count within int.
            const auto sent = socket.write (bytes.data() + done, (int) std::min (bytes.size() - done, (std::size_t) 1 << 16));

            if (sent > 0)
            {
                done += (std::size_t) sent;
                lastProgress = juce::Time::getMillisecondCounter();
                continue;
            }

            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;     // the client has gone

            // A full send buffer means waiting until the socket is writable; the send gives up
            // when that wait fails or nothing has gone out for sendPatienceMs.
            if (socket.waitUntilReady (false, 1000) < 0
                 || juce::Time::getMillisecondCounter() - lastProgress > (juce::uint32) sendPatienceMs)
                return;
        }
    }

    std::string chunkedBody (const std::string& body, bool withLastChunk)
    {
        constexpr std::size_t chunkSize = 1000;
        std::string encoded;

        for (std::size_t start = 0; start < body.size(); start += chunkSize)
        {
            const auto chunk = body.substr (start, chunkSize);
            // Each chunk is its size in hex, then the data: 1000 bytes give "3e8", and the last
            // chunk may be shorter.
            encoded += juce::String::toHexString ((int) chunk.size()).toStdString() + "\r\n" + chunk + "\r\n";
        }

        // Without the zero-length chunk the body ends mid-stream.
        if (withLastChunk)
            encoded += "0\r\n\r\n";

        return encoded;
    }
}

LocalHttpServer::LocalHttpServer() : juce::Thread ("local http server")
{
   #if ! JUCE_WINDOWS
    // A client that stops reading (a cancelled or oversized download) must not end the process on the next write.
    std::signal (SIGPIPE, SIG_IGN);
   #endif

    // Answers start released; holdAnswers resets the event so that answer waits.
    answersReleased.signal();
    // Port 0 lets the system choose a free port, which is read back for urlOf.
    listener.createListener (0, "127.0.0.1");
    port = listener.getBoundPort();
    startThread();
}

LocalHttpServer::~LocalHttpServer()
{
    // Closing the listener before stopping the thread lets run leave its wait promptly; stalled
    // sockets are closed last, under lock.
    signalThreadShouldExit();
    listener.close();
    stopThread (4000);

    const juce::ScopedLock sl (lock);

    for (auto* client : stalled)
        client->close();
}

void LocalHttpServer::serve (const juce::String& path, const Response& response)
{
    const juce::ScopedLock sl (lock);
    // A later call for the same path replaces the earlier response.
    responses[path] = response;
}

juce::String LocalHttpServer::urlOf (const juce::String& path) const
{
    return "http://127.0.0.1:" + juce::String (port) + path;
}

juce::StringArray LocalHttpServer::getRequests() const
{
    const juce::ScopedLock sl (lock);
    return requests;
}

void LocalHttpServer::holdAnswers()
{
    answersReleased.reset();
}

void LocalHttpServer::releaseAnswers()
{
    answersReleased.signal();
}

void LocalHttpServer::run()
{
    while (! threadShouldExit())
    {
        // The 50 ms poll lets the loop notice threadShouldExit.
        if (listener.waitUntilReady (true, 50) != 1)
            continue;

        std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());

        if (client == nullptr)
            continue;

        // When answer returns true, ownership of the socket passes to stalled; otherwise the
        // unique_ptr closes and deletes it here.
        if (answer (*client))
        {
            // Keep the connection open, silent, until the server stops.
            const juce::ScopedLock sl (lock);
            stalled.add (client.release());
        }
    }
}

bool LocalHttpServer::answer (juce::StreamingSocket& client)
{
    juce::String request;
    char buffer[1024];

    // Reading stops once the blank line ending the head has arrived, when the client closes, or
    // when nothing comes for sendPatienceMs.
    while (! request.contains ("\r\n\r\n") && client.waitUntilReady (true, sendPatienceMs) == 1)
    {
        const auto read = client.read (buffer, (int) sizeof (buffer), false);

        if (read <= 0)
            break;

        request += juce::String::fromUTF8 (buffer, read);
    }

    const auto requestLine = request.upToFirstOccurrenceOf ("\r\n", false, false);
    // The target is the second token: "GET /cat.json HTTP/1.1" gives "/cat.json".
    const auto path = requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);

    Response response { 404, "not found", {}, false };

    {
        const juce::ScopedLock sl (lock);
        // Recorded without the protocol version, e.g. "GET /cat.json".
        requests.add (requestLine.upToLastOccurrenceOf (" ", false, false));

        if (auto found = responses.find (path); found != responses.end())
            response = found->second;
    }

    // A stalled response sends nothing and ignores the hold, keeping the connection open.
    if (response.stall)
        return true;

    // Waits while answers are held, checking every 50 ms for shutdown.
    while (! answersReleased.wait (50))
        if (threadShouldExit())
            return false;

    const auto payload = response.body.toStdString();
    auto body = response.chunked ? chunkedBody (payload, response.lastChunk) : payload;
    juce::String head = "HTTP/1.1 " + juce::String (response.status) + " X\r\nConnection: close\r\n";

    if (response.chunked)
        head << "Transfer-Encoding: chunked\r\n";
    else
        head << "Content-Length: " << juce::String (response.announcedLength >= 0 ? response.announcedLength : (juce::int64) payload.size()) << "\r\n";

    for (auto& key : response.headers.getAllKeys())
        head << key << ": " << response.headers[key] << "\r\n";

    head << "\r\n";

    // The head is already built, so a cut-short body still announces its full length or chunk
    // sizes.
    if (response.bodyBytesSent >= 0 && (std::size_t) response.bodyBytesSent < body.size())
        body.resize ((std::size_t) response.bodyBytesSent);

    sendAll (client, head.toStdString());
    sendAll (client, body);

    if (response.holdOpen)
        return true;

    // With Connection: close, closing marks the end of the response for the client.
    client.close();
    return false;
}
