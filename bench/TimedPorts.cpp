/*
 * Wraps each virtual MIDI port so that every message crossing between the tool and the simulated
 * devices is stamped with bench::nowNs() and appended to one log. TimedPorts opens the real port
 * from VirtualMidiPorts and hands back an Input or Output wrapper holding a shared_ptr to the same
 * Log, so the log lives as long as the last of them. Input registers itself as the real port's
 * receiver, logs, then forwards to the tool's receiver; Output logs, then sends. getEvents copies
 * the log under its lock.
 */
#include "TimedPorts.h"

#include "BenchSupport.h"

// Shared by TimedPorts and every port it opened; one vector holds both directions in the order
// their appends took the lock.
struct TimedPorts::Log
{
    // Room for 65536 events up front, so most appends do not reallocate while the spin lock is
    // held.
    Log()   { events.reserve (1 << 16); }

    // Records the direction, the full length and bytes 6 and 7; a message of 6 bytes or fewer gets
    // 0xFF for both, and one of exactly 7 bytes gets 0xFF for the sub-command only.
    void add (bool toDevice, const juce::MidiMessage& message, std::int64_t ns)
    {
        const auto* data = message.getRawData();
        const auto size = message.getRawDataSize();
        // Only the append is under the lock; reading the message's bytes needs none.
        const juce::SpinLock::ScopedLockType sl (lock);
        events.push_back ({ ns, toDevice, (std::uint32_t) size,
                            size > 6 ? data[6] : (std::uint8_t) 0xFF,
                            size > 7 ? data[7] : (std::uint8_t) 0xFF });
    }

    juce::SpinLock lock;
    std::vector<Event> events;
};

//==============================================================================
class TimedPorts::Input final : public MidiInputPort,
                                private MidiPortReceiver
{
public:
    // The tool's receiver is held by reference, so it must outlive this port.
    Input (std::shared_ptr<Log> l, MidiPortReceiver& r) : log (std::move (l)), receiver (r) {}

    bool open (VirtualMidiPorts& ports, const juce::String& identifier)
    {
        // The wrapper itself is given as the receiver, so each delivery passes through
        // handleIncomingMidiMessage before reaching the tool.
        port = ports.openInput (identifier, *this);
        return port != nullptr;
    }

    // These forwarders assume open succeeded; openInput never returns a wrapper whose port is
    // null.
    void start() override                           { port->start(); }
    void stop() override                            { port->stop(); }
    juce::String getIdentifier() const override     { return port->getIdentifier(); }
    bool hasGone() const override                   { return port->hasGone(); }

private:
    void handleIncomingMidiMessage (const juce::String& source, const juce::MidiMessage& message) override
    {
        // The clock is read before the tool sees the message: its handling counts as the tool's time.
        log->add (false, message, bench::nowNs());
        receiver.handleIncomingMidiMessage (source, message);
    }

    std::shared_ptr<Log> log;
    MidiPortReceiver& receiver;
    std::unique_ptr<MidiInputPort> port;    // last: closed first, so no delivery reaches a half-destroyed object

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Input)
};

class TimedPorts::Output final : public MidiOutputPort
{
public:
    Output (std::shared_ptr<Log> l, std::unique_ptr<MidiOutputPort> p) : log (std::move (l)), port (std::move (p)) {}

    void sendMessageNow (const juce::MidiMessage& message) override
    {
        // Stamped before the real send, so the time covers the send itself.
        log->add (true, message, bench::nowNs());
        port->sendMessageNow (message);
    }

    juce::String getIdentifier() const override     { return port->getIdentifier(); }
    bool hasGone() const override                   { return port->hasGone(); }

private:
    std::shared_ptr<Log> log;
    std::unique_ptr<MidiOutputPort> port;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Output)
};

//==============================================================================
TimedPorts::TimedPorts (std::shared_ptr<VirtualMidiPorts> virtualPorts)
    : ports (std::move (virtualPorts)), log (std::make_shared<Log>())
{
}

TimedPorts::~TimedPorts() = default;

std::vector<TimedPorts::Event> TimedPorts::getEvents() const
{
    // A copy is taken under the lock, so a caller can go through it while the ports keep
    // appending.
    const juce::SpinLock::ScopedLockType sl (log->lock);
    return log->events;
}

juce::Array<MidiPortInfo> TimedPorts::getInputs()     { return ports->getInputs(); }
juce::Array<MidiPortInfo> TimedPorts::getOutputs()    { return ports->getOutputs(); }

std::unique_ptr<MidiInputPort> TimedPorts::openInput (const juce::String& identifier, MidiPortReceiver& receiver)
{
    // The wrapper is built first because it must exist to be the receiver passed to the real port;
    // if opening fails, it is destroyed here.
    auto input = std::make_unique<Input> (log, receiver);

    if (! input->open (*ports, identifier))
        return nullptr;

    return input;
}

std::unique_ptr<MidiOutputPort> TimedPorts::openOutput (const juce::String& identifier)
{
    // A port that cannot be opened comes back as null, unwrapped.
    auto port = ports->openOutput (identifier);

    if (port == nullptr)
        return nullptr;

    return std::make_unique<Output> (log, std::move (port));
}
