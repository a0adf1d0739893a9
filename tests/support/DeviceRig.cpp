#include "DeviceRig.h"

DeviceRig::DeviceRig (int productKind, bool plugged)
    : ports (std::make_shared<VirtualMidiPorts>()),
      device (productKind)
{
    MidiPortSystem::install (ports);
    unrelated = ports->addUnrelatedPorts();

    if (plugged)
        device.plug (*ports);

    main = std::make_unique<MainComponent>();
    main->stopTimer();      // the test runs the ticks
    controller().catalogueUrl = {};     // no catalogue unless a test serves one
}

DeviceRig::~DeviceRig()
{
    takeAlertText();
    main.reset();
    device.unplug();
    MidiPortSystem::install (nullptr);
    testing_support::pumpFor (10);    // let messages to the gone controller drain
}

MidiController& DeviceRig::controller() const
{
    return *MidiController::getInstance();
}

bool DeviceRig::connect()
{
    tick();
    return testing_support::pumpUntil ([this] { return controller().linkMode == 1 && status() == "-"; });
}

juce::StringArray DeviceRig::settingsRequests() const
{
    juce::StringArray requests;

    for (auto& r : device.getReceivedRequests())
        if (r.size() > 9 && (r[6] == SYSX_CMD_READ || r[6] == SYSX_CMD_WRITE))
            requests.add ((r[6] == SYSX_CMD_READ ? "R" : "W") + juce::String (r[7]) + ":" + juce::String (r[9]));

    return requests;
}

juce::AlertWindow* DeviceRig::findAlert()
{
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

juce::String DeviceRig::takeAlertText()
{
    juce::String text;

    if (auto* alert = findAlert())
        text = alert->getDescription();     // "title. message"

    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    testing_support::pumpFor (5);
    return text;
}

sysex::Bytes DeviceRig::infoReply (std::uint8_t product, int major, int minor, std::uint8_t code,
                                   const std::array<std::uint32_t, 3>& serial)
{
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
    c.monotonicMs = [this] { ++reads; return now; };
}

TestClock::~TestClock()
{
    if (controller != nullptr)
        controller->monotonicMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
}

bool TestClock::awaitRead (int timeoutMs)
{
    const auto before = reads;
    return testing_support::pumpUntil ([this, before] { return reads > before; }, timeoutMs);
}
