#pragma once

#include "InterfaceProbe.h"
#include "MidiController.h"

#include <map>
#include <memory>
#include <vector>

/**
    Every interface the link's search lists, with who each said it is: the one the link is connected to as the link
    heard it, every other by a probe of its own (InterfaceProbe) when it first appears in the lists. For a front end
    that shows them all and lets the user choose the one its link shows. Lives on the message thread.

    After the link's upgrade of its interface ended, the link may take another interface listed before the upgraded one
    comes back; the roster takes it back to the upgraded one (by its serial number) as soon as that one answers, unless
    the user chose another one meanwhile, or settings are being written to the one shown (then once they are).
*/
class InterfaceRoster final : private MidiController::Listener
{
public:
    struct Entry
    {
        enum class State
        {
            asking,         // not answered yet
            answered,       // identity holds who it said it is
            noAnswer,       // it did not answer in time
            portsHeld       // its ports could not be opened: another program may hold them
        };

        portsearch::Pair pair;          // its ports, and its slot: what MidiController::chooseInterface takes
        State state = State::asking;
        DeviceIdentity identity;
        bool shown = false;             // the link's: connected, or being connected
        bool inUse = false;             // another program holds it, as the link was told when it was refused

        /** "#2 Q4PORT Pro, V1.3, application, 0000012A00003F4100000007", as a list shows it. */
        juce::String text() const;
    };

    explicit InterfaceRoster (MidiController& link);
    ~InterfaceRoster() override;

    /** Called when an entry came, went or changed. */
    std::function<void()> onChange;

    const std::vector<Entry>& entries() const   { return listed; }

    /** The slot of the interface the link shows, or -1. */
    int shownSlot() const;

    /** The user chose the interface to show: the link is not taken back to the one an upgrade programmed. */
    void userChose()                            { upgraded.reset(); }

    /** How long a probe waits for its answer: an interface answers within milliseconds. */
    static constexpr int probeTimeoutMs = 2000;

private:
    void portsScanned (const portsearch::Scan& scan) override;
    void deviceIdentified (const DeviceIdentity& identity) override;
    void interfaceBusy (const juce::String& holderText, const DeviceIdentity& identity) override;
    void upgradeFinished (int code) override;
    void transferEnded (const TransferEnd& end) override;

    /** Takes the link back to the interface its upgrade programmed, once an entry other than its own answered as it. */
    void followUpgraded();
    /** The same, later: told inside the link's own report, or inside a probe's answer, the link is not moved there. */
    void followUpgradedLater();

    /** The link's entry heard who it is. */
    void shownAnswered (const DeviceIdentity& identity, bool inUse);
    void probeAnswered (const juce::String& key, const std::optional<DeviceIdentity>& identity);
    void changed();

    static juce::String keyOf (const portsearch::Pair& pair)   { return pair.inputIdentifier + "\n" + pair.outputIdentifier; }

    MidiController& link;
    std::vector<Entry> listed;
    std::map<juce::String, std::unique_ptr<InterfaceProbe>> probes;     // by the key of their entry's ports
    juce::StringArray lastTexts;
    std::optional<std::array<std::uint32_t, 3>> upgraded;      // the serial number of the interface to go back to

    JUCE_DECLARE_WEAK_REFERENCEABLE (InterfaceRoster)
    JUCE_DECLARE_NON_COPYABLE (InterfaceRoster)
};
