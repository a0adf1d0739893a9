// The link's search for its interface among the MIDI ports, and the start of an upgrade.
#include "MidiController.h"

void MidiController::restartDeviceSearch()
{
    ++linkCount;
    connectionState = 0;
    inputDeviceIndex = 255;
    outputDeviceIndex = 255;
    inputIdentifier = {};
    outputIdentifier = {};
    scanPorts();
    searchTimer.startTimer (1000);
}

const portsearch::Scan& MidiController::scanPorts()
{
    auto& ports = MidiPortSystem::get();
    const auto awaitingOwnBootloader = slotKept && isAwaitingBootloader();
    portScan = portsearch::scan (ports.getInputs(), ports.getOutputs(), productSlot, ! slotKept || awaitingOwnBootloader);

    // Its own interface may not be listed yet: another interface in its place is no bootloader to program.
    if (awaitingOwnBootloader && portScan.kind != products::bootloaderKind)
    {
        portScan.kind = 255;
        portScan.slot = -1;
        portScan.inputPosition = portScan.outputPosition = 255;
        portScan.inputIdentifier = portScan.outputIdentifier = {};
    }

    // The choice stays on the interface taken, as long as the list still shows it.
    productSlot = portScan.slot >= 0 && portScan.slot < (int) portScan.productItems.size() ? portScan.slot : -1;
    inputDeviceIndex = portScan.inputPosition;
    outputDeviceIndex = portScan.outputPosition;
    inputIdentifier = portScan.inputIdentifier;
    outputIdentifier = portScan.outputIdentifier;

    notify ([this] (Listener& l) { l.portsScanned (portScan); });
    return portScan;
}

bool MidiController::openDevicePorts()
{
    if (openInput (inputIdentifier) >= 0 && openOutput (outputIdentifier) >= 0)
        return true;

    // Another program may hold the ports: say so and try again at the next tick.
    closeInput();
    closeOutput();
    connectionState = 0;
    setStatus ("Cannot open the MIDI ports of the connected device");
    return false;
}

void MidiController::searchTick()
{
    if (awaitingReply == 0)
    {
        const auto previousInput = inputDeviceIndex;
        const auto previousOutput = outputDeviceIndex;

        // A device pulled out and plugged back in between two looks is listed as before, but under new identifiers.
        const auto portsReplaced = [this]
        {
            return midiInput == nullptr || midiOutput == nullptr
                || midiInput->getIdentifier() != inputIdentifier
                || midiOutput->getIdentifier() != outputIdentifier;
        };

        if (connectionState == 5)
        {
            if (scanPorts().kind != 5 || portsReplaced())
                disconnect();
        }
        else if (connectionState == 0)
        {
            detectedProduct = scanPorts().kind;

            if (detectedProduct == 255)
            {
                setStatus ("Searching connected device...");
            }
            else if (detectedProduct == 5 || (detectedProduct >= 1 && detectedProduct <= 4))
            {
                ++linkCount;
                connectionState = detectedProduct;

                if (detectedProduct == 5)
                    setStatus ("Vexlo QxPORT Bootloader found");
                else
                    setProduct (detectedProduct);

                if (openDevicePorts())
                    requestDeviceInfo();
            }
        }
        else if (firstPendingBlock() == 255)
        {
            const auto result = scanPorts().kind;

            if (inputDeviceIndex != previousInput || outputDeviceIndex != previousOutput || result != detectedProduct || portsReplaced())
                disconnect();
        }
    }

    searchTimer.startTimer (1000);
}

void MidiController::disconnect()
{
    // The upgrade cannot go on with the device gone: say so while the bootloader is still the one named.
    if (isProgramming())
        finishUpgrade (SYSX_ERR_TIMEOUT);

    awaitingReply = 0;
    stopTimer();

    ++linkCount;
    connectionState = 0;
    notify ([] (Listener& l) { l.informationTextChanged ("Information: No device connected"); });
    detectedProduct = -1;

    closeInput();
    closeOutput();
    resetLink();

    notify ([] (Listener& l) { l.deviceLost(); });
    updateUpgraderButtons();
}

//==============================================================================
void MidiController::startUpgrade()
{
    // One upgrade at a time: a second start would restart the bootloader's sequence under the running one.
    if (isUpgrading())
        return;

    const auto refuse = [this] (const juce::String& reason)
    {
        notify ([&reason] (Listener& l) { l.upgradeRefused (reason); });
    };

    if (productKind == products::noKind)
        return refuse ("Please select a product");

    if (inputDeviceIndex < 0 || inputDeviceIndex >= (int) portScan.inputItems.size())
        return refuse ("Please select MIDI input");

    if (outputDeviceIndex < 0 || outputDeviceIndex >= (int) portScan.outputItems.size())
        return refuse ("Please select MIDI output");

    if (imageLength == 0)
        return refuse ("Please select a firmware");

    if (openInput (inputIdentifier) < 0 || openOutput (outputIdentifier) < 0)
        return;

    if (linkMode != 0)
    {
        postStatus ("Restarting in Bootloader mode...");

        if (buildRequest (SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER, nullptr, 0) != SYSX_OK)
            return;

        beginUpgrade (true);
        forgetApplicationSettings();
        sendRequest (0.0f);

        // The application's ports go with the restart; the bootloader's are opened when the search finds them.
        closeInput();
        closeOutput();

        // Paused meanwhile: the search would take the vanishing ports for an unplug and forget the image.
        searchTimer.stopTimer();
        callAfterAtLeast (1000, [this] { restartDeviceSearch(); });
        return;
    }

    beginUpgrade (false);
    startProgramming();
}

void MidiController::startProgramming()
{
    setPagesEditState (true, true, (int) EditState::Off);
    upgradeState = UpgradeStep::Start;
    upgradeStep();
}

void MidiController::finishUpgrade (int code)
{
    endUpgrade();
    setStatus (upgradeResultText (code));
    notify ([code] (Listener& l) { l.upgradeFinished (code); });
}

juce::String MidiController::upgradeResultText (int code) const
{
    if (code == 0)
        return "FW upgrade finished with SUCCESS, please disconnect the device";

    if (linkMode != 0)
        return juce::String::formatted ("Communication error: errorCode: %Xh, please disconnect the device", code);

    return juce::String::formatted ("FW upgrade finished errorCode: %Xh, please disconnect the device", code);
}

juce::String MidiController::settingsErrorText (int code)
{
    return juce::String::formatted ("Error while reading/writing settings errorCode: %Xh", code);
}

void MidiController::reportSettingsError (int code)
{
    if (code == SYSX_OK || code == SYSX_ERR_NOTHING_PENDING)
        return;

    setStatus (settingsErrorText (code));
}
