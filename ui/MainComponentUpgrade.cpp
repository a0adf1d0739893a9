// The main component's start of a firmware upgrade.
#include "MainComponent.h"

#include "device/MidiController.h"
#include "pages/Filter.h"
#include "pages/Router.h"
#include "pages/Settings.h"

namespace
{
    /** The port list names something at that position. */
    bool hasPortAt (const juce::ComboBox* box, int index)
    {
        return box != nullptr && index >= 0 && index < box->getNumItems() && box->getItemText (index).isNotEmpty();
    }
}

void MainComponent::startUpgrade()
{
    auto* controller = MidiController::getInstance();
    auto* settings = getSettings();

    // One upgrade at a time: a second start would restart the bootloader's sequence under the running one.
    if (controller->isUpgrading())
        return;

    const auto refuse = [this] (const juce::String& reason)
    {
        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::WarningIcon)
                                          .withTitle ("Error")
                                          .withMessage (reason)
                                          .withButton ("OK"),
                                      nullptr);
        setStatusText ("Error: " + reason);
    };

    if (controller->productKind == products::noKind)
        return refuse ("Please select a product");

    if (! hasPortAt (settings != nullptr ? settings->inputBox.get() : nullptr, inputDeviceIndex))
        return refuse ("Please select MIDI input");

    if (! hasPortAt (settings != nullptr ? settings->outputBox.get() : nullptr, outputDeviceIndex))
        return refuse ("Please select MIDI output");

    if (controller->imageLength == 0)
        return refuse ("Please select a firmware");

    if (controller->openInput (controller->inputIdentifier) < 0 || controller->openOutput (controller->outputIdentifier) < 0)
        return;

    if (controller->linkMode != 0)
    {
        controller->postStatus ("Restarting in Bootloader mode...");

        if (controller->buildRequest (SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER, nullptr, 0) != SYSX_OK)
            return;

        controller->beginUpgrade (true);
        controller->forgetApplicationSettings();
        controller->sendRequest (0.0f);

        // The application's ports go with the restart; the bootloader's are opened when the search finds them.
        controller->closeInput();
        controller->closeOutput();

        // Paused meanwhile: the search would take the vanishing ports for an unplug and forget the image.
        stopTimer();

        controller->callAfterAtLeast (1000, [safe = juce::Component::SafePointer<MainComponent> (this)]
        {
            if (safe != nullptr)
                safe->restartDeviceSearch();
        });

        return;
    }

    controller->beginUpgrade (false);
    startProgramming();
}

void MainComponent::continueUpgradeInBootloader()
{
    auto* controller = MidiController::getInstance();

    if (! controller->isAwaitingBootloader())
        return;

    controller->bootloaderReached();
    startProgramming();
}

void MainComponent::startProgramming()
{
    if (auto* filter = getFilter())
        filter->setEditState (EditState::Off);

    if (auto* router = getRouter())
        router->setEditState (EditState::Off);

    auto* controller = MidiController::getInstance();
    controller->upgradeState = UpgradeStep::Start;
    controller->upgradeStep();
}
