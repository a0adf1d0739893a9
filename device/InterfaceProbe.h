#pragma once

#include "LinkEvents.h"
#include "LinkTransport.h"

#include <functional>
#include <optional>

/**
    Asks one interface who it is, on its own ports, and nothing more: no lock is taken and no setting is read, so an
    interface another link or another program uses is only asked the question every link asks first. For a front end
    that lists every interface plugged in while it talks to one of them.

    The answer (or none, after the reply's time-out, or when the ports cannot be opened) is told once, on the message
    thread, and the ports are closed before it is. Destroyed before that, the probe closes its ports and tells nothing.
    The answer must not destroy the probe (it is told from inside the probe's own handling of a reply or a time-out).
*/
class InterfaceProbe final : private LinkTransport::Client
{
public:
    /** What the probe heard: who the interface is, or nothing. */
    using Answer = std::function<void (const std::optional<DeviceIdentity>&)>;

    /** Opens the ports of the interface of that kind (1..4, 5 a bootloader) and asks it; answer is told when it is done. */
    InterfaceProbe (const juce::String& inputIdentifier, const juce::String& outputIdentifier, int listedKind, int timeoutMs, Answer answer);
    ~InterfaceProbe() override;

    bool isDone() const                 { return done; }

    /** Whether its ports could be opened: another program may hold them, where the system lets only one at a time. */
    bool openedPorts() const            { return opened; }

private:
    void replyArrived (LinkTransport::Arrival&) override {}
    void replyQueued() override;
    void deadlinePassed() override      { finish (std::nullopt); }
    void finish (const std::optional<DeviceIdentity>& identity);

    LinkTransport transport { *this };
    Answer answer;
    bool done = false;
    bool opened = false;

    JUCE_DECLARE_NON_COPYABLE (InterfaceProbe)
};
