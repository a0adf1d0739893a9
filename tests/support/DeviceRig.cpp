/*
 * Builds and drives a whole application under test: virtual MIDI ports installed as the port
 * system, a simulated interface that is optionally plugged in, and the main component with its
 * controller. The controller's search ticks are run by the test itself. Helpers advance the
 * controller and pump messages until a condition holds, use a marker message to wait until
 * everything the device sent has been delivered, and list the settings requests the device saw.
 * Other helpers read or dismiss alert boxes. TestClock gives the controller a clock the test sets
 * by hand and counts how often it is read.
 */
#include "DeviceRig.h"

#include <atomic>

DeviceRig::DeviceRig (int productKind, bool plugged)
    : ports (std::make_shared<VirtualMidiPorts>()),
      device (productKind)
{
    // Installed before MainComponent is created, and removed in the destructor only after it is
    // destroyed.
    MidiPortSystem::install (ports);
    unrelated = ports->addUnrelatedPorts();

    if (plugged)
        device.plug (*ports);

    main = std::make_unique<MainComponent>();
    controller().addListener (&heard);
    controller().search().stop();       // the test runs the ticks
    main->catalogueUrl = {};            // no catalogue unless a test serves one
}

DeviceRig::~DeviceRig()
{
    // Dismisses any alert left open before the component that owns the controller is torn down.
    takeAlertText();
    controller().removeListener (&heard);
    main.reset();
    device.unplug();
    MidiPortSystem::install (nullptr);
    testing_support::drainMessages();     // messages to the gone controller
}

MidiController& DeviceRig::controller() const
{
    return main->getLink();
}

bool DeviceRig::connect()
{
    // Succeeds once an application device, not a bootloader, has been identified, its latest
    // transfer is done and firstPendingBlock reports 255.
    tick();
    return testing_support::pumpUntil ([this]
    {
        return heard.identified.has_value() && ! heard.identified->bootloader && latestTransferDone()
            && controller().firstPendingBlock() == 255;
    });
}

bool DeviceRig::latestTransferDone() const
{
    return controller().isLatestTransferDone (heard.lastEnd);
}

bool DeviceRig::startReadingAll (std::function<void()> asTheFirstReadLeaves)
{
    // Shared between the send observer and the wait below; exchange lets the action run for the
    // first read only.
    auto readSent = std::make_shared<std::atomic<bool>> (false);
    ports->setSendObserver ([readSent, action = std::move (asTheFirstReadLeaves)] (const juce::String&, const juce::MidiMessage& m)
    {
        const auto bytes = testing_support::bytesOf (m);

        // Byte 6 is the command byte; a message of 6 bytes or fewer has none and is ignored.
        if (bytes.size() > 6 && bytes[6] == SYSX_CMD_READ && ! readSent->exchange (true))
            action();
    });

    tick();
    const auto started = testing_support::pumpUntil ([readSent] { return readSent->load(); });
    // Cleared before returning so later sends no longer reach the captured action.
    ports->setSendObserver (nullptr);
    return started;
}

bool DeviceRig::syncWithDevice()
{
    struct MarkerWatch final : public MidiPortReceiver
    {
        void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage& message) override
        {
            if (testing_support::bytesOf (message) == marker)
                arrived = true;
        }

        sysex::Bytes marker;
        std::atomic<bool> arrived { false };
    };

    // Another maker's SysEx: the tool drops it on arrival, so it changes nothing it would see.
    static std::uint8_t nextMarker = 0;
    MarkerWatch watch;
    // The counter makes each marker differ from the one before; masking with 0x7F keeps it a valid
    // MIDI data byte.
    watch.marker = { 0xF0, 0x7D, 0x51, 0x58, (std::uint8_t) (nextMarker++ & 0x7F), 0xF7 };

    auto input = ports->openInput (device.getProtocolInputIdentifier(), watch);

    // Opening fails when the device has no protocol port published, for example while it is
    // unplugged.
    if (input == nullptr)
        return false;

    input->start();
    device.sendRaw (watch.marker);      // after everything the device had to send: its thread sends in order
    const auto arrived = testing_support::pumpUntil ([&watch] { return watch.arrived.load(); });
    input.reset();

    // The drain then delivers what the controller posted to the message thread in reaction to the
    // device's messages.
    return arrived && testing_support::drainMessages();
}

bool DeviceRig::settle()
{
    // Repeats the sync until a round passes with no new request reaching the device, so requests
    // sent in reaction to the last replies are answered too; gives up at the hang timeout.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        const auto requests = device.getReceivedRequestCount();

        if (! syncWithDevice())
            return false;

        if (device.getReceivedRequestCount() == requests)
            return true;
    }

    return false;
}

bool DeviceRig::finishTransfer()
{
    return settle() && testing_support::pumpUntil ([this] { return controller().firstPendingBlock() == 255 && latestTransferDone(); });
}

juce::StringArray DeviceRig::settingsRequests() const
{
    juce::StringArray requests;

    // Formats each read or write as R or W, the block byte, a colon and the input byte: a read of
    // block 1 for input 2 gives R1:2.
    for (auto& r : device.getReceivedRequests())
        if (r.size() > 9 && (r[6] == SYSX_CMD_READ || r[6] == SYSX_CMD_WRITE))
            requests.add ((r[6] == SYSX_CMD_READ ? "R" : "W") + juce::String (r[7]) + ":" + juce::String (r[9]));

    return requests;
}

juce::AlertWindow* DeviceRig::findAlert()
{
    // Walks the top-level windows from the last index down and returns the first alert it finds.
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return alert;

    return nullptr;
}

juce::StringArray DeviceRig::settingsWrites() const
{
    juce::StringArray writes;

    for (auto& r : settingsRequests())
        if (r.startsWith ("W"))
            writes.add (r);

    return writes;
}

void DeviceRig::pressInAlert (int key)
{
    static_cast<juce::Component*> (findAlert())->keyPressed (juce::KeyPress (key));
    // Lets the button's action run before returning.
    testing_support::drainMessages();
}

juce::String DeviceRig::takeAlertText()
{
    // A box is shown by a message of its own: one posted before the status line changed may still be queued.
    testing_support::drainMessages();
    juce::String text;

    if (auto* alert = findAlert())
        text = alert->getDescription();     // "title. message"

    // Closes any modal box, whether or not an alert was found, so the next step starts without
    // one.
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    testing_support::drainMessages();
    return text;
}

sysex::Bytes DeviceRig::infoReply (std::uint8_t product, int major, int minor, std::uint8_t code,
                                   const std::array<std::uint32_t, 3>& serial)
{
    // The payload is 00, minor, major, the packed code, then each packed serial word; with major 1
    // and minor 3 it begins 00 03 01.
    sysex::Bytes payload { 0x00, (std::uint8_t) minor, (std::uint8_t) major };
    const auto codeBytes = sysex::packByte (code);
    payload.insert (payload.end(), codeBytes.begin(), codeBytes.end());

    for (auto word : serial)
    {
        const auto packed = sysex::packWord32 (word);
        payload.insert (payload.end(), packed.begin(), packed.end());
    }

    return sysex::frame (product, SYSX_CMD_INFO | SYSX_REPLY_FLAG, 0, payload);
}

//==============================================================================
TestClock::TestClock (MidiController& c)
    : now (juce::Time::getMillisecondCounterHiRes()),
      controller (&c)
{
    // Every read is counted, so awaitRead can tell when the controller next consults the clock.
    c.setClock ([this] { ++reads; return (double) now; });
}

TestClock::~TestClock()
{
    if (controller != nullptr)
        controller->setClock ([] { return juce::Time::getMillisecondCounterHiRes(); });
}

bool TestClock::awaitRead (int timeoutMs)
{
    // Compares against the count at entry, so only reads made after the call satisfy the wait.
    const int before = reads;
    return testing_support::pumpUntil ([this, before] { return reads > before; }, timeoutMs);
}
