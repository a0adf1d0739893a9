#pragma once

#include "LinkClock.h"
#include "LinkLock.h"
#include "MidiPorts.h"
#include "ReplyMeaning.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

/**
    How the link talks to one interface: its two ports, the requests in flight with their deadlines, the hand-off of
    replies from the MIDI thread to the message thread, and the link's delayed calls on its own clock.

    It decides nothing about what a reply means: it hands each reply that arrives to its client, on the reply's thread,
    which may move its transfer on at once; every other one is queued for the message thread, in order.

    The order of the locks, outermost first:
      1. an input port's own lock, which the port holds while it delivers a message (and which its start() and stop()
         take, so that stop() returns only once no delivery is under way);
      2. the link's lock (lock()), which a delivery then takes, for at most a moment;
      3. receiveLock, taken last and held only for a few lines; nothing is taken, called or posted under it.
    So no lock of the link is ever held while an input is opened, started, stopped or destroyed: openInput and
    closeInput take the port into or out of the link under the link's lock and let every hold of it go (however deeply
    their callers took it) while they open or close the port. The link has no input then, and a delivery that comes
    meanwhile, or later from a port no longer the link's, finds its opening gone and is dropped without touching the
    link. Outputs never call the link and are opened and closed under its lock; so are the port lists read. On the ALSA
    sequencer those take the lock its reader delivers under, which is why a delivery waits for the link only for a
    moment, never without end.
*/
class LinkTransport : private juce::MessageListener,
                      private juce::Timer
{
public:
    /** A reply as it arrived; moved on by its own thread (taken) or left to the message thread. */
    struct Arrival
    {
        std::vector<std::uint8_t> bytes;
        std::optional<ReplyMeaning> taken;     // what it meant when its thread moved it on at once
    };

    /** What the transport tells the link. */
    class Client
    {
    public:
        virtual ~Client() = default;

        /**
            On the reply's thread, with the link held and no reply before it left to the message thread: moves the
            reply's transfer on at once if it can, noting in arrival.taken what it meant. Sends nothing to listeners.
        */
        virtual void replyArrived (Arrival& arrival) = 0;

        /** On the message thread: a reply is queued (takeReply hands it over). */
        virtual void replyQueued() = 0;

        /** On the message thread: a request's deadline passed, and no reply is left to hear. */
        virtual void deadlinePassed() = 0;
    };

    explicit LinkTransport (Client& client);
    ~LinkTransport() override;

    /** Guards everything a reply's chain reads or moves on: the link's state as well as this. Re-entrant. */
    LinkLock& lock() const                          { return linkLock; }

    //==============================================================================
    /** Milliseconds on a clock that never goes back; deadlines and delayed calls are measured on it. */
    double now() const                              { return clock(); }
    /** Another clock, for tests; the system's monotonic clock by default. */
    void setClock (std::function<double()> newClock)  { clock = std::move (newClock); }

    //==============================================================================
    bool openInput (const juce::String& identifier);
    bool openOutput (const juce::String& identifier);
    void closeInput();
    void closeOutput();

    bool hasInput() const;
    bool hasOutput() const;

    /** Whether both ports are open with these identifiers, and neither has left the system since it opened. */
    bool hasPortsOpen (const juce::String& inputIdentifier, const juce::String& outputIdentifier) const;

    /** A message as if the input had delivered it (from the input's thread, or a test's). */
    void deliver (const juce::String& sourceIdentifier, const juce::MidiMessage& message)  { receive (0, sourceIdentifier, message); }

    //==============================================================================
    /** Sends a request; awaited (with a deadline timeoutMs from now) when it is given. */
    void send (const juce::MidiMessage& request, std::optional<RequestInFlight> awaited, int timeoutMs);

    /** The last request sent. */
    const juce::MidiMessage& lastRequest() const    { return sentRequest; }

    const std::vector<RequestInFlight>& inFlight() const  { return awaiting; }
    bool isAwaitingReply() const                    { const LinkLock::ScopedLockType l (linkLock); return ! awaiting.empty(); }

    /** That request is answered: it stops waiting. */
    void answered (const RequestInFlight& request);

    /** Stops waiting for the requests that match; for all of them with no filter. */
    void forget (const std::function<bool (const RequestInFlight&)>& which = {});

    /** Looks at the deadlines now rather than when the timer fires; a time-out is told as ever. */
    void checkDeadlines();

    /** After a reply was applied: the timer follows the requests still in flight. */
    void followDeadlines()                          { armTimer(); }

    //==============================================================================
    /** The next reply queued for the message thread, if any. */
    std::optional<Arrival> takeReply();

    int queuedReplyCount() const;
    int droppedReplyCount() const;

    /**
        Replies that wait for the message thread to move them on: far more than a transfer, which keeps one request in
        flight, ever has on their way. Replies taken on arrival are not counted: each answered a request of the tool's.
    */
    static constexpr int maxQueuedReplies = 1024;

    /** A time-out is looked at again after that many milliseconds while replies wait for the message thread. */
    static constexpr int queuedReplyRecheckMs = 10;

    //==============================================================================
    /** Calls back on the message thread once at least that long has passed on the clock; dropped if this goes. */
    void callAfterAtLeast (int milliseconds, std::function<void()> callback)  { callAt (now() + milliseconds, std::move (callback)); }
    void callAt (double dueMs, std::function<void()> callback);

    /** Runs now every delayed call whose time has come on the clock, as their timers would: for a clock a test moves on. */
    void runDueCalls();

    /** Calls on the message thread, in order with the replies; from a reply's thread once its request has left. */
    void post (std::function<void()> call);

    /** Whether the calling thread is a reply's, moving its transfer on: what it tells must be posted. */
    bool isOnReplyThread() const                    { return chainThread.load() == juce::Thread::getCurrentThreadId(); }

private:
    class InputReceiver;
    class WaitingCall;
    struct LinkAttempt;

    void receive (std::uint64_t generation, const juce::String& sourceIdentifier, const juce::MidiMessage& message);
    bool isCurrentInput (std::uint64_t generation, const juce::String& sourceIdentifier) const;
    void handleMessage (const juce::Message& message) override;
    void timerCallback() override                   { checkDeadlines(); }
    void armTimer();
    void fireWaitingCall (WaitingCall& call);

    Client& client;
    mutable LinkLock linkLock;
    std::function<double()> clock { [] { return linkclock::nowMs(); } };

    // Guarded by linkLock.
    std::unique_ptr<MidiOutputPort> output;
    std::unique_ptr<MidiInputPort> input;
    std::unique_ptr<InputReceiver> inputReceiver;   // of input; goes after it
    std::uint64_t inputsOpened = 0;                 // the message thread's count, which numbers the openings
    juce::MidiMessage sentRequest;
    std::vector<RequestInFlight> awaiting;
    std::vector<std::unique_ptr<WaitingCall>> waitingCalls;

    std::atomic<juce::Thread::ThreadID> chainThread { nullptr };  // the reply's thread, while it moves its transfer on
    bool chaining = false;                          // a reply's chain is sending: a reply arriving within it waits its turn
    std::vector<juce::Message::Ptr> chainPosts;     // what that chain posts to the message thread

    // Taken last: guards the members below, shared with the MIDI threads.
    juce::CriticalSection receiveLock;
    std::deque<Arrival> receivedReplies;
    int unchainedReplies = 0;           // of those, the ones the message thread has to move on: a chain waits behind them
    int droppedReplies = 0;
    juce::String openInputIdentifier;
    std::uint64_t openInputGeneration = 0;          // the opening of the input now; 0 while none is open

    JUCE_DECLARE_WEAK_REFERENCEABLE (LinkTransport)
    JUCE_DECLARE_NON_COPYABLE (LinkTransport)
};
