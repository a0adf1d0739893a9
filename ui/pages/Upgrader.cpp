/*
 * Loads a firmware image, either from a chosen file or from text downloaded from the catalogue,
 * and starts programming it into the interface through the MidiController link. Each parse fills
 * the one parsedImage, and keepImage hands it to the link with the parsed length. The link's
 * listener callbacks then drive the display: upgradeStateChanged marks the start once, stage and
 * progress callbacks update the stage line and the progress bar, and upgradeFinished writes the
 * outcome with the elapsed seconds. updateButtons gates loading and starting on the manual toggle,
 * on no upgrade running, on a loaded image and on the link's hold not being refused.
 */
#include "Upgrader.h"

#include "device/MidiController.h"
#include "device/SettingsFile.h"
#include "firmware/ImageFacts.h"
#include "ui/QuestionBox.h"
#include "ui/Widgets.h"

namespace
{
    // Built again at each parse from the link's current upgrade state, so a parse follows whatever
    // interface is connected at that moment.
    hexfile::FlashGeometry flashGeometryOf (const MidiController& controller)
    {
        return { controller.upgrade().flashEnd(), controller.upgrade().appSize() };
    }
}

// parsedImage is created once here and reused by every later parse, file or downloaded, so each
// parse overwrites what the last one left.
Upgrader::Upgrader (MidiController& controller, StatusLine& statusLine)
    : link (controller), status (statusLine), parsedImage (std::make_unique<hexfile::Image>())
{
    loadFirmwareButton = std::make_unique<juce::TextButton> ("loadFirmwareButton");
    loadFirmwareButton->setButtonText ("Load firmware");
    addAndMakeVisible (*loadFirmwareButton);
    loadFirmwareButton->addListener (this);
    loadFirmwareButton->setBounds (145, 72, 150, 24);

    startUpgradeButton = std::make_unique<juce::TextButton> ("startUpgradeButton");
    startUpgradeButton->setButtonText ("Start upgrade");
    addAndMakeVisible (*startUpgradeButton);
    startUpgradeButton->addListener (this);
    startUpgradeButton->setBounds (145, 120, 150, 24);

    manualUpdateToggle = std::make_unique<juce::ToggleButton> ("manualUpdate");
    manualUpdateToggle->setClickingTogglesState (true);
    addAndMakeVisible (*manualUpdateToggle);
    manualUpdateToggle->setButtonText ("Manual update");
    manualUpdateToggle->addListener (this);
    manualUpdateToggle->setBounds (145, 32, 150, 24);

    checkUpdatesButton = std::make_unique<juce::TextButton> ("checkUpdatesButton");
    checkUpdatesButton->setButtonText ("Check for updates");
    checkUpdatesButton->setTooltip ("Ask the firmware catalogue whether a newer release exists for the connected interface");
    addAndMakeVisible (*checkUpdatesButton);
    checkUpdatesButton->addListener (this);
    checkUpdatesButton->setBounds (305, 72, 150, 24);

    loadFirmwareButton->setTooltip ("Choose an Intel HEX firmware file to program");
    startUpgradeButton->setTooltip ("Program the loaded firmware into the interface");
    manualUpdateToggle->setTooltip ("Load and program a firmware file of your own");

    // Every information line shares the same font, justification and parent; only its name and
    // bounds differ.
    const auto infoLabel = [this] (const juce::String& name, juce::Rectangle<int> bounds)
    {
        return makeLabel (*this, name, {}, 14.0f, juce::Justification::centredLeft, bounds);
    };

    deviceLabel = infoLabel ("Interface", { 24, 160, 552, 22 });
    fileLabel = infoLabel ("Firmware file", { 24, 184, 552, 22 });
    updateLabel = infoLabel ("Catalogue", { 24, 208, 552, 22 });
    stageLabel = infoLabel ("Upgrade stage", { 24, 248, 552, 22 });

    progress = std::make_unique<UpgradeProgress>();
    progress->setBounds (24, 274, 552, 44);
    addChildComponent (*progress);

    resultLabel = infoLabel ("Upgrade result", { 24, 322, 552, 44 });
    resultLabel->setJustificationType (juce::Justification::topLeft);

    // Labels are filled and buttons gated before the page listens to the link, so every callback
    // finds each label already made.
    showDevice();
    fileLabel->setText ("Firmware file: none loaded", juce::dontSendNotification);
    updateButtons();
    setSize (600, 400);
    link.addListener (this);
}

Upgrader::~Upgrader()
{
    // Without this the link would keep calling a destroyed page.
    link.removeListener (this);
}

void Upgrader::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

// The toggle only re-gates the buttons; the catalogue check does nothing unless a handler was set.
void Upgrader::buttonClicked (juce::Button* button)
{
    if (button == loadFirmwareButton.get())
        chooseFirmwareFile();
    else if (button == startUpgradeButton.get())
        link.startUpgrade();
    else if (button == manualUpdateToggle.get())
        updateButtons();
    else if (button == checkUpdatesButton.get() && onCheckForUpdates != nullptr)
        onCheckForUpdates();
}

void Upgrader::updateButtons()
{
    // Nothing replaces the image or starts again while an upgrade runs.
    const auto usable = manualUpdateToggle->getToggleState() && ! link.isUpgrading();

    loadFirmwareButton->setEnabled (usable);
    // Start also needs an image in the link and a hold that was not refused; with the toggle on,
    // no upgrade running and an image length of 0, Load is enabled but Start is not.
    startUpgradeButton->setEnabled (usable && link.imageLength() != 0 && ! link.hold().isRefused());
    // Checking the catalogue does not depend on the manual toggle, only on no upgrade running.
    checkUpdatesButton->setEnabled (! link.isUpgrading());
}

//==============================================================================
void Upgrader::chooseFirmwareFile()
{
    // Both callbacks below run later, by which time the page may be deleted, so they test this
    // pointer before touching it.
    juce::Component::SafePointer<Upgrader> page (this);

    // Granted at once on desktop systems; where it is refused, files may still be readable.
    juce::RuntimePermissions::request (juce::RuntimePermissions::readExternalStorage, [page] (bool granted)
    {
        // The warning is shown even if the page is gone, and the chooser still opens when
        // permission is refused.
        if (! granted)
            juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                              .withIconType (juce::MessageBoxIconType::WarningIcon)
                                              .withTitle ("Permissions warning")
                                              .withMessage ("External storage access permission not granted, some files may be inaccessible.")
                                              .withButton ("OK"),
                                          nullptr);

        if (page == nullptr)
            return;

        // Kept in the page so the chooser outlives this callback while it is open asynchronously.
        page->fileChooser = std::make_unique<juce::FileChooser> ("Choose a firmware file...",
                                                                 juce::File::getCurrentWorkingDirectory(),
                                                                 "*.hex", true);

        page->fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                        [page] (const juce::FileChooser& chooser)
                                        {
                                            // Each chosen result adds one line; a cancelled choice
                                            // leaves the text empty, which loadFirmwareFile
                                            // ignores.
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

    // The parse writes into parsedImage and checks the image against the connected product's code
    // and flash layout.
    const auto parsed = hexfile::parseFile (pathText, flashGeometryOf (link), link.productCode(), *parsedImage);
    // Only the first line of the text names the file on the label.
    showFile (juce::File (pathText.upToFirstOccurrenceOf ("\n", false, false)).getFileName(), parsed);

    // A file that is not there leaves the image loaded before; one for another product stays loaded while the user decides.
    if (! parsed.isFileNotFound())
        keepImage (parsed.length);

    // A clean parse enables Start directly and reports success on the status line.
    if (parsed.isLoaded())
    {
        status.postStatus ("Firmware file successfully loaded");
        startUpgradeButton->setEnabled (true);
        return;
    }

    // Start stays disabled until the user answers the mismatch question, or for good after a parse
    // error.
    startUpgradeButton->setEnabled (false);

    if (parsed.isForAnotherProduct())
        return askToUpgradeAnyway();

    // The same error text goes both to the status line and to the link's info output.
    const auto text = "Error while parsing firmware file : " + parsed.error;
    status.postStatus (text);
    link.postInfo (text);
}

// Unlike a file load, a downloaded image that parses cleanly starts the upgrade at once, whatever
// the manual toggle says.
void Upgrader::loadDownloadedFirmware (const juce::String& hexText)
{
    if (link.isUpgrading())
        return;

    const auto parsed = hexfile::parseText (hexText, flashGeometryOf (link), link.productCode(), *parsedImage);
    showFile ("downloaded from the catalogue", parsed);
    // A failed parse hands the link a length of 0 rather than a partly parsed image.
    keepImage (parsed.isLoaded() ? parsed.length : 0);

    // Start is disabled in both branches: either the upgrade is about to begin or there is nothing
    // valid to program.
    startUpgradeButton->setEnabled (false);

    if (! parsed.isLoaded())
    {
        status.postStatus ("Error while parsing firmware file : " + parsed.error);
        return;
    }

    status.postStatus ("Firmware file successfully loaded");
    link.startUpgrade();
}

// The link receives the whole image buffer together with the number of bytes the parse reported.
void Upgrader::keepImage (std::uint32_t length)
{
    link.loadImage (*parsedImage, length);
}

void Upgrader::askToUpgradeAnyway()
{
    juce::Component::SafePointer<Upgrader> page (this);

    // The final true is passed to QuestionBox::ask with the icon, title, question and the two
    // button labels.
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
                              page->status.postStatus ("Firmware file loaded with warning");
                              // If an upgrade began while the question was open, Start stays
                              // disabled.
                              page->startUpgradeButton->setEnabled (! c.isUpgrading());
                          }
                          else
                          {
                              // A refusal removes the mismatched image that loadFirmwareFile had
                              // already handed to the link.
                              c.unloadImage();
                          }
                      });
}

//==============================================================================
void Upgrader::deviceIdentified (const DeviceIdentity&)
{
    showDevice();
}

void Upgrader::deviceLost()
{
    showDevice();
}

void Upgrader::interfaceBusy (const juce::String&, const DeviceIdentity&)
{
    showDevice();
    updateButtons();
}

void Upgrader::upgradeStateChanged()
{
    updateButtons();

    // State changes can repeat during one upgrade; upgradeShown lets upgradeBegan run only once,
    // until upgradeFinished clears it.
    if (link.isUpgrading() && ! upgradeShown)
    {
        upgradeShown = true;
        upgradeBegan();
    }
}

void Upgrader::upgradeStageChanged (UpgradeStage stage)
{
    showStage (stage);
}

void Upgrader::upgradeProgress (std::uint32_t bytesDone, std::uint32_t bytesTotal)
{
    showProgress (bytesDone, bytesTotal, juce::Time::getMillisecondCounterHiRes());
}

void Upgrader::upgradeFinished (int code)
{
    upgradeShown = false;
    upgradeEnded (code, juce::Time::getMillisecondCounterHiRes());
}

//==============================================================================
void Upgrader::showDevice()
{
    juce::String text ("Interface: ");

    // The order matters: a refused hold is reported before anything else, then an absent link or
    // an unrecognised kind, and only then the product details.
    if (link.hold().isRefused())
    {
        text << "in use by another program (" << link.hold().refusal().text() << ")";
    }
    else if (link.mode() == LinkMode::none || ! (products::isProduct (link.productKind()) || link.productKind() == products::bootloaderKind))
    {
        text << "none connected";
    }
    else
    {
        // In bootloader mode no product name or firmware version is shown; otherwise a version of
        // 1.2 prints as "V1.2".
        text << (link.mode() == LinkMode::bootloader ? juce::String ("in its bootloader") : hexfile::productNameOf (link.productCode()))
             << ", serial " << settingsfile::serialText (link.serialNumber())
             << (link.mode() == LinkMode::bootloader ? juce::String() : ", running firmware " + juce::String::formatted ("V%1.1f", (double) link.firmwareVersion()));
    }

    deviceLabel->setText (text, juce::dontSendNotification);
}

void Upgrader::showUpdateAnswer (const juce::String& text)
{
    updateLabel->setText (text, juce::dontSendNotification);
}

void Upgrader::showFile (const juce::String& name, const hexfile::Result& parsed)
{
    // A missing file leaves both labels as they were, matching the image that stays loaded.
    if (parsed.isFileNotFound())
        return;

    resultLabel->setText ({}, juce::dontSendNotification);

    // A length of 0 means nothing usable was parsed, so the label shows the parse error instead of
    // the facts.
    if (parsed.length == 0)
    {
        fileLabel->setText ("Firmware file: " + name + " not loaded (" + parsed.error + ")", juce::dontSendNotification);
        return;
    }

    const auto facts = hexfile::factsOf (*parsedImage, parsed.length);
    // For example, a parse of 2048 bytes shows "2.0 KB" and a range from applicationStart to
    // applicationStart + 2047, each in uppercase hex followed by "h".
    const auto end = products::applicationStart + parsed.length;

    fileLabel->setText ("Firmware file: " + name + ", " + juce::String ((double) parsed.length / 1024.0, 1) + " KB for "
                            + hexfile::productNameOf (facts.productCode)
                            + (facts.hasVersion() ? " " + facts.versionText() : juce::String())
                            + ", flash " + juce::String::toHexString ((int) products::applicationStart).toUpperCase()
                            + "h to " + juce::String::toHexString ((int) end - 1).toUpperCase() + "h",
                        juce::dontSendNotification);
}

void Upgrader::upgradeBegan()
{
    // The start time and target version are captured here so upgradeEnded can report them after
    // the link's image may have changed.
    upgradeStartMs = juce::Time::getMillisecondCounterHiRes();
    // The version is read from the image the link now holds, which is not necessarily parsedImage.
    upgradeVersion = hexfile::factsOf (link.firmwareImage(), link.imageLength()).versionText();
    resultLabel->setText ({}, juce::dontSendNotification);
    progress->begin();
    progress->setVisible (true);
}

void Upgrader::showStage (UpgradeStage stage)
{
    const char* const words[] = {
        "Restarting the interface into its bootloader...",
        "Waiting for the bootloader to appear...",
        "Starting the upgrade...",
        "Confirming the upgrade...",
        "Writing the firmware...",
        "Finishing the upgrade..."
    };

    // The text is looked up by the stage's numeric value, so the six entries must follow the order
    // of UpgradeStage's values from zero.
    stageLabel->setText (words[(int) stage], juce::dontSendNotification);
}

void Upgrader::showProgress (std::uint32_t bytesDone, std::uint32_t bytesTotal, double nowMs)
{
    // Made visible here too, in case progress arrives before upgradeBegan has shown the bar.
    progress->setVisible (true);
    progress->update (bytesDone, bytesTotal, nowMs);
}

void Upgrader::upgradeEnded (int code, double nowMs)
{
    stageLabel->setText ({}, juce::dontSendNotification);
    // Elapsed time has one decimal: a run of 12345 ms reads "12.3".
    const auto seconds = juce::String ((nowMs - upgradeStartMs) / 1000.0, 1);

    // Success and an unconfirmed finish name the target version when one was known, a missing
    // bootloader takes the link's own text, and a cancelled or failed upgrade adds the link's
    // advice on an unfinished upgrade.
    if (code == SYSX_OK)
        resultLabel->setText ("Upgrade" + (upgradeVersion.isNotEmpty() ? " to " + upgradeVersion : juce::String())
                                  + " finished in " + seconds + " s.",
                              juce::dontSendNotification);
    else if (code == MidiController::finishUnconfirmed)
        resultLabel->setText ("Upgrade" + (upgradeVersion.isNotEmpty() ? " to " + upgradeVersion : juce::String()) + " written in "
                                  + seconds + " s; the interface restarted before it confirmed the end, and is checked once it answers.",
                              juce::dontSendNotification);
    else if (code == MidiController::bootloaderNotFound)
        resultLabel->setText (link.upgradeResultText (code), juce::dontSendNotification);
    else if (code == MidiController::upgradeCancelled)
        resultLabel->setText ("Upgrade stopped after " + seconds + " s. " + MidiController::unfinishedUpgradeAdvice,
                              juce::dontSendNotification);
    else
        resultLabel->setText ("Upgrade failed (errorCode: " + juce::String::toHexString (code).toUpperCase() + "h) after "
                                  + seconds + " s. " + MidiController::unfinishedUpgradeAdvice,
                              juce::dontSendNotification);
}
