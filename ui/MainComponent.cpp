#include "MainComponent.h"

#include "BinaryData.h"
#include "Widgets.h"
#include "app/AppInfo.h"
#include "device/MidiController.h"
#include "firmware/FileDownloadThread.h"
#include "pages/Filter.h"
#include "pages/Router.h"
#include "pages/Settings.h"
#include "pages/Upgrader.h"

namespace
{
    const juce::Colour background (0xff323e44);
    const juce::Colour tabColour (0xffd3d3d3);
}

MainComponent::MainComponent()
{
    statusLabel = makeLabel (*this, "status", "-\n", 15.0f, juce::Justification::centred);
    statusLabel->setBounds (16, 536, 568, 24);

    usbInfoLabel = makeLabel (*this, "usbInfoLabel", "Information: -\n", 15.0f, juce::Justification::topLeft);
    usbInfoLabel->setFont (usbInfoLabel->getFont().withExtraKerningFactor (-0.023f));
    usbInfoLabel->setBounds (32, 440, 336, 80);

    versionLabel = makeLabel (*this, "new label", "Version", 13.0f, juce::Justification::centredRight);

    tabbedComponent = std::make_unique<juce::TabbedComponent> (juce::TabbedButtonBar::TabsAtTop);
    addAndMakeVisible (*tabbedComponent);
    tabbedComponent->setTabBarDepth (30);
    tabbedComponent->addTab ("MIDI Routing", tabColour, new Router (this), true);
    tabbedComponent->addTab ("MIDI Filter", tabColour, new Filter (this), true);
    tabbedComponent->addTab ("Firmware", tabColour, new Upgrader (this), true);
    tabbedComponent->addTab ("Settings", tabColour, new Settings (this), true);
    tabbedComponent->setCurrentTabIndex (RoutingTab);
    tabbedComponent->setBounds (0, 0, 600, 424);

    logoDrawable = juce::Drawable::createFromImageData (BinaryData::vexloLogo_png, BinaryData::vexloLogo_pngSize);

    setSize (600, 600);

    auto* controller = MidiController::getInstance();
    controller->mainComponent = this;
    controller->upgradeState = 0;

    // Tests run without an application object; the version is the same either way.
    auto* app = juce::JUCEApplicationBase::getInstance();
    versionLabel->setText (juce::String ("Version") + " " + (app != nullptr ? app->getApplicationVersion() : juce::String (appinfo::version)),
                           juce::dontSendNotification);

    restartDeviceSearch();
}

MainComponent::~MainComponent()
{
    stopTimer();
    downloadThread.reset();
    statusLabel.reset();
    usbInfoLabel.reset();
    versionLabel.reset();
    tabbedComponent.reset();
    logoDrawable.reset();
    MidiController::deleteInstance();
}

//==============================================================================
void MainComponent::setStatusText (const juce::String& text)
{
    statusLabel->setText (text, juce::dontSendNotification);

    if (onStatusText != nullptr)
        onStatusText (text);
}

void MainComponent::setInfoText (const juce::String& text)
{
    usbInfoLabel->setText (text, juce::dontSendNotification);
}

juce::String MainComponent::getStatusText() const   { return statusLabel->getText(); }
juce::String MainComponent::getInfoText() const     { return usbInfoLabel->getText(); }

juce::String MainComponent::settingsErrorText (int code)
{
    return juce::String::formatted ("Error while reading/writing settings errorCode: %Xh", code);
}

void MainComponent::reportSettingsError (int code)
{
    if (code == 0 || code == 115)
        return;

    setStatusText (settingsErrorText (code));
}

void MainComponent::reportUpgradeResult (int code)
{
    auto* controller = MidiController::getInstance();
    controller->endUpgrade();

    if (code == 0)
        setStatusText ("FW upgrade finished with SUCCESS, please disconnect the device");
    else if (controller->linkMode != 0)
        setStatusText (juce::String::formatted ("Communication error: errorCode: %Xh, please disconnect the device", code));
    else
        setStatusText (juce::String::formatted ("FW upgrade finished errorCode: %Xh, please disconnect the device", code));
}

//==============================================================================
Router* MainComponent::getRouter() const     { return dynamic_cast<Router*> (tabbedComponent->getTabContentComponent (RoutingTab)); }
Filter* MainComponent::getFilter() const     { return dynamic_cast<Filter*> (tabbedComponent->getTabContentComponent (FilterTab)); }
Upgrader* MainComponent::getUpgrader() const { return dynamic_cast<Upgrader*> (tabbedComponent->getTabContentComponent (FirmwareTab)); }
Settings* MainComponent::getSettings() const { return dynamic_cast<Settings*> (tabbedComponent->getTabContentComponent (SettingsTab)); }

void MainComponent::showTab (int tabIndex)
{
    tabbedComponent->setCurrentTabIndex (tabIndex, false);
}

//==============================================================================
void MainComponent::restartDeviceSearch()
{
    ++linkSerial;
    connectionState = 0;
    inputDeviceIndex = 255;
    outputDeviceIndex = 255;

    auto* controller = MidiController::getInstance();
    controller->inputIdentifier = {};
    controller->outputIdentifier = {};

    if (auto* settings = getSettings())
        settings->detectProduct();

    startTimer (1000);
}

bool MainComponent::openDevicePorts()
{
    auto* controller = MidiController::getInstance();

    if (controller->openInput (controller->inputIdentifier) >= 0
         && controller->openOutput (controller->outputIdentifier) >= 0)
        return true;

    // Another program may hold the ports: say so and try again at the next tick.
    controller->closeInput();
    controller->closeOutput();
    connectionState = 0;
    setStatusText ("Cannot open the MIDI ports of the connected device");
    return false;
}

void MainComponent::timerCallback()
{
    auto* controller = MidiController::getInstance();
    auto* settings = getSettings();

    if (controller->awaitingReply == 0 && settings != nullptr)
    {
        const auto previousInput = inputDeviceIndex;
        const auto previousOutput = outputDeviceIndex;

        // A device pulled out and plugged back in between two looks is listed as before, but under new identifiers.
        const auto portsReplaced = [controller]
        {
            return controller->midiInput == nullptr || controller->midiOutput == nullptr
                || controller->midiInput->getIdentifier() != controller->inputIdentifier
                || controller->midiOutput->getIdentifier() != controller->outputIdentifier;
        };

        if (connectionState == 5)
        {
            if (settings->detectProduct() != 5 || portsReplaced())
                disconnect();
        }
        else if (connectionState == 0)
        {
            detectedProduct = settings->detectProduct();

            if (detectedProduct == 255)
            {
                setStatusText ("Searching connected device...");
            }
            else if (detectedProduct == 5 || (detectedProduct >= 1 && detectedProduct <= 4))
            {
                ++linkSerial;
                connectionState = detectedProduct;

                if (detectedProduct == 5)
                    setStatusText ("Vexlo QxPORT Bootloader found");
                else
                    controller->setProduct (detectedProduct);

                if (openDevicePorts())
                    controller->requestDeviceInfo();
            }
        }
        else if (controller->firstPendingBlock() == 255)
        {
            const auto result = settings->detectProduct();

            if (inputDeviceIndex != previousInput || outputDeviceIndex != previousOutput || result != detectedProduct || portsReplaced())
                disconnect();
        }
    }

    startTimer (1000);
}

void MainComponent::disconnect()
{
    auto* controller = MidiController::getInstance();

    // The upgrade cannot go on with the device gone: say so while the bootloader is still the one named.
    if (controller->isProgramming())
        reportUpgradeResult (SYSX_ERR_TIMEOUT);

    controller->awaitingReply = 0;
    controller->stopTimer();

    ++linkSerial;
    connectionState = 0;
    usbInfoLabel->setText ("Information: No device connected", juce::dontSendNotification);
    detectedProduct = -1;

    controller->closeInput();
    controller->closeOutput();
    controller->resetLink();

    if (auto* filter = getFilter())
    {
        filter->clearMessageToggles();
        filter->clearChannelButtons();
        filter->setEditState (EditState::Off);
    }

    if (auto* router = getRouter())
        router->setEditState (EditState::Off);

    if (auto* upgrader = getUpgrader())
    {
        upgrader->loadFirmwareButton->setEnabled (false);
        upgrader->updateButtons();
    }
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (background);

    if (logoDrawable != nullptr)
        logoDrawable->drawWithin (g, { 417.0f, 442.0f, 155.0f, 74.0f }, juce::RectanglePlacement::centred, 1.0f);

    layoutTabButtons();
}

void MainComponent::resized()
{
    if (versionLabel != nullptr)
        versionLabel->setBounds (getWidth() / 2 - 292, 576, 584, 24);

    layoutTabButtons();
}

void MainComponent::layoutTabButtons()
{
    if (tabbedComponent == nullptr)
        return;

    auto& bar = tabbedComponent->getTabbedButtonBar();
    const auto width = tabbedComponent->getWidth() / 4;

    for (int i = 0; i < bar.getNumTabs(); ++i)
        if (auto* button = bar.getTabButton (i))
            button->setBounds (i * width, button->getY(), width, button->getHeight());
}
