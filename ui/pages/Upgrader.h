#pragma once

#include "device/MidiController.h"
#include "firmware/HexFileParser.h"
#include "ui/StatusLine.h"
#include "ui/UpgradeProgress.h"

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The Firmware page: with "Manual update" ticked, load an Intel HEX file and start the upgrade.
    Firmware downloaded by the update check arrives through loadDownloadedFirmware and starts at once.
    It says which interface and firmware are connected, which file is loaded, what the catalogue offers,
    how far a running upgrade has come and how the last one ended: it follows the link's news of those itself.
*/
class Upgrader : public juce::Component,
                 public juce::Button::Listener,
                 private MidiController::Listener
{
public:
    Upgrader (MidiController& link, StatusLine& statusLine);
    ~Upgrader() override;

    /** Load firmware follows the tick box; Start upgrade needs the tick and a loaded image. */
    void updateButtons();

    /** Opens the file chooser; its choice goes to loadFirmwareFile. */
    void chooseFirmwareFile();

    /** Parses the file (one trailing line feed is dropped) and reports the result; nothing while an upgrade runs. */
    void loadFirmwareFile (const juce::String& pathText);

    /** Parses downloaded HEX text and, when it loads, starts the upgrade; nothing while an upgrade runs. */
    void loadDownloadedFirmware (const juce::String& hexText);

    /** The interface connected: model, serial number and the firmware it runs. */
    void showDevice();

    /** What the catalogue said when asked from this page. */
    void showUpdateAnswer (const juce::String& text);

    /** Asks the catalogue for a newer release; set by the window. */
    std::function<void()> onCheckForUpdates;

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void buttonClicked (juce::Button* button) override;

    std::unique_ptr<juce::TextButton> loadFirmwareButton;
    std::unique_ptr<juce::TextButton> startUpgradeButton;
    std::unique_ptr<juce::ToggleButton> manualUpdateToggle;
    std::unique_ptr<juce::TextButton> checkUpdatesButton;
    std::unique_ptr<juce::Label> deviceLabel;
    std::unique_ptr<juce::Label> fileLabel;
    std::unique_ptr<juce::Label> updateLabel;
    std::unique_ptr<juce::Label> stageLabel;
    std::unique_ptr<UpgradeProgress> progress;
    std::unique_ptr<juce::Label> resultLabel;

private:
    // What the link reports of the interface and the upgrade.
    void deviceIdentified (const DeviceIdentity& identity) override;
    void deviceLost() override;
    void interfaceBusy (const juce::String& holderText, const DeviceIdentity& identity) override;
    void upgradeStateChanged() override;
    void upgradeStageChanged (UpgradeStage stage) override;
    void upgradeProgress (std::uint32_t bytesDone, std::uint32_t bytesTotal) override;
    void upgradeFinished (int code) override;

    // A running upgrade: its stage, its progress, and how it ended (kept until the next upgrade or file).
    void upgradeBegan();
    void showStage (UpgradeStage stage);
    void showProgress (std::uint32_t bytesDone, std::uint32_t bytesTotal, double nowMs);
    void upgradeEnded (int code, double nowMs);

    /** Gives the parsed image to the link, length 0 for none. */
    void keepImage (std::uint32_t length);

    /** A file for another product: the user decides whether it may be programmed all the same. */
    void askToUpgradeAnyway();

    /** Name, size, product, version and flash range of the file just parsed, or what went wrong. */
    void showFile (const juce::String& name, const hexfile::Result& parsed);

    MidiController& link;
    StatusLine& status;
    bool upgradeShown = false;          // the page shows a running upgrade
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<hexfile::Image> parsedImage;
    double upgradeStartMs = 0.0;
    juce::String upgradeVersion;        // of the image the running upgrade programs    // what a parse writes; the link's image changes only when one is kept

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Upgrader)
};
