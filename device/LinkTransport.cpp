#include "LinkTransport.h"

#include <algorithm>

namespace
{
    /** A call posted to the message thread. */
    class PostedCall final : public juce::Message
    {
    public:
        explicit PostedCall (std::function<void()> toCall) : call (std::move (toCall)) {}

        const std::function<void()> call;
    };

    /** A reply was queued for the message thread. */
    class ReplyNotice final : public juce::Message
    {
    };
}

//==============================================================================
class LinkTransport::InputReceiver final : public MidiPortReceiver
{
public:
    InputReceiver (LinkTransport& owner, std::uint64_t openingNumber) : transport (owner), generation (openingNumber) {}

    void handleIncomingMidiMessage (const juce::String& sourceIdentifier, const juce::MidiMessage& message) override
    {
        transport.receive (generation, sourceIdentifier, message);
    }

private:
    LinkTransport& transport;
    const std::uint64_t generation;
};

/** A call waiting for its time, owned by the transport so that it goes with it. */
class LinkTransport::WaitingCall final : public juce::Timer
{
public:
    WaitingCall (LinkTransport& owner, double due, std::function<void()> toCall)
        : transport (owner), dueMs (due), callback (std::move (toCall))
    {
    }

    void timerCallback() override     { transport.fireWaitingCall (*this); }

    LinkTransport& transport;
    const double dueMs;
    std::function<void()> callback;
};

/** The link for a reply's thread, if it can be had within a moment; let go when this goes. */
struct LinkTransport::LinkAttempt
{
    explicit LinkAttempt (const LinkLock& toTake) : lock (toTake)
    {
        // Never waited for without end: a message thread that holds the link for longer (telling the listeners, say)
        // hears the reply instead, and the chain goes on from there. It never holds the link while it waits for a port.
        taken = lock.tryEnterFor (1.0);
    }

    ~LinkAttempt()
    {
        if (taken)
            lock.exit();
    }

    const LinkLock& lock;
    bool taken = false;

    JUCE_DECLARE_NON_COPYABLE (LinkAttempt)
};

//==============================================================================
LinkTransport::LinkTransport (Client& owner) : client (owner)
{
}

LinkTransport::~LinkTransport()
{
    stopTimer();
    closeInput();
    closeOutput();
}

bool LinkTransport::openInput (const juce::String& identifier)
{
    closeInput();

    const auto generation = ++inputsOpened;
    auto receiver = std::make_unique<InputReceiver> (*this, generation);
    std::unique_ptr<MidiInputPort> port;

    {
        // Opened and started with the link let go (see the order of the locks). What arrives before the port is the
        // link's is dropped: nothing has been asked of it yet.
        const LinkLock::ScopedRelease released (linkLock);
        port = MidiPortSystem::get().openInput (identifier, *receiver);

        if (port != nullptr)
            port->start();
    }

    if (port == nullptr)
        return false;

    const LinkLock::ScopedLockType link (linkLock);
    input = std::move (port);
    inputReceiver = std::move (receiver);

    const juce::ScopedLock sl (receiveLock);
    openInputIdentifier = identifier;
    openInputGeneration = generation;
    return true;
}

bool LinkTransport::openOutput (const juce::String& identifier)
{
    const LinkLock::ScopedLockType link (linkLock);

    closeOutput();

    if (identifier.isEmpty())
        return false;

    output = MidiPortSystem::get().openOutput (identifier);
    return output != nullptr;
}

void LinkTransport::closeInput()
{
    std::unique_ptr<InputReceiver> receiver;
    std::unique_ptr<MidiInputPort> port;

    {
        // Out of the link first: a delivery of that port under way, waiting for the link, drops what it brings.
        const LinkLock::ScopedLockType link (linkLock);
        port = std::move (input);
        receiver = std::move (inputReceiver);

        // Replies still queued came from a port that is gone.
        const juce::ScopedLock sl (receiveLock);
        openInputIdentifier = {};
        openInputGeneration = 0;
        receivedReplies.clear();
        unchainedReplies = 0;
    }

    if (port != nullptr)
    {
        // Stopping waits for a delivery under way, which may be waiting for the link: it is let go meanwhile.
        const LinkLock::ScopedRelease released (linkLock);
        port->stop();
        port.reset();
    }
}

void LinkTransport::closeOutput()
{
    const LinkLock::ScopedLockType link (linkLock);

    output.reset();
}

bool LinkTransport::hasInput() const
{
    const LinkLock::ScopedLockType link (linkLock);
    return input != nullptr;
}

bool LinkTransport::hasOutput() const
{
    const LinkLock::ScopedLockType link (linkLock);
    return output != nullptr;
}

bool LinkTransport::hasPortsOpen (const juce::String& inputId, const juce::String& outputId) const
{
    const LinkLock::ScopedLockType link (linkLock);

    return input != nullptr && output != nullptr
        && input->getIdentifier() == inputId && output->getIdentifier() == outputId
        && ! input->hasGone() && ! output->hasGone();
}

//==============================================================================
void LinkTransport::send (const juce::MidiMessage& request, std::optional<RequestInFlight> awaited, int timeoutMs)
{
    const LinkLock::ScopedLockType link (linkLock);

    // Copied, not moved: JUCE 7.0.5's move assignment of a MidiMessage leaks the bytes it replaces.
    sentRequest = request;

    if (awaited.has_value())
    {
        awaited->deadline = now() + timeoutMs;
        awaiting.push_back (*awaited);
        armTimer();
    }

    if (output != nullptr)
        output->sendMessageNow (sentRequest);
}

void LinkTransport::answered (const RequestInFlight& request)
{
    const LinkLock::ScopedLockType link (linkLock);

    const auto match = std::find_if (awaiting.begin(), awaiting.end(), [&request] (const RequestInFlight& r)
    {
        return r.command == request.command && r.subCommand == request.subCommand && r.input == request.input;
    });

    if (match != awaiting.end())
        awaiting.erase (match);
}

void LinkTransport::forget (const std::function<bool (const RequestInFlight&)>& which)
{
    const LinkLock::ScopedLockType link (linkLock);

    if (which)
        awaiting.erase (std::remove_if (awaiting.begin(), awaiting.end(), which), awaiting.end());
    else
        awaiting.clear();

    if (awaiting.empty() && juce::MessageManager::existsAndIsCurrentThread())
        stopTimer();
}

void LinkTransport::armTimer()
{
    // A chain on a MIDI thread leaves the timer to the message thread: it runs while anything is in flight, and when
    // it fires early for a request answered meanwhile it is armed again for the one that took its place.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return;

    if (awaiting.empty())
    {
        stopTimer();
        return;
    }

    auto earliest = awaiting.front().deadline;

    for (auto& request : awaiting)
        earliest = juce::jmin (earliest, request.deadline);

    startTimer (linkclock::realMs (earliest - now()));
}

void LinkTransport::checkDeadlines()
{
    const LinkLock::ScopedLockType link (linkLock);

    if (awaiting.empty())
    {
        stopTimer();
        return;
    }

    const auto time = now();

    if (std::none_of (awaiting.begin(), awaiting.end(), [time] (const RequestInFlight& r) { return time >= r.deadline; }))
    {
        armTimer();
        return;
    }

    // An answer that has arrived is no time-out: replies a busy message thread has not heard yet come first.
    if (queuedReplyCount() > 0)
    {
        startTimer (queuedReplyRecheckMs);
        return;
    }

    stopTimer();
    client.deadlinePassed();
}

//==============================================================================
bool LinkTransport::isCurrentInput (std::uint64_t generation, const juce::String& sourceIdentifier) const
{
    return openInputGeneration != 0 && (generation == 0 || generation == openInputGeneration)
        && sourceIdentifier == openInputIdentifier;
}

void LinkTransport::receive (std::uint64_t generation, const juce::String& sourceIdentifier, const juce::MidiMessage& message)
{
    if (! message.isSysEx())
        return;

    const auto dataSize = message.getSysExDataSize();

    // Nothing the device sends is longer than the receive copy; longer messages are dropped whole.
    if (dataSize <= 0 || (size_t) dataSize + 2 > sysex::maxReceiveLength)
        return;

    Arrival arrival;
    auto& reply = arrival.bytes;
    reply.reserve ((size_t) dataSize + 2);
    reply.push_back (0xF0);
    reply.insert (reply.end(), message.getSysExData(), message.getSysExData() + dataSize);
    reply.push_back (0xF7);

    if (! sysex::isAcceptedReply (reply.data(), reply.size()))
        return;

    {
        const juce::ScopedLock sl (receiveLock);

        if (! isCurrentInput (generation, sourceIdentifier))
            return;
    }

    const LinkAttempt link (linkLock);
    bool mayChain = false;

    {
        // Checked again with the link held: closed meanwhile, or closing now, the port is no longer the link's.
        const juce::ScopedLock sl (receiveLock);

        if (! isCurrentInput (generation, sourceIdentifier))
            return;

        // Behind a reply the message thread has still to move on, this one waits its turn.
        mayChain = link.taken && ! chaining && unchainedReplies == 0;
    }

    if (mayChain)
    {
        // What it tells the message thread is posted once its request has left: waking a thread can cost the waker
        // its core for a while.
        const juce::ScopedValueSetter<bool> inChain (chaining, true);
        chainThread = juce::Thread::getCurrentThreadId();
        client.replyArrived (arrival);
        chainThread = nullptr;

        for (auto& posted : chainPosts)
            postMessage (posted.get());

        chainPosts.clear();
    }

    {
        const juce::ScopedLock sl (receiveLock);

        // Closed meanwhile by the message thread, when the link could not be had.
        if (! isCurrentInput (generation, sourceIdentifier))
            return;

        // A port that floods faster than the message thread keeps up must not grow the queue without end. A reply taken
        // on arrival answered a request of ours, one each, and has moved its chain on: the message thread must hear it.
        if (! arrival.taken.has_value())
        {
            if (unchainedReplies >= maxQueuedReplies)
            {
                ++droppedReplies;
                return;
            }

            ++unchainedReplies;
        }

        receivedReplies.push_back (std::move (arrival));
    }

    // Posted while the link is still held, so that it comes before anything the message thread says of the chain's end.
    postMessage (new ReplyNotice());
}

std::optional<LinkTransport::Arrival> LinkTransport::takeReply()
{
    const juce::ScopedLock sl (receiveLock);

    if (receivedReplies.empty())
        return std::nullopt;

    auto arrival = std::move (receivedReplies.front());
    receivedReplies.pop_front();

    if (! arrival.taken.has_value())
        --unchainedReplies;

    return arrival;
}

int LinkTransport::queuedReplyCount() const
{
    const juce::ScopedLock sl (receiveLock);
    return (int) receivedReplies.size();
}

int LinkTransport::droppedReplyCount() const
{
    const juce::ScopedLock sl (receiveLock);
    return droppedReplies;
}

//==============================================================================
void LinkTransport::post (std::function<void()> call)
{
    auto* message = new PostedCall (std::move (call));

    if (isOnReplyThread())
        chainPosts.emplace_back (message);
    else
        postMessage (message);
}

void LinkTransport::handleMessage (const juce::Message& message)
{
    if (const auto* posted = dynamic_cast<const PostedCall*> (&message))
        posted->call();
    else if (dynamic_cast<const ReplyNotice*> (&message) != nullptr)
        client.replyQueued();
}

void LinkTransport::callAt (double dueMs, std::function<void()> callback)
{
    const auto remaining = dueMs - now();

    if (remaining <= 0.0)
    {
        callback();
        return;
    }

    waitingCalls.push_back (std::make_unique<WaitingCall> (*this, dueMs, std::move (callback)));
    waitingCalls.back()->startTimer (linkclock::realMs (remaining));
}

void LinkTransport::fireWaitingCall (WaitingCall& call)
{
    const LinkLock::ScopedLockType link (linkLock);

    const auto remaining = call.dueMs - now();

    // A timer may fire early (by up to a tick of JUCE's timer thread): then it waits out the rest.
    if (remaining > 0.0)
    {
        call.startTimer (linkclock::realMs (remaining));
        return;
    }

    const auto found = std::find_if (waitingCalls.begin(), waitingCalls.end(), [&call] (const auto& c) { return c.get() == &call; });

    if (found == waitingCalls.end())
        return;

    // Out of the list before it runs, since the callback may wait again; the timer goes when this returns.
    std::unique_ptr<WaitingCall> done (std::move (*found));
    waitingCalls.erase (found);
    done->stopTimer();
    const auto callback = std::move (done->callback);
    callback();
}

void LinkTransport::runDueCalls()
{
    const LinkLock::ScopedLockType link (linkLock);

    // A call may wait again: the list is looked at afresh after each.
    for (;;)
    {
        const auto time = now();
        const auto due = std::find_if (waitingCalls.begin(), waitingCalls.end(), [time] (const auto& c) { return c->dueMs <= time; });

        if (due == waitingCalls.end())
            return;

        fireWaitingCall (**due);
    }
}
