/*
 * Builds the main window from labels for status and interface information, the interface chooser,
 * four pages that share the one link, the logo, a Read again button and an upgrade progress bar,
 * then listens to the link and starts the device search. The link's reports arrive through the
 * listener methods and decide what the status area shows. Offering Read again narrows the status
 * label. While an upgrade runs and another page is in front, the progress bar replaces the status
 * label. Texts given to postStatus go through the message queue and are shown when that message is
 * handled.
 */
#include "MainComponent.h"

#include "BinaryData.h"
#include "InterfaceChooser.h"
#include "QuestionBox.h"
#include "UpgradeProgress.h"
#include "Widgets.h"
#include "device/AppInfo.h"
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

    /** The tabs, telling the window when another page comes to the front. */
    class Tabs : public juce::TabbedComponent
    {
    public:
        // The callback runs on every change of the front page, including the ones made while the
        // pages are added during construction.
        explicit Tabs (std::function<void()> changed)
            : juce::TabbedComponent (juce::TabbedButtonBar::TabsAtTop), onChange (std::move (changed))
        {
        }

        void currentTabChanged (int, const juce::String&) override
        {
            if (onChange != nullptr)
                onChange();
        }

    private:
        std::function<void()> onChange;
    };
}

MainComponent::MainComponent()
{
    statusLabel = makeLabel (*this, "status", "-\n", 15.0f, juce::Justification::centred);
    statusLabel->setBounds (16, 536, 568, 24);

    usbInfoLabel = makeLabel (*this, "usbInfoLabel", "Information: -\n", 15.0f, juce::Justification::topLeft);
    usbInfoLabel->setFont (usbInfoLabel->getFont().withExtraKerningFactor (-0.023f));
    usbInfoLabel->setBounds (32, 462, 336, 60);

    interfaceChooser = std::make_unique<InterfaceChooser> (link);
    interfaceChooser->setBounds (32, 430, 368, 24);
    addAndMakeVisible (*interfaceChooser);

    versionLabel = makeLabel (*this, "new label", "Version", 13.0f, juce::Justification::centredRight);

    // Tab changes can already fire during addTab and setCurrentTabIndex below, before
    // statusProgress exists, which is why showStatusProgress checks it for null.
    tabbedComponent = std::make_unique<Tabs> ([this] { tabChanged(); });
    addAndMakeVisible (*tabbedComponent);
    tabbedComponent->setTabBarDepth (30);
    // The order of these four must match TabIndex, because the page getters cast whatever sits at
    // those indices; passing true hands each page's deletion to the tabbed component.
    tabbedComponent->addTab ("MIDI Routing", tabColour, new Router (link), true);
    tabbedComponent->addTab ("MIDI Filter", tabColour, new Filter (link), true);
    tabbedComponent->addTab ("Firmware", tabColour, new Upgrader (link, *this), true);
    tabbedComponent->addTab ("Settings", tabColour, new Settings (link, *this), true);
    tabbedComponent->setCurrentTabIndex (RoutingTab);
    tabbedComponent->setBounds (0, 0, 600, 424);

    // This may stay null if the image data cannot be read, so paint checks it.
    logoDrawable = juce::Drawable::createFromImageData (BinaryData::vexloLogo_png, BinaryData::vexloLogo_pngSize);

    readAgainButton = std::make_unique<juce::TextButton> ("Read again");
    readAgainButton->setTooltip ("Read every setting of the interface again");
    readAgainButton->setBounds (490, 536, 94, 24);
    // The button hides itself only when the link accepts the new read.
    readAgainButton->onClick = [this]
    {
        if (link.readAgain())
            offerReadAgain (false);
    };
    // It is added hidden; offerReadAgain shows it and narrows the status label to make room for
    // it.
    addChildComponent (*readAgainButton);

    // It overlaps the status label's area (y 522 to 570 covers 536 to 560), and showStatusProgress
    // keeps exactly one of the two visible.
    statusProgress = std::make_unique<UpgradeProgress>();
    statusProgress->setBounds (16, 522, 568, 48);
    addChildComponent (*statusProgress);

    // The getters return null if a tab holds another type, so each hookup is skipped rather than
    // crashing.
    if (auto* upgrader = getUpgrader())
        upgrader->onCheckForUpdates = [this] { checkForUpdates(); };

    if (auto* settings = getSettings())
        settings->onInterfaceChosen = [this] (int slot) { interfaceChooser->choose (slot); };

    setSize (600, 600);
    setWantsKeyboardFocus (true);
    setTitle ("QxPORT Tools");
    tabbedComponent->setTitle ("Pages");
    statusLabel->setTitle ("Status");
    usbInfoLabel->setTitle ("Interface information");

    // Listening starts only once every child exists, because the callbacks write to them; the
    // device search starts last so that its reports land on a complete window.
    link.addListener (this);

    versionLabel->setText (juce::String ("Version") + " " + appinfo::version, juce::dontSendNotification);

    link.restartDeviceSearch();
}

MainComponent::~MainComponent()
{
    // The listener goes first so that no callback reaches a member already destroyed, and the
    // download thread goes before the widgets because its callback captures this.
    link.removeListener (this);
    downloadThread.reset();
    statusLabel.reset();
    interfaceChooser.reset();
    usbInfoLabel.reset();
    versionLabel.reset();
    tabbedComponent.reset();
    logoDrawable.reset();
    statusProgress.reset();
    readAgainButton.reset();
}

//==============================================================================
void MainComponent::setStatusText (const juce::String& text)
{
    statusLabel->setText (text, juce::dontSendNotification);

    // The hook mirrors every status text, whether it came from the link, a page or a posted
    // message.
    if (onStatusText != nullptr)
        onStatusText (text);
}

void MainComponent::setInfoText (const juce::String& text)
{
    usbInfoLabel->setText (text, juce::dontSendNotification);
}

void MainComponent::postStatus (const juce::String& text)
{
    // The text is shown later on the message thread, by handleMessage, after the messages posted
    // before it.
    postMessage (new PostedStatus (text));
}

juce::String MainComponent::getStatusText() const   { return statusLabel->getText(); }
juce::String MainComponent::getInfoText() const     { return usbInfoLabel->getText(); }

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
void MainComponent::noticeRaised (const juce::String& text)
{
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::InfoIcon)
                                      .withTitle ("Info")
                                      .withMessage (text)
                                      .withButton ("OK"),
                                  nullptr);
}

void MainComponent::deviceIdentified (const DeviceIdentity& identity)
{
    offerReadAgain (false);

    // A device in its bootloader can only be upgraded, so the Firmware page is brought to the
    // front.
    if (identity.bootloader)
        showTab (FirmwareTab);
}

void MainComponent::deviceLost()
{
    offerReadAgain (false);
}

void MainComponent::upgradeStateChanged()
{
    // upgradeShown latches until upgradeFinished, so further state changes within the same upgrade
    // do not reset the bar to zero.
    if (link.isUpgrading() && ! upgradeShown)
    {
        upgradeShown = true;
        statusProgress->begin();
    }

    showStatusProgress();
}

void MainComponent::upgradeProgress (std::uint32_t bytesDone, std::uint32_t bytesTotal)
{
    // The timestamp lets the progress bar derive a byte rate and the time left.
    statusProgress->update (bytesDone, bytesTotal, juce::Time::getMillisecondCounterHiRes());
}

void MainComponent::upgradeFinished (int)
{
    // Clearing the latch makes the next upgrade start from an empty bar.
    upgradeShown = false;
    showStatusProgress();
}

void MainComponent::settingsFailed (int)
{
    // Read again is offered only while the link is in application mode.
    offerReadAgain (link.mode() == LinkMode::application);
}

void MainComponent::offerReadAgain (bool offer)
{
    readAgainButton->setVisible (offer);
    // With the offer, the label ends at 16 + 470 = 486, just left of the button at 490; without
    // it, it spans the full 568.
    statusLabel->setBounds (16, 536, offer ? 470 : 568, 24);
}

void MainComponent::tabChanged()
{
    showStatusProgress();

    // The other pages wait: say so once, the upgrade's own texts follow.
    if (link.isUpgrading() && tabbedComponent->getCurrentTabIndex() != FirmwareTab)
        setStatusText ("The firmware is being upgraded: routing and filters can be changed when it has finished");
}

void MainComponent::showStatusProgress()
{
    // It is null when the first tab changes fire during construction.
    if (statusProgress == nullptr)
        return;

    // Shown in place of the status line while an upgrade runs and its page is not in front.
    const auto shown = link.isUpgrading() && tabbedComponent != nullptr && tabbedComponent->getCurrentTabIndex() != FirmwareTab;
    statusProgress->setVisible (shown);
    statusLabel->setVisible (! shown);
}

void MainComponent::closeRequested (std::function<void()> quit)
{
    // Without an upgrade there is nothing to ask, and the window closes at once.
    if (! link.isUpgrading())
        return quit();

    // Keep upgrading is the non-acting answer, so Return and Escape keep the upgrade going; only
    // Quit or its letter leads to quitting.
    QuestionBox::ask ({ juce::MessageBoxIconType::WarningIcon, "Upgrade in progress",
                        "The firmware is being written to the interface. Quitting now stops the upgrade and leaves the "
                        "interface in its bootloader. Quit all the same?",
                        "Keep upgrading", "Quit", false },
                      [safe = juce::Component::SafePointer<MainComponent> (this), quit] (bool quitNow)
                      {
                          // If the window is already gone, quit is not called from here.
                          if (! quitNow || safe == nullptr)
                              return;

                          // It may have ended while the question was open: then there is nothing to tell.
                          if (! safe->link.cancelUpgrade())
                              return quit();

                          juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                                            .withIconType (juce::MessageBoxIconType::InfoIcon)
                                                            .withTitle ("Upgrade stopped")
                                                            .withMessage (MidiController::unfinishedUpgradeAdvice)
                                                            .withButton ("OK"),
                                                        [quit] (int) { quit(); });
                      });
}

void MainComponent::upgradeRefused (const juce::String& reason)
{
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Error")
                                      .withMessage (reason)
                                      .withButton ("OK"),
                                  nullptr);
    // The reason also stays on the status line after the box is dismissed.
    setStatusText ("Error: " + reason);
}

void MainComponent::updateCheckWanted()
{
    // startDownload clears catalogueAsked, so an answer to this check is only offered as a
    // question and is not written on the Firmware page.
    startDownload (link.productKind(), catalogueUrl, DownloadMode::Catalogue);
}

void MainComponent::interfaceBusy (const juce::String&, const DeviceIdentity&)
{
    // The link shows the holder on the status line; the pages offer nothing for an interface another program has.
    offerReadAgain (false);
}

//==============================================================================
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    const auto pages = tabbedComponent->getNumTabs();
    const auto current = tabbedComponent->getCurrentTabIndex();
    const auto modifiers = key.getModifiers();

    if (key.getKeyCode() == juce::KeyPress::tabKey && modifiers.isCtrlDown())
    {
        // Adding pages - 1 steps back modulo the page count: with 4 pages, Ctrl+Shift+Tab on page
        // 0 gives (0 + 3) % 4 = 3.
        tabbedComponent->setCurrentTabIndex ((current + (modifiers.isShiftDown() ? pages - 1 : 1)) % pages);
        return true;
    }

    // The accepted keys run from '1' to '1' + pages - 1, so with 4 pages Alt+5 is not consumed and
    // passes on to the parent.
    if (modifiers.isAltDown() && ! modifiers.isCtrlDown() && key.getKeyCode() >= '1' && key.getKeyCode() < '1' + pages)
    {
        tabbedComponent->setCurrentTabIndex (key.getKeyCode() - '1');
        return true;
    }

    return false;
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (background);

    if (logoDrawable != nullptr)
        logoDrawable->drawWithin (g, { 417.0f, 442.0f, 155.0f, 74.0f }, juce::RectanglePlacement::centred, 1.0f);

    // The buttons are placed again on every paint, since the tab bar may lay them out by itself
    // after resized has run.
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
    // The width is always split into quarters, whatever the tab count: 600 / 4 gives each button
    // 150 px, keeping the y position and height from the bar's own layout.
    const auto width = tabbedComponent->getWidth() / 4;

    for (int i = 0; i < bar.getNumTabs(); ++i)
        if (auto* button = bar.getTabButton (i))
            button->setBounds (i * width, button->getY(), width, button->getHeight());
}
