#pragma once

#include <juce_core/juce_core.h>

#include <map>

/** A small HTTP server on 127.0.0.1, one connection per request: the catalogue server of the tests and the demo. */
class LocalHttpServer : private juce::Thread
{
public:
    struct Response
    {
        int status = 200;
        juce::String body;
        juce::StringPairArray headers;
        bool stall = false;     // accept the request and never answer

        // Ways for a response to end short of what it announced.
        int bodyBytesSent = -1;             // send the head and only this many bytes of the body (-1: all of it)
        bool holdOpen = false;              // after what is sent, keep the connection open and silent instead of closing it
        bool chunked = false;               // the body in chunks (Transfer-Encoding: chunked) instead of a Content-Length
        bool lastChunk = true;              // a chunked body ends with its zero-length last chunk
        juce::int64 announcedLength = -1;   // the Content-Length to announce; -1: the body's own length
    };

    LocalHttpServer();
    ~LocalHttpServer() override;

    void serve (const juce::String& path, const Response& response);
    void serve (const juce::String& path, const juce::String& body)   { serve (path, Response { 200, body, {}, false }); }

    juce::String urlOf (const juce::String& path) const;
    int getPort() const noexcept  { return port; }

    /** Requests seen so far, as "GET /path". */
    juce::StringArray getRequests() const;

    /** Requests are taken in but answered only after releaseAnswers(), for a test that needs an answer late. */
    void holdAnswers();
    void releaseAnswers();

private:
    void run() override;
    bool answer (juce::StreamingSocket& client);    // true: the client is kept open

    juce::StreamingSocket listener;
    int port = 0;
    mutable juce::CriticalSection lock;
    std::map<juce::String, Response> responses;
    juce::StringArray requests;
    juce::OwnedArray<juce::StreamingSocket> stalled;
    juce::WaitableEvent answersReleased { true };
};
