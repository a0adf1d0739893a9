#pragma once

#include "LinkClock.h"
#include "PortSearch.h"

#include <juce_events/juce_events.h>

/**
    The once-a-second look at the MIDI ports for one interface: it notices the interface appear, be
    replaced by another or plugged again (under new identifiers or its old ones), or go, and tells the link it serves.
*/
class DeviceSearch : private juce::Timer
{
public:
    /** What the search needs of the link it serves. */
    class Client
    {
    public:
        virtual ~Client() = default;

        /** A request awaits its reply: the ports are left alone meanwhile. */
        virtual bool isAwaitingReply() const = 0;

        /** A transfer of settings still has something to send or to hear. */
        virtual bool isTransferring() const = 0;

        /** The link's upgrade restarted its interface and waits for that interface's bootloader. */
        virtual bool isAwaitingOwnBootloader() const = 0;

        /** Whether the link has ports open, with these identifiers, and neither has left the system since it opened. */
        virtual bool hasPortsOpen (const juce::String& inputIdentifier, const juce::String& outputIdentifier) const = 0;

        /** The search looked at the ports. */
        virtual void portsScanned (const portsearch::Scan& scan) = 0;

        /** Nothing recognised is plugged in. */
        virtual void nothingFound() = 0;

        /** An interface of that kind (1..4, 5 the bootloader) was found at the identifiers below: connect to it. */
        virtual void interfaceFound (int kind) = 0;

        /** The interface connected is gone, or another took its place. */
        virtual void interfaceGone() = 0;
    };

    explicit DeviceSearch (Client& client);
    ~DeviceSearch() override;

    /** Forgets the ports of the last interface and looks for one from the next tick on. */
    void restart();

    /** One look: connects an interface that appeared, lets go of one that went. Then the next in a second. */
    void tick();

    /** Looks at the port lists and chooses the interface; reports the scan. */
    const portsearch::Scan& scan();

    /** The next look in that many milliseconds, then once a second. */
    void start (int firstLookMs = 1000)     { startTimer (linkclock::realMs (firstLookMs)); }
    void stop()                             { stopTimer(); }
    bool isRunning() const                  { return isTimerRunning(); }
    int lookIntervalMs() const              { return getTimerInterval(); }

    /** Which of the interfaces found the user prefers (counted in the product list), or -1 for the first. */
    void chooseSlot (int slot)              { slotChosen = slotChosen || slot != productSlot; productSlot = slot; }
    int chosenSlot() const                  { return productSlot; }

    /** The interface whose input has that identifier is the one to take at the next look, wherever the lists put it. */
    void chooseInput (const juce::String& identifier)     { chosenInput = identifier; slotChosen = true; }

    /**
        Keeps to the chosen interface even when a bootloader is listed beside it, for a front end with one link per
        interface; while the link's own upgrade waits for the bootloader, it takes a bootloader and nothing else.
    */
    void keepToChosenSlot (bool keep)       { slotKept = keep; }

    /**
        Interfaces the link's upgrade must not take: bootloaders listed before it restarted its interface, or any that
        answered with another serial number. Forgotten once their ports are gone, or all at once with an empty list.
    */
    void passOver (const juce::StringArray& inputIdentifiers)     { passedOver = inputIdentifiers; }
    void passOver (const juce::String& input)                      { passedOver.addIfNotAlreadyThere (input); }
    const juce::StringArray& passedOverInputs() const             { return passedOver; }

    /** The last look at the ports. */
    const portsearch::Scan& lastScan() const    { return portScan; }

    /** The link to the interface ended: the next tick searches afresh. */
    void connectionEnded();

    /** The link could not be made: the next tick tries again. */
    void connectionFailed()                 { connectionState = 0; }

    /** How often the ports are looked at while an upgrade waits for its interface's bootloader to appear. */
    static constexpr int bootloaderLookMs = 50;

    /** The kind connected (1..4, 5 the bootloader), 0 while searching. */
    int connectionState = 0;
    int detectedProduct = 255;
    int inputDeviceIndex = 255;             // positions in the system's lists, 255 for none
    int outputDeviceIndex = 255;
    juce::String inputIdentifier;           // of the interface chosen
    juce::String outputIdentifier;

private:
    void timerCallback() override           { tick(); }

    Client& client;
    portsearch::Scan portScan;
    int productSlot = -1;
    bool slotChosen = false;        // the user chose another interface: the next look takes it, not the one connected
    juce::String chosenInput;       // the input of the interface the user chose, until a look took it
    bool slotKept = false;
    juce::StringArray passedOver;
};
