#pragma once

#include <juce_core/juce_core.h>

#include <map>

/** A small HTTP/1.0 server on 127.0.0.1: the catalogue server of the tests and the demo. */
class LocalHttpServer : private juce::Thread
{
public:
    struct Response
    {
        int status = 200;
        juce::String body;
        juce::StringPairArray headers;
        bool stall = false;     // accept the request and never answer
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
    bool answer (juce::StreamingSocket& client);    // true: the client is kept, unanswered

    juce::StreamingSocket listener;
    int port = 0;
    mutable juce::CriticalSection lock;
    std::map<juce::String, Response> responses;
    juce::StringArray requests;
    juce::OwnedArray<juce::StreamingSocket> stalled;
    juce::WaitableEvent answersReleased { true };
};
