#pragma once

#include "device/MidiController.h"
#include "device/PortSearch.h"
#include "device/SettingsFile.h"
#include "ui/StatusLine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

/**
    The Settings page: the system's MIDI ports, the recognised interfaces and the choice of one; the interface's
    settings saved to a file and loaded from one; and, after an upgrade, the offer of the settings held before it.
*/
class Settings : public juce::Component,
                 public juce::ComboBox::Listener,
                 public juce::Button::Listener,
                 private MidiController::Listener
{
public:
    Settings (MidiController& link, StatusLine& statusLine);
    ~Settings() override;

    /** Has the link look at the ports now, with the product chosen in the list; returns the kind it chose (1..4, 5, or 255 for none). */
    int detectProduct();

    void paint (juce::Graphics& g) override;
    void resized() override {}
    void comboBoxChanged (juce::ComboBox* box) override;
    void buttonClicked (juce::Button* button) override;

    /** Writes the connected interface's settings to that file, if every one of them has been read. */
    void saveSettingsTo (const juce::File& file);

    /**
        Reads the settings of that file and, if they fit the connected interface and differ from what it holds,
        asks whether to write the difference; a refused file is said on the status line and in a box.
    */
    void loadSettingsFrom (const juce::File& file);

    /** The user chose the interface of that slot in the product list; without it, the next look at the ports takes it. */
    std::function<void (int slot)> onInterfaceChosen;

    std::unique_ptr<juce::Label> productLabel;
    std::unique_ptr<juce::ComboBox> productBox;
    std::unique_ptr<juce::Label> inputLabel;
    std::unique_ptr<juce::ComboBox> inputBox;
    std::unique_ptr<juce::TextButton> rescanButton;
    std::unique_ptr<juce::Label> outputLabel;
    std::unique_ptr<juce::ComboBox> outputBox;
    std::unique_ptr<juce::TextButton> saveButton;
    std::unique_ptr<juce::TextButton> loadButton;

private:
    /** Shows what a look at the ports found. */
    void portsScanned (const portsearch::Scan& scan) override;
    void deviceIdentified (const DeviceIdentity& identity) override;
    void transferEnded (const TransferEnd& end) override;
    void deviceLost() override;
    void settingsFailed (int code) override;
    void upgradeStateChanged() override;
    void upgradeFinished (int code) override;

    /** Asks whether to write what differs, unless a question is open already; `acting` and `keeping` name the answers. */
    void askToWrite (const settingsfile::Settings& wanted, const juce::String& title, const juce::String& question,
                     const juce::String& acting, const juce::String& keeping, const juce::String& keptStatus,
                     std::function<void()> kept = {});

    /** Edits and writes what differs; false (said on the status line) when the link refused. */
    bool writeDifferences (const settingsfile::Settings& wanted);

    /** After a transfer ended with all done: reports the write that finished, or offers the settings held before an upgrade. */
    void transferDone();
    void offerSettingsBeforeUpgrade();
    void refuseFile (const juce::File& file, const juce::String& why);

    MidiController& link;
    StatusLine& status;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::Component::SafePointer<juce::AlertWindow> question;

    std::vector<std::pair<int, int>> writesAwaited;     // (block, input) written on the user's word, not yet acknowledged
    bool writing = false;

    enum class AfterUpgrade { nothing, awaitingApplication, awaitingRead };
    bool upgradeSeen = false;
    AfterUpgrade afterUpgrade = AfterUpgrade::nothing;
    std::optional<settingsfile::Settings> beforeUpgrade;   // what the interface held when the upgrade began
    juce::String owedBy;            // the serial number whose saved settings on disk go once they are written back or declined

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Settings)
};
