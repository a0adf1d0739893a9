#pragma once

#include "device/MidiController.h"
#include "firmware/FileDownloadThread.h"
#include "firmware/FirmwareEntry.h"
#include "ui/StatusLine.h"

#include <juce_gui_basics/juce_gui_basics.h>

class InterfaceChooser;
class Router;
class UpgradeProgress;
class Filter;
class Upgrader;
class Settings;

/**
    The content of the main window: the four pages, the status line, the device information,
    the version and the logo. It owns the link to the interface, shows the link's status and information
    texts and notices, asks the user the questions and checks for firmware updates. Each page listens to
    the link for what it shows, and reports to the status line through this.
*/
class MainComponent : public juce::Component,
                      public juce::MessageListener,
                      private MidiController::Listener,
                      private StatusLine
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

    /** The link to the interface the window shows. */
    MidiController& getLink()                   { return link; }

    /** The list of every interface plugged in, where the user chooses the one the pages show. */
    InterfaceChooser& getInterfaceChooser() const   { return *interfaceChooser; }

    /** Where the firmware catalogue is fetched from; the build sets it, tests and the demo use a local mirror. */
    juce::String catalogueUrl { QX_CATALOGUE_URL };

    void setStatusText (const juce::String& text);
    void setInfoText (const juce::String& text);

    Router* getRouter() const;
    Filter* getFilter() const;
    Upgrader* getUpgrader() const;
    Settings* getSettings() const;

    /** Shows a page without a change notification. */
    void showTab (int tabIndex);

    void startDownload (int productKind, const juce::String& url, DownloadMode mode);

    /** Called on the download thread with the result of a download; posts it to the message thread. */
    void postDownloadResult (const FileDownloadThread::Result& result);

    /** Asks the catalogue now, and shows its answer on the Firmware page as well as offering a newer release. */
    void checkForUpdates();

    /**
        The user wants to close the window. With an upgrade running it asks first (the default keeps upgrading);
        quit is called when the window may close, after the user has been told how to finish a stopped upgrade.
    */
    void closeRequested (std::function<void()> quit);

    /** Offered beside the status line after a read or write of settings failed, while the interface is there. */
    juce::TextButton& getReadAgainButton() const    { return *readAgainButton; }

    /** The upgrade's progress shown in the status area while another page is in front. */
    UpgradeProgress& getStatusProgress() const  { return *statusProgress; }

    /** Compares the offered version with the device's and asks whether to upgrade. */
    void offerFirmwareUpdate (const FirmwareEntry& entry);

    /** The current download, or nullptr. */
    FileDownloadThread* getDownloadThread() const   { return downloadThread.get(); }

    juce::String getStatusText() const;

    /** Called with every text the status line is given; lets the demo report what it showed. */
    std::function<void (const juce::String&)> onStatusText;
    juce::String getInfoText() const;
    juce::TabbedComponent& getTabs() const     { return *tabbedComponent; }

    void paint (juce::Graphics& g) override;
    void resized() override;
    void handleMessage (const juce::Message& message) override;

    /** Ctrl+Tab and Ctrl+Shift+Tab go to the next and the previous page, Alt+1 to Alt+4 to a page; keys bubble up here. */
    bool keyPressed (const juce::KeyPress& key) override;

private:
    void layoutTabButtons();
    void showCatalogueAnswer (const FileDownloadThread::Result& result);

    // What the link reports, for the window as a whole; the pages hear the rest themselves.
    void statusTextChanged (const juce::String& text) override      { setStatusText (text); }
    void informationTextChanged (const juce::String& text) override { setInfoText (text); }
    void noticeRaised (const juce::String& text) override;
    void deviceIdentified (const DeviceIdentity& identity) override;
    void deviceLost() override;
    void upgradeStateChanged() override;
    void upgradeProgress (std::uint32_t bytesDone, std::uint32_t bytesTotal) override;
    void upgradeFinished (int code) override;
    void tabChanged();
    void settingsFailed (int code) override;
    void offerReadAgain (bool offer);
    void showStatusProgress();
    void upgradeRefused (const juce::String& reason) override;
    void updateCheckWanted() override;
    void interfaceBusy (const juce::String& holderText, const DeviceIdentity& identity) override;

    // The status line, as the pages report to it.
    void showStatus (const juce::String& text) override             { setStatusText (text); }
    void postStatus (const juce::String& text) override;

    /** A status text posted, shown when it comes. */
    class PostedStatus : public juce::Message
    {
    public:
        explicit PostedStatus (const juce::String& statusText) : text (statusText) {}

        const juce::String text;
    };

    MidiController link;
    std::unique_ptr<FileDownloadThread> downloadThread;
    int downloadSerial = 0;     // the serial of the current download; results of earlier ones are dropped
    int catalogueLink = -1;     // the link the current catalogue download asks for
    bool catalogueAsked = false;    // the user asked for the current catalogue download: its answer goes on the page
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<InterfaceChooser> interfaceChooser;
    std::unique_ptr<juce::Label> usbInfoLabel;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::TabbedComponent> tabbedComponent;
    std::unique_ptr<juce::Drawable> logoDrawable;
    std::unique_ptr<UpgradeProgress> statusProgress;
    std::unique_ptr<juce::TextButton> readAgainButton;
    bool upgradeShown = false;      // the pages show a running upgrade

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
