#pragma once

#include "firmware/FirmwareEntry.h"

#include <juce_gui_basics/juce_gui_basics.h>

class Router;
class Filter;
class Upgrader;
class Settings;
class FileDownloadThread;

/**
    The content of the main window: the four pages, the status line, the device information,
    the version and the logo. It runs the once-a-second device search and receives every report.
*/
class MainComponent : public juce::Component,
                      public juce::Timer,
                      public juce::MessageListener
{
public:
    enum TabIndex
    {
        RoutingTab = 0,
        FilterTab = 1,
        FirmwareTab = 2,
        SettingsTab = 3
    };

    MainComponent();
    ~MainComponent() override;

    int inputDeviceIndex = 255;
    int outputDeviceIndex = 255;
    int detectedProduct = 255;
    int connectionState = 0;

    void setStatusText (const juce::String& text);
    void setInfoText (const juce::String& text);
    void reportSettingsError (int code);
    void reportUpgradeResult (int code);
    void restartDeviceSearch();

    Router* getRouter() const;
    Filter* getFilter() const;
    Upgrader* getUpgrader() const;
    Settings* getSettings() const;

    /** Shows a page without a change notification. */
    void showTab (int tabIndex);

    /** Starts an upgrade of the loaded image, unless one runs already. */
    void startUpgrade();

    /** The bootloader that the running upgrade restarted the device into has answered: programming begins. */
    void continueUpgradeInBootloader();
    void startDownload (int productKind, const juce::String& url, DownloadMode mode);

    /** Called on the download thread with a usable result of the download with that serial; posts it to the message thread. */
    void postDownloadResult (int kind, const juce::String& text, const FirmwareEntry& entry, int serial);

    /** Compares the offered version with the device's and asks whether to upgrade. */
    void offerFirmwareUpdate (const FirmwareEntry& entry);

    /** The current download, or nullptr. */
    FileDownloadThread* getDownloadThread() const   { return downloadThread.get(); }

    juce::String getStatusText() const;

    /** Called with every text the status line is given; lets the demo report what it showed. */
    std::function<void (const juce::String&)> onStatusText;
    juce::String getInfoText() const;
    juce::TabbedComponent& getTabs() const     { return *tabbedComponent; }

    /** "Error while reading/writing settings errorCode: %Xh" */
    static juce::String settingsErrorText (int code);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void handleMessage (const juce::Message& message) override;

private:
    void disconnect();
    void startProgramming();
    void layoutTabButtons();
    bool openDevicePorts();

    std::unique_ptr<FileDownloadThread> downloadThread;
    int downloadSerial = 0;     // the serial of the current download; results of earlier ones are dropped
    int linkSerial = 0;         // changes whenever the link to a device ends or a new one begins
    int catalogueLink = -1;     // the link the current catalogue download asks for
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<juce::Label> usbInfoLabel;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::TabbedComponent> tabbedComponent;
    std::unique_ptr<juce::Drawable> logoDrawable;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
