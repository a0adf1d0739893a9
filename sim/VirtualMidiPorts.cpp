/*
 * Keeps MIDI sources and destinations in memory and hands out input and output handles that share
 * per-port state through shared_ptr, so a handle can outlive the removal of its port. A source
 * holds one InputHandleState per open input; sendFromSource copies that list under the source's
 * lock, then delivers to each started, live handle under that handle's callbackLock, which
 * removePort also takes to mark it dead, so removal waits for a delivery in flight. An Output
 * calls the shared observer first, then the destination's handler under callLock, which removePort
 * takes before clearing the handler. Identifiers come from a counter or, with reuse on, from the
 * list of freed ones.
 */
#include "VirtualMidiPorts.h"

#include <algorithm>

//==============================================================================
namespace
{
    // One open input. Its lock is held for the whole of a delivery, so stop() waits for one in flight.
    struct InputHandleState
    {
        explicit InputHandleState (MidiPortReceiver& r) : receiver (r) {}

        // Re-entrant: stop() from inside the receiver must not hang. The receiver runs under it and takes its own
        // locks there, so the lock order is this one first, then the receiver's: a receiver must hold none of its
        // own while it starts, stops or destroys the handle (MidiController lets go of its link for that).
        juce::CriticalSection callbackLock;
        MidiPortReceiver& receiver;
        // Set by start only while the handle is not dead; sendFromSource delivers only to started
        // handles.
        bool started = false;
        // Set once when the source is removed and never cleared, so a later start leaves the
        // handle stopped.
        bool dead = false;
    };
}

struct VirtualMidiPorts::Source
{
    Source (juce::String n, juce::String id) : name (std::move (n)), identifier (std::move (id)) {}

    const juce::String name, identifier;

    juce::CriticalSection handleLock;
    // One entry per open Input; each Input's destructor takes its own entry out again.
    std::vector<std::shared_ptr<InputHandleState>> handles;
};

struct VirtualMidiPorts::Destination
{
    Destination (juce::String n, juce::String id, DestinationHandler h)
        : name (std::move (n)), identifier (std::move (id)), handler (std::move (h)) {}

    const juce::String name, identifier;

    // Held while the handler runs, so that removing the port waits for a send in flight.
    juce::CriticalSection callLock;
    DestinationHandler handler;
    // Cleared by removePort together with the handler; after that, sends through a still-open
    // Output reach nothing and hasGone reports true.
    bool alive = true;
    // Counted up and down by Output's constructor and destructor under callLock; countOpenHandles
    // reads it.
    int openHandles = 0;
};

struct VirtualMidiPorts::Observer
{
    juce::CriticalSection lock;
    SendObserver callback;
};

//==============================================================================
class VirtualMidiPorts::Input final : public MidiInputPort
{
public:
    Input (std::shared_ptr<Source> s, std::shared_ptr<InputHandleState> st)
        : source (std::move (s)), state (std::move (st)) {}

    // Stops first, so no later delivery reaches the receiver, then drops its state from the
    // source's list; the Source stays valid through the shared_ptr even after its port was
    // removed.
    ~Input() override
    {
        stop();

        const juce::ScopedLock sl (source->handleLock);
        auto& handles = source->handles;
        handles.erase (std::remove (handles.begin(), handles.end(), state), handles.end());
    }

    void start() override
    {
        const juce::ScopedLock sl (state->callbackLock);
        // A handle whose port was removed cannot be started again: started stays false.
        state->started = ! state->dead;
    }

    void stop() override
    {
        const juce::ScopedLock sl (state->callbackLock);
        state->started = false;
    }

    juce::String getIdentifier() const override    { return source->identifier; }

    bool hasGone() const override
    {
        const juce::ScopedLock sl (state->callbackLock);
        return state->dead;
    }

private:
    std::shared_ptr<Source> source;
    std::shared_ptr<InputHandleState> state;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Input)
};

class VirtualMidiPorts::Output final : public MidiOutputPort
{
public:
    Output (std::shared_ptr<Destination> d, std::shared_ptr<Observer> o)
        : destination (std::move (d)), observer (std::move (o))
    {
        const juce::ScopedLock sl (destination->callLock);
        ++destination->openHandles;
    }

    ~Output() override
    {
        const juce::ScopedLock sl (destination->callLock);
        --destination->openHandles;
    }

    // The observer runs before the alive check, so a send to a removed destination is still
    // observed; holding observer->lock makes setSendObserver wait for a callback in flight.
    void sendMessageNow (const juce::MidiMessage& message) override
    {
        {
            const juce::ScopedLock sl (observer->lock);

            if (observer->callback != nullptr)
                observer->callback (destination->identifier, message);
        }

        // callLock is held across the handler, so removePort blocks on it until this send has
        // finished.
        const juce::ScopedLock sl (destination->callLock);

        if (destination->alive && destination->handler != nullptr)
            destination->handler (message);
    }

    juce::String getIdentifier() const override    { return destination->identifier; }

    bool hasGone() const override
    {
        const juce::ScopedLock sl (destination->callLock);
        return ! destination->alive;
    }

private:
    std::shared_ptr<Destination> destination;
    std::shared_ptr<Observer> observer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Output)
};

//==============================================================================
VirtualMidiPorts::VirtualMidiPorts()
    : observer (std::make_shared<Observer>())
{
}

// Collects the identifiers under the list lock, then removes each one outside it, because
// removePort takes the list lock itself and then waits on per-port locks.
VirtualMidiPorts::~VirtualMidiPorts()
{
    juce::StringArray identifiers;

    {
        const juce::ScopedLock sl (lock);

        for (auto& s : sources)
            identifiers.add (s->identifier);

        for (auto& d : destinations)
            identifiers.add (d->identifier);
    }

    // Handles the tool still holds outlive the system; they must not call into what is gone.
    for (auto& identifier : identifiers)
        removePort (identifier);
}

// Called with lock held. Example: with reuse on, removing source "A" with identifier "vmidi-in-3"
// stores ("in:A", "vmidi-in-3"), and the next addSource ("A") gets "vmidi-in-3" back; otherwise
// the counter gives a new one such as "vmidi-in-4".
juce::String VirtualMidiPorts::makeIdentifier (const char* kind, const juce::String& name)
{
    if (reuse)
    {
        // The oldest identifier a port of that kind and name left behind.
        const auto key = juce::String (kind) + ":" + name;
        // Searching from the front finds the earliest freed entry, since removePort appends to the
        // list.
        const auto freed = std::find_if (freedIdentifiers.begin(), freedIdentifiers.end(), [&] (auto& f) { return f.first == key; });

        if (freed != freedIdentifiers.end())
        {
            auto identifier = freed->second;
            freedIdentifiers.erase (freed);
            return identifier;
        }
    }

    // One counter serves both directions and never goes back, so a fresh identifier has never been
    // handed out before.
    return "vmidi-" + juce::String (kind) + "-" + juce::String (nextIdentifier++);
}

void VirtualMidiPorts::reuseIdentifiers (bool shouldReuse)
{
    const juce::ScopedLock sl (lock);
    reuse = shouldReuse;
}

juce::String VirtualMidiPorts::addSource (const juce::String& name)
{
    const juce::ScopedLock sl (lock);
    auto identifier = makeIdentifier ("in", name);
    sources.push_back (std::make_shared<Source> (name, identifier));
    return identifier;
}

juce::String VirtualMidiPorts::addDestination (const juce::String& name, DestinationHandler handler)
{
    const juce::ScopedLock sl (lock);
    auto identifier = makeIdentifier ("out", name);
    destinations.push_back (std::make_shared<Destination> (name, identifier, std::move (handler)));
    return identifier;
}

// The destination has no handler, so what the tool sends to it is seen only by the observer.
VirtualMidiPorts::PortPair VirtualMidiPorts::addUnrelatedPorts (const juce::String& name)
{
    return { addSource (name), addDestination (name, nullptr) };
}

// Looks in both lists because the identifier may name either kind of port.
void VirtualMidiPorts::removePort (const juce::String& identifier)
{
    std::shared_ptr<Source> source;
    std::shared_ptr<Destination> destination;

    {
        const juce::ScopedLock sl (lock);

        const auto s = std::find_if (sources.begin(), sources.end(), [&] (auto& p) { return p->identifier == identifier; });

        if (s != sources.end())
        {
            source = *s;
            sources.erase (s);

            // A freed identifier is recorded only while reuse is on; ones freed while it is off
            // are never handed out again.
            if (reuse)
                freedIdentifiers.emplace_back ("in:" + source->name, source->identifier);
        }

        const auto d = std::find_if (destinations.begin(), destinations.end(), [&] (auto& p) { return p->identifier == identifier; });

        if (d != destinations.end())
        {
            destination = *d;
            destinations.erase (d);

            if (reuse)
                freedIdentifiers.emplace_back ("out:" + destination->name, destination->identifier);
        }
    }

    // Outside the list lock: these wait for a delivery or a send in flight to finish.
    if (source != nullptr)
    {
        // A copy, so handleLock is not held while waiting on each handle's callbackLock; a
        // delivery running on a handle finishes before that handle is marked dead.
        std::vector<std::shared_ptr<InputHandleState>> handles;

        {
            const juce::ScopedLock sl (source->handleLock);
            handles = source->handles;
        }

        for (auto& h : handles)
        {
            const juce::ScopedLock sl (h->callbackLock);
            h->dead = true;
            h->started = false;
        }
    }

    if (destination != nullptr)
    {
        const juce::ScopedLock sl (destination->callLock);
        destination->alive = false;
        // Clearing the handler also releases whatever it captured, while callLock keeps any send
        // from starting it again.
        destination->handler = nullptr;
    }
}

void VirtualMidiPorts::sendFromSource (const juce::String& identifier, const juce::MidiMessage& message)
{
    const auto source = findSource (identifier);

    if (source == nullptr)
        return;

    std::vector<std::shared_ptr<InputHandleState>> handles;

    {
        const juce::ScopedLock sl (source->handleLock);
        handles = source->handles;
    }

    // A copy stamped in seconds from the high-resolution millisecond counter; the caller's message
    // is left unchanged.
    auto stamped = message;
    stamped.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);

    // Checked and delivered under the handle's own lock; a receiver that calls stop on its handle
    // from inside re-enters that re-entrant lock instead of hanging.
    for (auto& h : handles)
    {
        const juce::ScopedLock sl (h->callbackLock);

        if (h->started && ! h->dead)
            h->receiver.handleIncomingMidiMessage (identifier, stamped);
    }
}

void VirtualMidiPorts::setSendObserver (SendObserver newObserver)
{
    const juce::ScopedLock sl (observer->lock);
    observer->callback = std::move (newObserver);
}

// The source list is searched first; a removed port is in neither list, so it counts 0.
int VirtualMidiPorts::countOpenHandles (const juce::String& identifier) const
{
    if (auto source = findSource (identifier))
    {
        const juce::ScopedLock sl (source->handleLock);
        return (int) source->handles.size();
    }

    if (auto destination = findDestination (identifier))
    {
        const juce::ScopedLock sl (destination->callLock);
        return destination->openHandles;
    }

    return 0;
}

std::shared_ptr<VirtualMidiPorts::Source> VirtualMidiPorts::findSource (const juce::String& identifier) const
{
    const juce::ScopedLock sl (lock);

    for (auto& s : sources)
        if (s->identifier == identifier)
            return s;

    return nullptr;
}

std::shared_ptr<VirtualMidiPorts::Destination> VirtualMidiPorts::findDestination (const juce::String& identifier) const
{
    const juce::ScopedLock sl (lock);

    for (auto& d : destinations)
        if (d->identifier == identifier)
            return d;

    return nullptr;
}

juce::Array<MidiPortInfo> VirtualMidiPorts::getInputs()
{
    const juce::ScopedLock sl (lock);
    juce::Array<MidiPortInfo> list;

    for (auto& s : sources)
        list.add ({ s->name, s->identifier });

    return list;
}

juce::Array<MidiPortInfo> VirtualMidiPorts::getOutputs()
{
    const juce::ScopedLock sl (lock);
    juce::Array<MidiPortInfo> list;

    for (auto& d : destinations)
        list.add ({ d->name, d->identifier });

    return list;
}

std::unique_ptr<MidiInputPort> VirtualMidiPorts::openInput (const juce::String& identifier, MidiPortReceiver& receiver)
{
    auto source = findSource (identifier);

    if (source == nullptr)
        return nullptr;

    // A new handle starts stopped, so the receiver gets nothing until start is called.
    auto state = std::make_shared<InputHandleState> (receiver);

    {
        const juce::ScopedLock sl (source->handleLock);
        source->handles.push_back (state);
    }

    // Unplugged between the look-up and the registration: the handle is born dead.
    if (findSource (identifier) == nullptr)
    {
        // removePort took its copy of the handle list before this one was added, so the handle is
        // marked dead here instead.
        const juce::ScopedLock sl (state->callbackLock);
        state->dead = true;
    }

    return std::make_unique<Input> (std::move (source), std::move (state));
}

std::unique_ptr<MidiOutputPort> VirtualMidiPorts::openOutput (const juce::String& identifier)
{
    auto destination = findDestination (identifier);

    if (destination == nullptr)
        return nullptr;

    // Every Output shares the one observer object, so setSendObserver also reaches handles opened
    // earlier.
    return std::make_unique<Output> (std::move (destination), observer);
}
