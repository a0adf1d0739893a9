#include "Upgrader.h"

#include "device/MidiController.h"
#include "ui/QuestionBox.h"

namespace
{
    hexfile::FlashGeometry flashGeometryOf (const MidiController& controller)
    {
        return { controller.flashEnd, controller.appSize };
    }
}

Upgrader::Upgrader (MidiController& controller) : link (controller), parsedImage (std::make_unique<hexfile::Image>())
{
    loadFirmwareButton = std::make_unique<juce::TextButton> ("loadFirmwareButton");
    loadFirmwareButton->setButtonText ("Load firmware");
    addAndMakeVisible (*loadFirmwareButton);
    loadFirmwareButton->addListener (this);
    loadFirmwareButton->setBounds (232, 72, 150, 24);

    startUpgradeButton = std::make_unique<juce::TextButton> ("startUpgradeButton");
    startUpgradeButton->setButtonText ("Start upgrade");
    addAndMakeVisible (*startUpgradeButton);
    startUpgradeButton->addListener (this);
    startUpgradeButton->setBounds (232, 120, 150, 24);

    manualUpdateToggle = std::make_unique<juce::ToggleButton> ("manualUpdate");
    manualUpdateToggle->setClickingTogglesState (true);
    addAndMakeVisible (*manualUpdateToggle);
    manualUpdateToggle->setButtonText ("Manual update");
    manualUpdateToggle->addListener (this);
    manualUpdateToggle->setBounds (232, 32, 150, 24);

    updateButtons();
    setSize (600, 400);
}

Upgrader::~Upgrader() = default;

void Upgrader::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

void Upgrader::buttonClicked (juce::Button* button)
{
    if (button == loadFirmwareButton.get())
        chooseFirmwareFile();
    else if (button == startUpgradeButton.get())
        link.startUpgrade();
    else if (button == manualUpdateToggle.get())
        updateButtons();
}

void Upgrader::updateButtons()
{
    // Nothing replaces the image or starts again while an upgrade runs.
    const auto usable = manualUpdateToggle->getToggleState() && ! link.isUpgrading();

    loadFirmwareButton->setEnabled (usable);
    startUpgradeButton->setEnabled (usable && link.imageLength != 0);
}

//==============================================================================
void Upgrader::chooseFirmwareFile()
{
    juce::Component::SafePointer<Upgrader> page (this);

    // Granted at once on desktop systems; where it is refused, files may still be readable.
    juce::RuntimePermissions::request (juce::RuntimePermissions::readExternalStorage, [page] (bool granted)
    {
        if (! granted)
            juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                              .withIconType (juce::MessageBoxIconType::WarningIcon)
                                              .withTitle ("Permissions warning")
                                              .withMessage ("External storage access permission not granted, some files may be inaccessible.")
                                              .withButton ("OK"),
                                          nullptr);

        if (page == nullptr)
            return;

        page->fileChooser = std::make_unique<juce::FileChooser> ("Choose a firmware file...",
                                                                 juce::File::getCurrentWorkingDirectory(),
                                                                 "*.hex", true);

        page->fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                        [page] (const juce::FileChooser& chooser)
                                        {
                                            juce::String paths;

                                            for (auto& result : chooser.getURLResults())
                                                paths << (result.isLocalFile() ? result.getLocalFile().getFullPathName()
                                                                               : result.toString (false)) << "\n";

                                            if (page != nullptr)
                                                page->loadFirmwareFile (paths);
                                        });
    });
}

void Upgrader::loadFirmwareFile (const juce::String& pathText)
{
    // A choice made before the upgrade began must not replace its image.
    if (pathText.isEmpty() || link.isUpgrading())
        return;

    const auto parsed = hexfile::parseFile (pathText, flashGeometryOf (link), link.productCode(), *parsedImage);

    // A file that is not there leaves the image loaded before; one for another product stays loaded while the user decides.
    if (! parsed.isFileNotFound())
        keepImage (parsed.length);

    if (parsed.isLoaded())
    {
        link.postStatus ("Firmware file successfully loaded");
        startUpgradeButton->setEnabled (true);
        return;
    }

    startUpgradeButton->setEnabled (false);

    if (parsed.isForAnotherProduct())
        return askToUpgradeAnyway();

    const auto text = "Error while parsing firmware file : " + parsed.error;
    link.postStatus (text);
    link.postInfo (text);
}

void Upgrader::loadDownloadedFirmware (const juce::String& hexText)
{
    if (link.isUpgrading())
        return;

    const auto parsed = hexfile::parseText (hexText, flashGeometryOf (link), link.productCode(), *parsedImage);
    keepImage (parsed.isLoaded() ? parsed.length : 0);

    startUpgradeButton->setEnabled (false);

    if (! parsed.isLoaded())
    {
        link.postStatus ("Error while parsing firmware file : " + parsed.error);
        return;
    }

    link.postStatus ("Firmware file successfully loaded");
    link.startUpgrade();
}

void Upgrader::keepImage (std::uint32_t length)
{
    link.loadImage (*parsedImage, length);
}

void Upgrader::askToUpgradeAnyway()
{
    juce::Component::SafePointer<Upgrader> page (this);

    QuestionBox::ask ({ juce::MessageBoxIconType::WarningIcon, "Warning",
                        "Product ID in firmware does not match connected product ID, upgrading may result in a bricked product, would you like to upgrade anyway?",
                        "Yes: Upgrade anyway", "Cancel", true },
                      [page] (bool upgradeAnyway)
                      {
                          // With the page gone its link is gone too.
                          if (page == nullptr)
                              return;

                          auto& c = page->link;

                          if (upgradeAnyway)
                          {
                              c.postStatus ("Firmware file loaded with warning");
                              page->startUpgradeButton->setEnabled (! c.isUpgrading());
                          }
                          else
                          {
                              c.unloadImage();
                          }
                      });
}
