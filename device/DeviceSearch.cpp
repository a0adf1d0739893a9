#include "DeviceSearch.h"

#include <algorithm>
#include <utility>
#include "Products.h"
#include "LinkClock.h"

namespace
{
    int positionOf (const juce::Array<MidiPortInfo>& ports, const juce::String& identifier)
    {
        for (int i = 0; i < ports.size(); ++i)
            if (ports.getReference (i).identifier == identifier)
                return i;

        return -1;
    }
}

DeviceSearch::DeviceSearch (Client& c) : client (c)
{
}

DeviceSearch::~DeviceSearch()
{
    stopTimer();
}

void DeviceSearch::restart()
{
    connectionState = 0;
    inputDeviceIndex = 255;
    outputDeviceIndex = 255;
    inputIdentifier = {};
    outputIdentifier = {};
    scan();
    startTimer (linkclock::realMs (1000));
}

const portsearch::Scan& DeviceSearch::scan()
{
    auto& ports = MidiPortSystem::get();
    const auto inputs = ports.getInputs();
    const auto upgradeWaits = client.isAwaitingOwnBootloader();
    const auto awaitingOwnBootloader = slotKept && upgradeWaits;

    // What was passed over and has gone may come back as another interface under the same identifiers.
    for (int i = passedOver.size(); --i >= 0;)
        if (! std::any_of (inputs.begin(), inputs.end(), [&] (const MidiPortInfo& p) { return p.identifier == passedOver[i]; }))
            passedOver.remove (i);

    const auto outputs = ports.getOutputs();
    const auto connected = connectionState != 0 && ! slotChosen && inputIdentifier.isNotEmpty() && outputIdentifier.isNotEmpty();
    const auto followed = connected ? inputIdentifier : std::exchange (chosenInput, juce::String());
    slotChosen = false;

    // Once connected, the choice follows the interface taken by its ports, wherever others coming and going put it in
    // the lists; its position is what it had, and is kept when it goes.
    portScan = portsearch::scan (inputs, outputs, productSlot, ! slotKept || awaitingOwnBootloader,
                                 upgradeWaits ? passedOver : juce::StringArray(), followed);

    // Its own interface may not be listed yet: another interface in its place, or one already passed over, is no
    // bootloader to program.
    if ((awaitingOwnBootloader && portScan.kind != products::bootloaderKind) || (upgradeWaits && passedOver.contains (portScan.inputIdentifier)))
    {
        portScan.kind = 255;
        portScan.slot = -1;
        portScan.inputPosition = portScan.outputPosition = 255;
        portScan.inputIdentifier = portScan.outputIdentifier = {};
    }

    // And while both its ports are listed it stays on them, even when the lists pair inputs and outputs amiss for a
    // moment, as they do while other interfaces' ports come and go (several restarting at once, say).
    if (connected)
    {
        const auto input = positionOf (inputs, inputIdentifier);
        const auto output = positionOf (outputs, outputIdentifier);

        if (input >= 0 && output >= 0)
        {
            portScan.kind = connectionState;
            portScan.inputPosition = input;
            portScan.outputPosition = output;
            portScan.inputIdentifier = inputIdentifier;
            portScan.outputIdentifier = outputIdentifier;
        }
    }

    // The choice stays on the interface taken, as long as the list still shows it.
    productSlot = portScan.slot >= 0 && portScan.slot < (int) portScan.productItems.size() ? portScan.slot : -1;
    inputDeviceIndex = portScan.inputPosition;
    outputDeviceIndex = portScan.outputPosition;
    inputIdentifier = portScan.inputIdentifier;
    outputIdentifier = portScan.outputIdentifier;

    client.portsScanned (portScan);
    return portScan;
}

void DeviceSearch::connectionEnded()
{
    connectionState = 0;
    detectedProduct = -1;
}

void DeviceSearch::tick()
{
    if (! client.isAwaitingReply())
    {
        const auto previousInput = inputIdentifier;
        const auto previousOutput = outputIdentifier;

        // A device pulled out and plugged back in between two looks is listed as before, under new identifiers or,
        // as the ALSA sequencer numbers it, its old ones: then only the ports the link opened know they went.
        const auto portsReplaced = [this] { return ! client.hasPortsOpen (inputIdentifier, outputIdentifier); };

        if (connectionState == 5)
        {
            if (scan().kind != 5 || portsReplaced())
                client.interfaceGone();
        }
        else if (connectionState == 0)
        {
            detectedProduct = scan().kind;

            if (detectedProduct == 255)
            {
                client.nothingFound();
            }
            else if (detectedProduct == 5 || (detectedProduct >= 1 && detectedProduct <= 4))
            {
                connectionState = detectedProduct;
                client.interfaceFound (detectedProduct);
            }
        }
        else if (! client.isTransferring())
        {
            const auto result = scan().kind;

            if (inputIdentifier != previousInput || outputIdentifier != previousOutput || result != detectedProduct || portsReplaced())
                client.interfaceGone();
        }
    }

    // An upgrade waiting for its interface's bootloader looks often: every second would be time lost on the wire.
    startTimer (linkclock::realMs (connectionState == 0 && client.isAwaitingOwnBootloader() ? bootloaderLookMs : 1000));
}
