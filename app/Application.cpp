#include "Application.h"

#include "device/AppInfo.h"
#include "device/WholeFile.h"
#include "device/Wine.h"
#include "BinaryData.h"
#include "ui/MainComponent.h"

#include <iostream>

namespace
{
    /**
        On Windows the framework paints what changed in a window at the display's vertical blank, which it waits for
        through DXGI. Wine 8 cannot wait for it, so there every window paints once and then shows the same picture for
        ever (an interface connected, read and upgraded while the window still shows none). Under Wine, each window's
        pending repaints are carried out at the display's usual rate instead.
    */
    class RepaintsUnderWine final : public juce::Timer
    {
    public:
        RepaintsUnderWine()     { startTimerHz (60); }

    private:
        void timerCallback() override
        {
            // Counted afresh each time: painting may run messages that close a window.
            for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
                if (auto* peer = juce::ComponentPeer::getPeer (i))
                    peer->performAnyPendingRepaintsNow();
        }
    };
}

velaHostAppApplication::~velaHostAppApplication()
{
    repaintsUnderWine.reset();
    mainWindow.reset();
}

const juce::String velaHostAppApplication::getApplicationName()    { return appinfo::name; }
const juce::String velaHostAppApplication::getApplicationVersion() { return appinfo::version; }
bool velaHostAppApplication::moreThanOneInstanceAllowed()          { return true; }

void velaHostAppApplication::initialise (const juce::String& commandLine)
{
    // A file size limit makes a save fail with its reason rather than end the window.
    ignoreFileSizeSignal();
    const auto args = juce::StringArray::fromTokens (commandLine, true);

    if (args.contains ("--version"))
    {
        std::cout << appinfo::name << " " << appinfo::version << std::endl;
        return quit();
    }

    // Without a screen there is nowhere to put the window: say so rather than fail.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::cerr << appinfo::name << " needs a graphical display and found none (is DISPLAY set?). "
                  << "Over SSH or in a script, use the command line tool qxport." << std::endl;
        setApplicationReturnValue (1);
        return quit();
    }

    if (wine::isRunning())
        repaintsUnderWine = std::make_unique<RepaintsUnderWine>();

    mainWindow = std::make_unique<MainWindow> (getApplicationName());
}

void velaHostAppApplication::shutdown()
{
    repaintsUnderWine.reset();
    mainWindow.reset();
}

void velaHostAppApplication::anotherInstanceStarted (const juce::String&)
{
}

void velaHostAppApplication::systemRequestedQuit()
{
    // An upgrade under way is not dropped without the user's word.
    if (mainWindow != nullptr)
        if (auto* main = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
            return main->closeRequested ([] { quit(); });

    quit();
}

//==============================================================================
velaHostAppApplication::MainWindow::MainWindow (const juce::String& name)
    : juce::DocumentWindow (name,
                            juce::Desktop::getInstance().getDefaultLookAndFeel()
                                .findColour (juce::ResizableWindow::backgroundColourId),
                            juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainComponent(), true);
    setResizable (false, false);
    centreWithSize (getWidth(), getHeight());

    if (auto icon = juce::ImageCache::getFromMemory (BinaryData::appIcon_png, BinaryData::appIcon_pngSize); icon.isValid())
        setIcon (icon);

    setVisible (true);

    // The page shortcuts reach the window's content from the start, before anything inside has the focus.
    if (auto* content = getContentComponent())
        content->grabKeyboardFocus();
}

void velaHostAppApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
