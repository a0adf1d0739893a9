#pragma once

#include "firmware/HexFileParser.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MidiController;

/**
    The Firmware page: with "Manual update" ticked, load an Intel HEX file and start the upgrade.
    Firmware downloaded by the update check arrives through loadDownloadedFirmware and starts at once.
*/
class Upgrader : public juce::Component,
                 public juce::Button::Listener
{
public:
    explicit Upgrader (MidiController& link);
    ~Upgrader() override;

    /** Load firmware follows the tick box; Start upgrade needs the tick and a loaded image. */
    void updateButtons();

    /** Opens the file chooser; its choice goes to loadFirmwareFile. */
    void chooseFirmwareFile();

    /** Parses the file (one trailing line feed is dropped) and reports the result; nothing while an upgrade runs. */
    void loadFirmwareFile (const juce::String& pathText);

    /** Parses downloaded HEX text and, when it loads, starts the upgrade; nothing while an upgrade runs. */
    void loadDownloadedFirmware (const juce::String& hexText);

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void buttonClicked (juce::Button* button) override;

    std::unique_ptr<juce::TextButton> loadFirmwareButton;
    std::unique_ptr<juce::TextButton> startUpgradeButton;
    std::unique_ptr<juce::ToggleButton> manualUpdateToggle;

private:
    /** Gives the parsed image to the link, length 0 for none. */
    void keepImage (std::uint32_t length);

    /** A file for another product: the user decides whether it may be programmed all the same. */
    void askToUpgradeAnyway();

    MidiController& link;
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<hexfile::Image> parsedImage;    // what a parse writes; the link's image changes only when one is kept

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Upgrader)
};
