/*
 * Tests how the main component finds an interface among the MIDI ports and talks to it. It covers
 * the naming rules for ports, product detection from the port lists, the search that connects,
 * reads and disconnects, decoding of the information reply, status texts and the window layout.
 * Each test installs a port system (plain virtual ports, or the LockablePorts wrapper) before it
 * creates a MainComponent, and removes that system only after the component is gone. DetectProduct
 * tests stop the automatic search and call detectProduct themselves. DeviceSearch tests drive a
 * DeviceRig with explicit ticks and pump messages until the expected state appears.
 */
#include "support/DeviceRig.h"
#include "ui/pages/Filter.h"
#include "ui/pages/Router.h"
#include "ui/pages/Settings.h"

#include <gtest/gtest.h>

using testing_support::pumpUntil;

namespace
{
    /** The virtual ports, except that opening can be made to fail, as when another program holds them. */
    class LockablePorts final : public MidiPortSystem
    {
    public:
        explicit LockablePorts (std::shared_ptr<VirtualMidiPorts> virtualPorts) : ports (std::move (virtualPorts)) {}

        juce::Array<MidiPortInfo> getInputs() override    { return ports->getInputs(); }
        juce::Array<MidiPortInfo> getOutputs() override   { return ports->getOutputs(); }

        std::unique_ptr<MidiInputPort> openInput (const juce::String& id, MidiPortReceiver& receiver) override
        {
            // While held, both opens return nullptr, but the port lists still show the ports. The
            // search therefore still finds the interface and reports that it cannot open it.
            return held ? nullptr : ports->openInput (id, receiver);
        }

        std::unique_ptr<MidiOutputPort> openOutput (const juce::String& id) override
        {
            return held ? nullptr : ports->openOutput (id);
        }

        std::shared_ptr<VirtualMidiPorts> ports;
        // The test flips this flag between two ticks to lock the ports and then free them.
        std::atomic<bool> held { false };
    };

    // Collects a combo box's entries in order so that a whole list can be compared with one
    // StringArray.
    juce::StringArray itemsOf (const juce::ComboBox& box)
    {
        juce::StringArray items;

        for (int i = 0; i < box.getNumItems(); ++i)
            items.add (box.getItemText (i));

        return items;
    }
}

//==============================================================================
TEST (PortNames, AreRecognisedByTheirStartOrTheBootloaderMark)
{
    struct Case { const char* name; int kind; };

    // Kinds are 1 to 4 for the Q2, Q4, Q6 and Q8 models, 5 for bootloader ports and 255 for
    // anything else. A name must start with the model name exactly, including its case. Numbered
    // IN or OUT ports of the larger models are excluded, so only their unnumbered port counts.
    const Case cases[] = {
        { "Q2PORT Pro", 1 },
        { "Q2PORT Pro IN2", 1 },          // the two-port model has no numbered ports to exclude
        { "Q4PORT Pro", 2 },
        { "Q4PORT Pro IN2", 255 },
        { "Q6PORT Pro OUT3", 255 },
        { "Q6PORT Pro", 3 },
        { "Q8PORT Pro", 4 },
        { "Q8PORT Pro IN4", 255 },
        { "MyQ4PORT Pro", 255 },
        { "MIDIIN2 (Q4PORT Pro)", 255 },
        { "QxPORT Upg", 5 },
        { "Test QxPORT Upg 2", 5 },
        { "q4port pro", 255 },
        { "", 255 },
        // as Linux names the jacks: the first one carries the protocol
        { "Q4PORT Pro MIDI 1", 2 },
        { "Q4PORT Pro MIDI 2", 255 },
        { "Q2PORT Pro MIDI 1", 1 },
        { "Q2PORT Pro MIDI 2", 255 },
        { "Q8PORT Pro MIDI 8", 255 },
        { "Q8PORT Pro MIDI 10", 255 },
        { "QxPORT Upg MIDI 1", 5 },
        { "QxPORT Upg MIDI 2", 255 },
        { "MyQ4PORT Pro MIDI 1", 255 },
        { "MIDI 1", 255 },
        // as Wine shows ALSA ports to Windows programs, the framework marking repeated names
        { "Q4PORT Pro - Q4PORT Pro MIDI 1", 2 },
        { "Q4PORT Pro - Q4PORT Pro MIDI 2", 255 },
        { "Q4PORT Pro - Q4PORT Pro MIDI 1-2", 2 },
        { "Q4PORT Pro - Q4PORT Pro MIDI 2-2", 255 },
        { "Q8PORT Pro - Q8PORT Pro MIDI 8-12", 255 },
        { "QxPORT Upg - QxPORT Upg MIDI 1-2", 5 },
        { "QxPORT Upg - QxPORT Upg MIDI 2-2", 255 },
        { "Q4PORT Pro MIDI 2-", 2 },          // not a repeat mark: no jack number, so the name as it stands
        { "Midi Through Port-0", 255 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (portsearch::classifyPortName (c.name), c.kind) << c.name;
}

class DetectProduct : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The virtual ports are installed before MainComponent exists, and its search is stopped
        // at once. Only each test's own detectProduct calls then look at the ports.
        MidiPortSystem::install (ports);
        main = std::make_unique<MainComponent>();
        main->getLink().search().stop();
    }

    void TearDown() override
    {
        // The component is destroyed first, so nothing that uses the port system outlives its
        // removal.
        main.reset();
        MidiPortSystem::install (nullptr);
    }

    void addInputs (const juce::StringArray& names)
    {
        for (const auto& n : names)
            inputIds.add (ports->addSource (n));
    }

    void addOutputs (const juce::StringArray& names)
    {
        for (const auto& n : names)
            outputIds.add (ports->addDestination (n, [] (const juce::MidiMessage&) {}));
    }

    Settings& settings() const   { return *main->getSettings(); }
    MidiController& controller() { return main->getLink(); }

    std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
    std::unique_ptr<MainComponent> main;
    juce::StringArray inputIds, outputIds;
};

TEST_F (DetectProduct, PairsTheOnlyUnnumberedPortOfAnInterface)
{
    // The through port takes input index 0, so the interface's unnumbered input is index 1 while
    // its output is index 0. The input box lists every input, recognised or not.
    addInputs ({ "Midi Through", "Q4PORT Pro", "Q4PORT Pro IN2" });
    addOutputs ({ "Q4PORT Pro", "Q4PORT Pro OUT2" });

    EXPECT_EQ (settings().detectProduct(), 2);
    EXPECT_EQ (itemsOf (*settings().productBox), juce::StringArray ("#1 Vexlo Q4PORT Pro"));
    EXPECT_EQ (controller().search().inputDeviceIndex, 1);
    EXPECT_EQ (controller().search().outputDeviceIndex, 0);
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[1]);
    EXPECT_EQ (controller().search().outputIdentifier, outputIds[0]);
    EXPECT_EQ (itemsOf (*settings().inputBox), juce::StringArray ("Midi Through", "Q4PORT Pro", "Q4PORT Pro IN2"));
    EXPECT_EQ (settings().inputBox->getText(), "Q4PORT Pro");
}

class DetectProductByJackNames : public DetectProduct, public ::testing::WithParamInterface<bool> {};

TEST_P (DetectProductByJackNames, OneEntryPerInterface)
{
    // Two Q4PORT Pros as two ALSA clients, each with four duplex ports, after the system's through port; and the same
    // as a Windows program sees them under Wine, where the second interface's names are marked as repeats.
    const bool underWine = GetParam();
    // Builds a jack's name: plain on Linux, or under Wine prefixed with the client name, with the
    // -2 repeat mark on the second interface's names.
    const auto port = [underWine] (int jack, int interface)
    {
        const auto name = juce::String ("Q4PORT Pro MIDI ") + juce::String (jack);
        return underWine ? "Q4PORT Pro - " + name + (interface == 2 ? "-2" : "") : name;
    };
    // Index 0 is the through port, so jack 1 of the first interface is index 1 and jack 1 of the
    // second is index 5, in both inputs and outputs.
    const juce::StringArray names { "Midi Through Port-0", port (1, 1), port (2, 1), port (3, 1), port (4, 1),
                                    port (1, 2), port (2, 2), port (3, 2), port (4, 2) };
    addInputs (names);
    addOutputs (names);

    EXPECT_EQ (settings().detectProduct(), 2);
    EXPECT_EQ (itemsOf (*settings().productBox), juce::StringArray ("#1 Vexlo Q4PORT Pro", "#2 Vexlo Q4PORT Pro"));
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[1]);
    EXPECT_EQ (controller().search().outputIdentifier, outputIds[1]);

    // Selecting the second entry and detecting again moves both identifiers to the second
    // interface's first jack.
    settings().productBox->setSelectedItemIndex (1, juce::dontSendNotification);
    EXPECT_EQ (settings().detectProduct(), 2);
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[5]);
    EXPECT_EQ (controller().search().outputIdentifier, outputIds[5]);
}

INSTANTIATE_TEST_SUITE_P (LinuxAndWine, DetectProductByJackNames, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool>& naming) { return naming.param ? "UnderWine" : "OnLinux"; });

TEST_F (DetectProduct, NothingRecognisedForgetsThePorts)
{
    addInputs ({ "Midi Through", "MyQ4PORT Pro" });
    addOutputs ({ "Q4PORT Pro" });
    // The old identifier must be cleared rather than left in place. "MyQ4PORT Pro" fails the
    // start-of-name rule, and with no recognised input the recognised output alone still gives
    // 255.
    controller().search().inputIdentifier = "stale";

    EXPECT_EQ (settings().detectProduct(), 255);
    EXPECT_EQ (controller().search().inputDeviceIndex, 255);
    EXPECT_EQ (controller().search().outputDeviceIndex, 255);
    EXPECT_TRUE (controller().search().inputIdentifier.isEmpty());
    EXPECT_TRUE (controller().search().outputIdentifier.isEmpty());
    // Both inputs still appear in the input box even though neither was recognised.
    EXPECT_EQ (settings().inputBox->getNumItems(), 2);
}

TEST_F (DetectProduct, TheBootloaderIsChosenWhateverTheSelection)
{
    addInputs ({ "Q8PORT Pro", "QxPORT Upg" });
    addOutputs ({ "Q8PORT Pro", "QxPORT Upg" });
    // The first detect builds the product list. Selecting the Q8 entry afterwards still yields the
    // bootloader, kind 5, whose input is at index 1.
    settings().detectProduct();
    settings().productBox->setSelectedItemIndex (0, juce::dontSendNotification);

    EXPECT_EQ (settings().detectProduct(), 5);
    EXPECT_EQ (itemsOf (*settings().productBox), juce::StringArray ("#1 Vexlo Q8PORT Pro", "#2 Vexlo QxPORT Upg"));
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[1]);
}

TEST_F (DetectProduct, TheSelectedInterfaceIsUsedAtTheNextRun)
{
    // The two interfaces have identical names, so detection tells them apart only by position and
    // uses the first one by default.
    addInputs ({ "Q4PORT Pro", "Q4PORT Pro" });
    addOutputs ({ "Q4PORT Pro", "Q4PORT Pro" });

    EXPECT_EQ (settings().detectProduct(), 2);
    EXPECT_EQ (itemsOf (*settings().productBox), juce::StringArray ("#1 Vexlo Q4PORT Pro", "#2 Vexlo Q4PORT Pro"));
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[0]);

    settings().productBox->setSelectedItemIndex (1, juce::dontSendNotification);
    EXPECT_EQ (settings().detectProduct(), 2);
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[1]);
    EXPECT_EQ (controller().search().outputIdentifier, outputIds[1]);
    EXPECT_EQ (controller().search().inputDeviceIndex, 1);
}

TEST_F (DetectProduct, OnlyTheFirstEightRecognisedInputsAreRecordedAndListed)
{
    // Nine Q2PORT inputs plus the through port make ten inputs, yet the input box stops at eight
    // entries.
    for (int i = 0; i < 9; ++i)
        inputIds.add (ports->addSource ("Q2PORT Pro"));

    addInputs ({ "Midi Through" });
    addOutputs ({ "Q2PORT Pro" });

    EXPECT_EQ (settings().detectProduct(), 1);
    EXPECT_EQ (settings().inputBox->getNumItems(), 8);
}

TEST_F (DetectProduct, MismatchedKindsGetNoEntryButSlotZeroIsStillUsed)
{
    // The input names a Q4 and the output a Q6, so no product entry is made. Detection still
    // returns the input's kind, 2, and uses the first input and output.
    addInputs ({ "Q4PORT Pro" });
    addOutputs ({ "Q6PORT Pro" });

    EXPECT_EQ (settings().detectProduct(), 2);
    EXPECT_EQ (settings().productBox->getNumItems(), 0);
    EXPECT_EQ (controller().search().inputIdentifier, inputIds[0]);
    EXPECT_EQ (controller().search().outputIdentifier, outputIds[0]);
}

TEST_F (DetectProduct, ASelectionBeyondTheInterfacesFallsBackToTheFirst)
{
    addInputs ({ "Q4PORT Pro", "Q4PORT Pro" });
    addOutputs ({ "Q4PORT Pro", "Q4PORT Pro" });
    settings().detectProduct();
    // After the second entry is selected, that interface's ports disappear. The selection now
    // points past the list, so detection gives 255 once and clears the selection to -1. The next
    // detect falls back to the first interface.
    settings().productBox->setSelectedItemIndex (1, juce::dontSendNotification);
    ports->removePort (inputIds[1]);
    ports->removePort (outputIds[1]);

    EXPECT_EQ (settings().detectProduct(), 255);
    EXPECT_EQ (settings().productBox->getSelectedItemIndex(), -1);
    EXPECT_EQ (settings().detectProduct(), 2);
}

//==============================================================================
TEST (DeviceSearch, IdentifiesAPluggedInterfaceAndReadsItsSettings)
{
    // The device is plugged in only after the first tick, so that tick finds nothing and shows the
    // searching text.
    DeviceRig rig (3, false);
    rig.device.setFirmwareVersion ({ 1, 3 });
    // The three serial words appear as 8 hex digits each: 0000012A, 00003F41 and 00000007.
    rig.device.setSerialNumber ({ 0x12A, 0x3F41, 0x7 });

    juce::StringArray seen;
    rig.main->onStatusText = [&seen] (const juce::String& text) { seen.add (text); };

    rig.tick();
    EXPECT_EQ (rig.status(), "Searching connected device...");
    EXPECT_EQ (rig.info(), "Information: -\n");

    rig.device.plug (*rig.ports);
    rig.tick();
    // Connecting finishes asynchronously. pumpUntil runs the message loop until the link is in
    // application mode and the status line shows "-".
    ASSERT_TRUE (pumpUntil ([&] { return rig.controller().mode() == LinkMode::application && rig.status() == "-"; }));

    auto& c = rig.controller();
    EXPECT_EQ (rig.info(), "Q6PORT Pro\nFirmware: V1.3\nSerial: 0000012A00003F4100000007");
    EXPECT_FLOAT_EQ (c.firmwareVersion(), 1.3f);
    EXPECT_EQ (c.productKind(), 3);
    EXPECT_EQ (c.upgrade().flashKB(), 128);
    EXPECT_EQ (c.upgrade().appSize(), 120832u);
    EXPECT_EQ (rig.settingsRequests().size(), 18);
    EXPECT_TRUE (seen.contains ("USB Midi device found, reading information..."));
    // The connection state here equals the port kind of the Q6PORT Pro, which is 3.
    EXPECT_EQ (rig.controller().search().connectionState, 3);

    // Connected and idle: further ticks change nothing.
    const auto requests = rig.device.getReceivedRequestCount();
    rig.tick();
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.device.getReceivedRequestCount(), requests);
    EXPECT_EQ (rig.controller().search().connectionState, 3);
}

TEST (DeviceSearch, UnpluggingDisconnectsAndSearchesAgain)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());

    // One tick after the unplug must reset all the state that connecting set, down to product kind
    // 255 and closed input and output.
    rig.device.unplug();
    rig.tick();

    EXPECT_EQ (rig.info(), "Information: No device connected");
    EXPECT_EQ (rig.controller().search().connectionState, 0);
    EXPECT_EQ (rig.controller().search().detectedProduct, -1);
    EXPECT_EQ (rig.controller().mode(), LinkMode::none);
    EXPECT_EQ (rig.controller().productKind(), 255);
    EXPECT_FALSE (rig.controller().hasInput());
    EXPECT_FALSE (rig.controller().hasOutput());

    // Only the tick after the disconnect starts the search again.
    rig.tick();
    EXPECT_EQ (rig.status(), "Searching connected device...");

    // Plugged back, it connects again.
    rig.device.plug (*rig.ports);
    EXPECT_TRUE (rig.connect());
}

// The ALSA sequencer gives an interface plugged out and back in between two looks the numbers it had.
TEST (DeviceSearch, AReplugBetweenTwoLooksUnderTheSameIdentifiersIsReadAfresh)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect());
    const auto readAll = rig.settingsRequests().size();
    // From here on, a port that is plugged back gets the same identifier it had before.
    rig.ports->reuseIdentifiers (true);
    const auto input = rig.device.getProtocolInputIdentifier();
    const auto output = rig.device.getProtocolOutputIdentifier();

    // Unplugged, it was given other routing elsewhere.
    rig.device.unplug();
    auto routing = rig.device.getRoutingTable();
    // Flipping two bits of the first routing byte lets the test tell whether the settings were
    // actually read again.
    routing[0] ^= 0x03;
    rig.device.setRoutingTable (routing);
    rig.device.plug (*rig.ports);
    ASSERT_EQ (rig.device.getProtocolInputIdentifier(), input);
    ASSERT_EQ (rig.device.getProtocolOutputIdentifier(), output);
    // Clearing the request log means the reads made by the next connect are counted on their own.
    rig.device.clearReceivedRequests();

    // The identifiers are the same, yet the tick notices the replug and disconnects instead of
    // keeping the old connection.
    rig.tick();
    EXPECT_EQ (rig.info(), "Information: No device connected");
    EXPECT_EQ (rig.controller().search().connectionState, 0);
    EXPECT_FALSE (rig.controller().hasInput());

    ASSERT_TRUE (rig.connect());
    EXPECT_EQ (rig.settingsRequests().size(), readAll) << "every setting read again";
    EXPECT_EQ (rig.controller().tables().routing (0), routing[0]);
    EXPECT_TRUE (rig.controller().hasPortsOpen (rig.controller().search().inputIdentifier, rig.controller().search().outputIdentifier))
        << "the ports opened are the interface's as it is now";

    // Connected to the ports as they are now: further looks leave it alone.
    const auto requests = rig.device.getReceivedRequestCount();
    rig.tick();
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.device.getReceivedRequestCount(), requests);
    // The state 2 matches the Q4PORT Pro's port kind.
    EXPECT_EQ (rig.controller().search().connectionState, 2);
}

TEST (DeviceSearch, PortsThatCannotBeOpenedAreTriedAgainAtTheNextTick)
{
    auto virtualPorts = std::make_shared<VirtualMidiPorts>();
    // The device is plugged into the virtual ports underneath, while the component sees those
    // ports only through the lockable wrapper.
    auto lockable = std::make_shared<LockablePorts> (virtualPorts);
    SimulatedInterface device (2);
    device.plug (*virtualPorts);
    MidiPortSystem::install (lockable);

    {
        // This scope makes sure the component is destroyed before the device is unplugged and the
        // port system is removed.
        MainComponent main;
        main.getLink().search().stop();
        lockable->held = true;

        // With the ports held, this tick cannot open them, sends no request and stays at state 0.
        // The tick after they are released connects.
        main.getLink().searchTick();
        EXPECT_EQ (main.getStatusText(), "Cannot open the MIDI ports of the connected device");
        EXPECT_EQ (main.getLink().search().connectionState, 0);
        EXPECT_EQ (device.getReceivedRequestCount(), 0);

        lockable->held = false;
        main.getLink().searchTick();
        EXPECT_TRUE (pumpUntil ([&] { return main.getLink().mode() == LinkMode::application && main.getStatusText() == "-"; }));
    }

    device.unplug();
    MidiPortSystem::install (nullptr);
}

TEST (DeviceSearch, BootloaderPortsAreConnectedWithoutAProduct)
{
    DeviceRig rig (2, false);
    // These bootloader-named ports have nothing behind them. The tick connects in state 5, two
    // status texts follow, and the information request is never answered.
    const auto upg = rig.ports->addSource ("QxPORT Upg");
    rig.ports->addDestination ("QxPORT Upg", [] (const juce::MidiMessage&) {});

    juce::StringArray seen;
    rig.main->onStatusText = [&seen] (const juce::String& text) { seen.add (text); };

    rig.tick();
    EXPECT_EQ (rig.controller().search().connectionState, 5);
    EXPECT_EQ (rig.controller().productKind(), 255) << "no product is set from bootloader ports";
    EXPECT_TRUE (pumpUntil ([&] { return seen.size() == 2; }));
    EXPECT_EQ (seen, juce::StringArray ("Vexlo QxPORT Bootloader found", "USB Midi device found, reading information..."));

    // Nothing answers; once the request is given up, the vanished ports disconnect.
    rig.controller().giveUpWaiting();
    rig.ports->removePort (upg);
    rig.tick();
    EXPECT_EQ (rig.controller().search().connectionState, 0);
    EXPECT_EQ (rig.info(), "Information: No device connected");
}

TEST (DeviceInformation, IsDecodedFromTheReply)
{
    // Each case is one information reply (product byte, firmware version and code byte) together
    // with the text, version, mode, kind and flash size the controller must derive from it.
    struct Case
    {
        std::uint8_t productByte;
        int major, minor;
        std::uint8_t code;
        const char* text;
        float version;
        LinkMode mode;
        int kind, flashKB;
    };

    // Product byte 0x30 is not a known name, so the text starts empty, while code byte 0x14 still
    // gives kind 1. Product byte 0 selects bootloader mode, with its name built from code byte
    // 0x15. Minor version 12 reads as 2.1 in the float.
    const Case cases[] = {
        { 0x16, 1, 3, 0x16, "Q6PORT Pro\nFirmware: V1.3\nSerial: 0000012A00003F4100000007", 1.3f, LinkMode::application, 3, 128 },
        { 0x17, 2, 12, 0x17, "Q8PORT Pro\nFirmware: V2.12\nSerial: 0000012A00003F4100000007", 2.1f, LinkMode::application, 4, 256 },
        { 0x30, 1, 0, 0x14, "\nFirmware: V1.0\nSerial: 0000012A00003F4100000007", 1.0f, LinkMode::application, 1, 32 },
        { 0x00, 1, 0, 0x15, "Vexlo Q4PORT Bootloader\nFirmware: V1.0\nSerial: 0000012A00003F4100000007", 1.0f, LinkMode::bootloader, 2, 128 },
    };

    for (const auto& c : cases)
    {
        DeviceRig rig (1);
        // A silent device leaves the information request unanswered, so the reply sent below is
        // the only one.
        rig.device.setSilent (true);
        rig.tick();
        ASSERT_TRUE (pumpUntil ([&] { return rig.device.getReceivedRequestCount() == 1; }));

        rig.device.sendRaw (DeviceRig::infoReply (c.productByte, c.major, c.minor, c.code, { 0x12A, 0x3F41, 0x7 }));
        ASSERT_TRUE (pumpUntil ([&] { return rig.info() == c.text; })) << rig.info();

        auto& controller = rig.controller();
        EXPECT_FLOAT_EQ (controller.firmwareVersion(), c.version) << c.text;
        EXPECT_EQ (controller.mode(), c.mode) << c.text;
        EXPECT_EQ (controller.productKind(), c.kind) << c.text;
        EXPECT_EQ (controller.upgrade().flashKB(), c.flashKB) << c.text;

        if (c.mode == LinkMode::bootloader)
        {
            // A bootloader reply switches to the Firmware tab and then reports the bootloader on
            // the status line.
            EXPECT_EQ (rig.main->getTabs().getCurrentTabIndex(), MainComponent::FirmwareTab);
            EXPECT_TRUE (pumpUntil ([&] { return rig.status() == "Bootloader connected"; }));
        }
    }
}

//==============================================================================
TEST (Reports, StatusTexts)
{
    DeviceRig rig (1, false);
    auto& main = *rig.main;

    main.setStatusText ("before");
    // Codes 0 and 115 leave the status line as it was; 118 and 126 are shown in hex, as 76h and
    // 7Eh.
    main.getLink().reportSettingsError (0);
    main.getLink().reportSettingsError (115);
    EXPECT_EQ (main.getStatusText(), "before");

    main.getLink().reportSettingsError (118);
    EXPECT_EQ (main.getStatusText(), "Error while reading/writing settings errorCode: 76h");
    main.getLink().reportSettingsError (126);
    EXPECT_EQ (main.getStatusText(), "Error while reading/writing settings errorCode: 7Eh");

    // An upgrade's result in the words of the interface it ended on: the bootloader's status, or the link's error.
    struct Case { int code; LinkMode mode; const char* text; };
    // The code is printed in hex, so 121 becomes 79h. Status 0 in bootloader mode reads as
    // success, and any code outside bootloader mode is reported as a communication error.
    const Case cases[] = {
        { 0, LinkMode::bootloader, "FW upgrade finished with SUCCESS, please disconnect the device" },
        { 3, LinkMode::bootloader, "FW upgrade finished errorCode: 3h, please disconnect the device" },
        { 121, LinkMode::bootloader, "FW upgrade finished errorCode: 79h, please disconnect the device" },
        { 118, LinkMode::application, "Communication error: errorCode: 76h, please disconnect the device" },
        { 118, LinkMode::none, "Communication error: errorCode: 76h, please disconnect the device" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (main.getLink().upgrade().resultText (c.code, c.mode == LinkMode::bootloader), c.text);

    // The link shows it on the status line, for what it is connected to: nothing here.
    main.getLink().finishUpgrade (118);
    EXPECT_EQ (main.getStatusText(), "Communication error: errorCode: 76h, please disconnect the device");
}

TEST (MainComponentLayout, FourEqualTabsAndTheLogoInItsPlace)
{
    DeviceRig rig (1, false);
    auto& main = *rig.main;
    EXPECT_EQ (main.getBounds(), juce::Rectangle<int> (0, 0, 600, 600));

    const auto snapshot = main.createComponentSnapshot (main.getLocalBounds());
    auto& bar = main.getTabs().getTabbedButtonBar();
    ASSERT_EQ (bar.getNumTabs(), 4);

    const char* names[] = { "MIDI Routing", "MIDI Filter", "Firmware", "Settings" };

    for (int i = 0; i < 4; ++i)
    {
        // The 600-pixel width splits evenly into four tabs of 150 pixels.
        EXPECT_EQ (bar.getTabButton (i)->getX(), 150 * i);
        EXPECT_EQ (bar.getTabButton (i)->getWidth(), 150);
        EXPECT_EQ (bar.getTabButton (i)->getButtonText(), names[i]);
    }

    // The logo covers part of its box and nothing outside it.
    const juce::Colour background (0xff323e44);
    // The scanned area reaches at least 12 pixels past each side of the logo box. Every pixel
    // there that differs from the background must lie inside the box, and more than 1000 of them
    // must differ.
    const juce::Rectangle<int> logoBox (417, 442, 155, 74);
    int logoPixels = 0;

    for (int y = 430; y < 530; ++y)
        for (int x = 405; x < 590; ++x)
            if (snapshot.getPixelAt (x, y) != background)
            {
                EXPECT_TRUE (logoBox.contains (x, y)) << x << "," << y;
                ++logoPixels;
            }

    EXPECT_GT (logoPixels, 1000);
    EXPECT_EQ (main.getStatusText(), "-\n");
}
