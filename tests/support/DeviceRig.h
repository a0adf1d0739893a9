#pragma once

#include "TestSupport.h"
#include "device/MidiController.h"
#include "sim/SimulatedInterface.h"
#include "sim/VirtualMidiPorts.h"
#include "ui/MainComponent.h"

#include <atomic>
#include <optional>

/**
    The real main component over the virtual ports, with one simulated interface plugged in
    beside an unrelated port. Device-search ticks are run by the test, not by the clock.
*/
class DeviceRig
{
public:
    explicit DeviceRig (int productKind, bool plugged = true);
    ~DeviceRig();

    MidiController& controller() const;
    juce::String status() const             { return main->getStatusText(); }
    juce::String info() const               { return main->getInfoText(); }

    /** One device-search tick. */
    void tick()                             { controller().searchTick(); }

    /** Ticks until the device's application answered and the read of all its settings ended. */
    bool connect();

    /**
        Ticks until the tool has sent the first read of its read of all settings, running the action as that read
        leaves (before the device sees it): a read of all settings under way. Hold a TestClock, so no time-out
        interferes while the test acts.
    */
    bool startReadingAll (std::function<void()> asTheFirstReadLeaves);

    /**
        Waits until everything the device has sent so far has reached the tool and been handled: a marker
        sent after it comes back on the protocol port, then the posted messages run. Replies the device
        still holds back (a reply delay) are not covered, nor is a restart under way.
    */
    bool syncWithDevice();

    /**
        Waits until the link is quiet: every request the device took in has been answered as it chose, and
        the tool has handled the answers without asking anything more. Same limits as syncWithDevice().
    */
    bool settle();

    /**
        Waits until the transfer of settings under way has ended with all done and the window has heard so: the link
        is quiet, nothing is left to transfer, and the end heard last is that of the latest transfer the link began.
    */
    bool finishTransfer();

    /** Whether the end heard last is that of the latest transfer the link began, and it ended with all done. */
    bool latestTransferDone() const;

    /** What the rig hears of the link, as the window hears it: who answered, and how the transfers ended. */
    struct LinkNews final : MidiController::Listener
    {
        void deviceIdentified (const DeviceIdentity& identity) override     { identified = identity; }
        void deviceLost() override                                          { identified.reset(); }
        void transferEnded (const TransferEnd& end) override                { lastEnd = end; }

        std::optional<DeviceIdentity> identified;   // since the interface was last lost
        std::optional<TransferEnd> lastEnd;
    };

    const LinkNews& news() const            { return heard; }

    /** The settings requests (read or write) the device received, as "R0:2" = read, block 0, input 2. */
    juce::StringArray settingsRequests() const;

    /** Only the writes among them. */
    juce::StringArray settingsWrites() const;

    /** The open alert box, or nullptr. */
    static juce::AlertWindow* findAlert();

    /** "Title. Message" of the open alert box, empty when none is open; closes it. */
    static juce::String takeAlertText();

    /** A key pressed in the open alert box, as a user would; then the messages it posted run. */
    static void pressInAlert (int key);

    /** A reply the device might send, built from the protocol. */
    static sysex::Bytes infoReply (std::uint8_t product, int major, int minor, std::uint8_t code,
                                   const std::array<std::uint32_t, 3>& serial);

    std::shared_ptr<VirtualMidiPorts> ports;
    VirtualMidiPorts::PortPair unrelated;
    SimulatedInterface device;
    std::unique_ptr<MainComponent> main;

private:
    LinkNews heard;
};

/**
    A clock for the controller that moves only when the test moves it and counts how often it is read,
    so a test can see a wait look at the time. Declare it after the rig: it gives the controller its own clock back.
*/
class TestClock
{
public:
    explicit TestClock (MidiController& controller);
    ~TestClock();

    /** Milliseconds, read by the link wherever a reply's chain runs. */
    class Now
    {
    public:
        explicit Now (double ms) : value (ms) {}
        operator double() const             { return value.load(); }
        Now& operator= (double ms)          { value.store (ms); return *this; }
        Now& operator+= (double ms)         { value.store (value.load() + ms); return *this; }

    private:
        std::atomic<double> value;
    };

    Now now;

    /** Runs the message loop until the controller has read the clock again, or the deadline passes. */
    bool awaitRead (int timeoutMs = 20000);

private:
    juce::WeakReference<MidiController> controller;
    std::atomic<int> reads { 0 };
};
