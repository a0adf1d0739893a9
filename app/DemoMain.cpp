// The tool over virtual MIDI ports with simulated interfaces, for machines without one.
#include "Application.h"
#include "DemoFirmware.h"
#include "device/MidiController.h"
#include "device/WholeFile.h"
#include "sim/LocalHttpServer.h"
#include "sim/SimulatedInterface.h"
#include "sim/VirtualMidiPorts.h"
#include "ui/InterfaceChooser.h"
#include "ui/MainComponent.h"
#include "ui/pages/Filter.h"

#include <iostream>
#include <optional>

namespace
{
    /** A small window to plug, unplug and upset the simulated interface. */
    class DemoControls : public juce::Component
    {
    public:
        // Fills the product box, connects each button to its action, and plugs kind 2 straight
        // away, so an interface is already present when the tool starts.
        explicit DemoControls (VirtualMidiPorts& virtualPorts) : ports (virtualPorts)
        {
            // The item ids are the kinds 1 to 4, and the digit in each name is twice the kind, so
            // id 2 reads "Q4PORT Pro". Plug and Plug another pass the selected id on as the kind.
            for (int kind = 1; kind <= 4; ++kind)
                productBox.addItem (juce::String::formatted ("Q%dPORT Pro", 2 * kind), kind);

            // Selecting the item without a notification plugs nothing; only the Plug button acts
            // on the selection.
            productBox.setSelectedId (2, juce::dontSendNotification);

            addButton (plugButton, "Plug", [this] { plug (productBox.getSelectedId()); });
            // Firmware { 1, 3 } is older than the 1.4 the catalogue offers, so the tool has an
            // update to propose.
            addButton (plugAnotherButton, "Plug another", [this] { plugAnother (productBox.getSelectedId(), { 1, 3 }); });
            addButton (unplugButton, "Unplug all", [this] { unplug(); });
            // These buttons act only on the first interface, through withDevice, and do nothing
            // while none is plugged.
            addButton (dropButton, "Drop next reply", [this] { withDevice ([] (auto& d) { d.dropNextReplies (1); }); });
            addButton (corruptButton, "Corrupt next reply", [this] { withDevice ([] (auto& d) { d.corruptNextReplies (1); }); });
            addButton (otherInputButton, "Answer for another input", [this] { withDevice ([] (auto& d) { d.answerNextForOtherInput (1); }); });
            addButton (slowButton, "Slow replies (1 s)", [this] { withDevice ([] (auto& d) { d.setReplyDelay (1000); }); });
            addButton (silentButton, "Go silent", [this] { withDevice ([] (auto& d) { d.setSilent (true); }); });
            // This clears only the silence and the reply delay; drop, corrupt and other-input
            // counts already set stay pending.
            addButton (healButton, "Behave again", [this] { withDevice ([] (auto& d) { d.setSilent (false); d.setReplyDelay (0); }); });
            addAndMakeVisible (productBox);
            addAndMakeVisible (stateLabel);

            // The height holds a 26 px row with a 6 px gap, then eight more such rows, inside a 10
            // px margin: 392 - 20 - 32 - 256 leaves 84 px for the state label.
            setSize (260, 392);
            // Kind 2 matches the id selected above.
            plug (2);
        }

        // Every simulated interface is unplugged from the ports before the members that own it are
        // destroyed.
        ~DemoControls() override
        {
            unplug();
        }

        void resized() override
        {
            auto area = getLocalBounds().reduced (10);
            auto row = area.removeFromTop (26);
            productBox.setBounds (row.removeFromLeft (120));
            row.removeFromLeft (6);
            plugButton.setBounds (row);
            area.removeFromTop (6);

            // Each button takes a 26 px row followed by a 6 px gap; the label gets whatever height
            // remains.
            for (auto* b : { &plugAnotherButton, &unplugButton, &dropButton, &corruptButton, &otherInputButton, &slowButton, &silentButton, &healButton })
            {
                b->setBounds (area.removeFromTop (26));
                area.removeFromTop (6);
            }

            stateLabel.setBounds (area);
        }

        /** Plugs one more interface beside the others, with a serial number of its own; the buttons below act on the first. */
        void plugAnother (int kind, SimulatedInterface::Version version)
        {
            others.push_back (std::make_unique<SimulatedInterface> (kind));
            // The last serial word counts up with the list: the first extra interface gets 0x8 and
            // the second 0x9, while the first interface keeps 0x7, so each serial differs.
            others.back()->setSerialNumber ({ 0x12A, 0x3F41, 0x7 + (std::uint32_t) others.size() });
            others.back()->setFirmwareVersion (version);
            others.back()->plug (ports);
            // The count includes the first interface only while it exists.
            stateLabel.setText (juce::String ((int) others.size() + (device != nullptr ? 1 : 0)) + " interfaces plugged in", juce::dontSendNotification);
        }

    private:
        void addButton (juce::TextButton& button, const juce::String& text, std::function<void()> action)
        {
            button.setButtonText (text);
            button.onClick = std::move (action);
            addAndMakeVisible (button);
        }

        // The previous first interface is unplugged before the unique_ptr replaces it. Interfaces
        // added with plugAnother stay plugged, although the label names only the new kind.
        void plug (int kind)
        {
            if (device != nullptr)
                device->unplug();

            device = std::make_unique<SimulatedInterface> (kind);
            device->setSerialNumber ({ 0x12A, 0x3F41, 0x7 });
            device->setFirmwareVersion ({ 1, 3 });
            device->plug (ports);
            stateLabel.setText (juce::String::formatted ("Q%dPORT Pro plugged in", 2 * kind), juce::dontSendNotification);
        }

        // Every interface is unplugged first and destroyed after, which leaves the list empty.
        void unplug()
        {
            if (device != nullptr)
                device->unplug();

            for (auto& other : others)
                other->unplug();

            device.reset();
            others.clear();
            stateLabel.setText ("Nothing plugged in", juce::dontSendNotification);
        }

        void withDevice (const std::function<void (SimulatedInterface&)>& action)
        {
            if (device != nullptr)
                action (*device);
        }

        VirtualMidiPorts& ports;
        std::unique_ptr<SimulatedInterface> device;
        std::vector<std::unique_ptr<SimulatedInterface>> others;
        juce::ComboBox productBox;
        juce::TextButton plugButton, plugAnotherButton, unplugButton, dropButton, corruptButton, otherInputButton, slowButton, silentButton, healButton;
        juce::Label stateLabel;
    };

    /** A catalogue on loopback offering V1.4 of every product, with the firmware files it names. */
    void serveCatalogue (LocalHttpServer& server)
    {
        // Each bundled firmware file is served under /fw/ and listed as a release. The product key
        // is the file name up to "_V", with underscores removed and lowered: "AB_CD_V1.hex" gives
        // "abcd".
        juce::Array<juce::var> releases;

        for (int i = 0; i < DemoFirmware::namedResourceListSize; ++i)
        {
            const juce::String file (DemoFirmware::originalFilenames[i]);
            int size = 0;
            const auto* data = DemoFirmware::getNamedResource (DemoFirmware::namedResourceList[i], size);
            // The file's bytes are served as UTF-8 text.
            server.serve ("/fw/" + file, juce::String::fromUTF8 (data, size));

            auto* release = new juce::DynamicObject();
            release->setProperty ("product", file.upToFirstOccurrenceOf ("_V", false, false).removeCharacters ("_").toLowerCase());
            release->setProperty ("version", "1.4");
            // The URL is built by the server, so it points at this loopback server.
            release->setProperty ("url", server.urlOf ("/fw/" + file));
            release->setProperty ("date", "2026-12-01");
            releases.add (juce::var (release));
        }

        auto* root = new juce::DynamicObject();
        root->setProperty ("versions", releases);
        // This is the path set as catalogueUrl in initialise: a root object whose "versions" array
        // holds every release.
        server.serve ("/qx/qx_port_firmware_v3.json", juce::JSON::toString (juce::var (root)));
    }

    class DemoWindow : public juce::DocumentWindow
    {
    public:
        // The window has only a minimise button, so it cannot be closed apart from the
        // application; it sits at 20, 20, away from the centred main window.
        explicit DemoWindow (VirtualMidiPorts& ports)
            : juce::DocumentWindow ("QxPORT Tools Demo", juce::Colours::darkgrey, juce::DocumentWindow::minimiseButton)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new DemoControls (ports), true);
            setTopLeftPosition (20, 20);
            setVisible (true);
        }
    };
}

/** The tool, started over virtual ports with a simulated Q4PORT Pro plugged in. */
class DemoApplication : public velaHostAppApplication
{
public:
    // The virtual ports and the control window, which plugs kind 2, come before the base
    // initialise, so the interface is already on the ports when the main window is built.
    void initialise (const juce::String& commandLine) override
    {
        MidiPortSystem::install (ports);
        ports->addUnrelatedPorts();
        controls = std::make_unique<DemoWindow> (*ports);

        velaHostAppApplication::initialise (commandLine);

        // The base initialise quits without a window for --version or when there is no display; in
        // that case there is nothing more to set up.
        if (getMainWindow() == nullptr)
            return;

        serveCatalogue (catalogueServer);
        // The catalogue URL can be set only now, because the main component exists only after the
        // base initialise.
        if (auto* main = dynamic_cast<MainComponent*> (getMainWindow()->getContentComponent()))
            main->catalogueUrl = catalogueServer.urlOf ("/qx/qx_port_firmware_v3.json");

        const auto args = juce::StringArray::fromTokens (commandLine, true);
        const auto shotIndex = args.indexOf ("--screenshot");

        const auto picturesIndex = args.indexOf ("--pictures");

        if (picturesIndex >= 0)
        {
            // The folder is taken relative to the working directory. If --pictures is the last
            // argument, the StringArray index returns an empty string.
            picturesFolder = juce::File::getCurrentWorkingDirectory().getChildFile (args[picturesIndex + 1].unquoted());

            // The window's list of interfaces with more than one in it: a Q8PORT Pro, current already.
            if (auto* demo = dynamic_cast<DemoControls*> (controls->getContentComponent()))
                demo->plugAnother (4, { 1, 4 });
        }

        // Either flag starts the scripted check. With --pictures alone the screenshot path is
        // empty and saveScreenshot is skipped in stage 0.
        if (shotIndex >= 0 || picturesIndex >= 0)
            startCheck (shotIndex >= 0 ? args[shotIndex + 1].unquoted() : juce::String());
    }

    // The base shutdown destroys the main window, then the control window unplugs every interface,
    // and only then are the ports uninstalled.
    void shutdown() override
    {
        velaHostAppApplication::shutdown();
        controls.reset();
        MidiPortSystem::install (nullptr);
    }

private:
    /**
        Without a screen of its own: show the tool at work and quit. It connects and reads the settings,
        saves a picture of the window, answers the update question with "Yes, upgrade", and waits until
        the interface runs the new firmware. Every status text is printed on the way.
    */
    void startCheck (const juce::String& screenshotPath)
    {
        auto* main = dynamic_cast<MainComponent*> (getMainWindow()->getContentComponent());

        // Only a text that differs from the last one recorded is printed, so a status that comes
        // back after another is printed again.
        main->onStatusText = [this] (const juce::String& text)
        {
            if (seenStatus.isEmpty() || seenStatus[seenStatus.size() - 1] != text)
            {
                seenStatus.add (text);
                std::cout << "status: " << text.toStdString() << std::endl;
            }
        };

        main->getLink().addListener (&linkWatch);
        // checkStep runs every 50 ms. Each stage's timeout is measured from stageStarted, which
        // next() resets.
        checkTimer = std::make_unique<CallbackTimer> ([this, main, screenshotPath] { checkStep (*main, screenshotPath); });
        stageStarted = juce::Time::getMillisecondCounter();
        checkTimer->startTimer (50);
    }

    void checkStep (MainComponent& main, const juce::String& screenshotPath)
    {
        // Unsigned subtraction keeps the elapsed time right even across a wrap of the millisecond
        // counter.
        const auto elapsed = juce::Time::getMillisecondCounter() - stageStarted;
        const auto connected = linkWatch.readApplication (main.getLink());
        const auto next = [this] { ++stage; stageStarted = juce::Time::getMillisecondCounter(); };

        if (stage == 0)         // connected and read
        {
            if (! connected)
            {
                // Limits per stage: 20 s to connect and read, 8 s for the update question, 60 s
                // for the upgrade.
                if (elapsed > 20000)
                    finish (main, "the simulated interface was not connected");

                return;
            }

            // The screenshot is taken once, on the first tick that finds the interface connected
            // and read.
            if (screenshotPath.isNotEmpty())
                saveScreenshot (screenshotPath);

            savePagePictures (main);
            std::cout << "information: " << main.getInfoText().replace ("\n", " | ").toStdString() << std::endl;
            next();
        }
        else if (stage == 1)    // the catalogue offers V1.4
        {
            // The update question is recognised as any open alert window, whatever its text.
            auto* question = findQuestion();

            if (question == nullptr)
            {
                if (elapsed > 8000)
                    finish (main, "no firmware update was offered");

                return;
            }

            std::cout << "question: " << question->getDescription().toStdString() << std::endl;
            std::cout << "answer: Yes, upgrade" << std::endl;

            // Halfway through the writing: a picture of the upgrade under way, taken as the progress is reported.
            if (picturesFolder != juce::File())
            {
                // The picture is taken once, at the first report of at least 40%: 410 of 1000
                // words gives 0.41. upgradePictured keeps later reports from taking it again.
                linkWatch.onProgress = [this] (double fraction)
                {
                    if (! upgradePictured && fraction >= 0.4)
                    {
                        upgradePictured = true;
                        saveScreenshot (picturesFolder.getChildFile ("upgrade.png").getFullPathName());
                    }
                };
            }

            // The button is found by its text. The stage advances right away, and stage 2 then
            // waits for the restart.
            question->triggerButtonClick ("Yes, upgrade");
            next();
        }
        else if (stage == 2)    // programmed, restarted, connected again with the new firmware
        {
            // connected implies an identity is present, so dereferencing identified is guarded.
            // The check passes only when the firmware text matches the catalogue's "1.4".
            if (connected && linkWatch.identified->firmwareText() == "1.4")
            {
                std::cout << "information: " << main.getInfoText().replace ("\n", " | ").toStdString() << std::endl;
                finish (main, {});
            }
            else if (elapsed > 60000)
            {
                finish (main, "the upgrade did not complete");
            }
        }
    }

    // The search runs from the last top-level window down and returns the first alert window it
    // meets.
    static juce::AlertWindow* findQuestion()
    {
        for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                return alert;

        return nullptr;
    }

    void saveScreenshot (const juce::String& path)
    {
        savePicture (getMainWindow()->createComponentSnapshot (getMainWindow()->getLocalBounds()), path);
    }

    static void savePicture (const juce::Image& image, const juce::String& path)
    {
        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (path));
        juce::PNGImageFormat png;
        juce::MemoryOutputStream encoded;

        // The picture is encoded in memory first, so a failed encoding leaves no file behind.
        if (! png.writeImageToStream (image, encoded))
        {
            std::cerr << "screenshot not saved: the picture could not be encoded" << std::endl;
            return;
        }

        if (const auto written = writeWholeFile (file, encoded.getData(), encoded.getDataSize()); written.failed())
            std::cerr << "screenshot not saved: " << written.getErrorMessage().toStdString() << std::endl;
        else
            std::cout << "screenshot: " << file.getFullPathName().toStdString() << std::endl;
    }

    /** With --pictures: each page, as the interface was just read. */
    void savePagePictures (MainComponent& main)
    {
        // Runs only with --pictures; otherwise the folder is the default File.
        if (picturesFolder == juce::File())
            return;

        picturesFolder.createDirectory();
        // The names are indexed by tab position, so the tabs are taken to run routing, filter,
        // firmware, settings.
        const char* const names[] = { "routing.png", "filter.png", "firmware.png", "settings.png" };
        auto& tabs = main.getTabs();

        for (int t = 0; t < tabs.getNumTabs(); ++t)
        {
            // Each tab is made current before its snapshot, so the picture shows that page.
            tabs.setCurrentTabIndex (t);

            // The filters of the first input, and the routing of the first MIDI input, rather than empty pages.
            if (auto* filter = main.getFilter(); t == MainComponent::FilterTab && filter != nullptr)
                filter->showFirstInput();

            saveScreenshot (picturesFolder.getChildFile (names[t]).getFullPathName());
        }

        // After the loop the window goes back to the routing page, which stays behind the
        // interface list picture.
        tabs.setCurrentTabIndex (MainComponent::RoutingTab);
        saveInterfaceListPicture (main);
    }

    /** The window with its list of interfaces open: the list is a window of its own, drawn onto the window's picture. */
    void saveInterfaceListPicture (MainComponent& main)
    {
        auto& box = main.getInterfaceChooser().box();
        box.showPopup();

        juce::Component* popup = nullptr;

        // Waits up to 100 slices of 10 ms, about one second, for a showing desktop component other
        // than the two windows; the last one found is used as the popup.
        for (int wait = 0; wait < 100 && popup == nullptr; ++wait)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* c = desktop.getComponent (i); c != getMainWindow() && c != controls.get() && c->isShowing())
                    popup = c;
        }

        // Drawn whole before its picture is taken.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

        // The popup is a separate window and does not appear in the window's snapshot. It is drawn
        // at its offset: a popup at screen (300, 200) over a window at (100, 50) is drawn at (200,
        // 150).
        auto picture = getMainWindow()->createComponentSnapshot (getMainWindow()->getLocalBounds());

        if (popup != nullptr)
        {
            juce::Graphics g (picture);
            const auto at = popup->getScreenPosition() - getMainWindow()->getScreenPosition();
            g.drawImageAt (popup->createComponentSnapshot (popup->getLocalBounds()), at.x, at.y);
        }

        // The popup is closed before the file is written, whether or not it was found.
        box.hidePopup();
        savePicture (picture, picturesFolder.getChildFile ("interfaces.png").getFullPathName());
    }

    // The timer is stopped first so that no further step runs while quitting. An empty failure
    // gives return value 0, any other gives 1.
    void finish (MainComponent& main, const juce::String& failure)
    {
        checkTimer->stopTimer();

        main.getLink().removeListener (&linkWatch);

        if (failure.isNotEmpty())
            std::cout << "failed: " << failure.toStdString() << std::endl;

        setApplicationReturnValue (failure.isEmpty() ? 0 : 1);
        quit();
    }

    /** Hears the link as the window does: who answered, how the transfers ended, the upgrade's progress. */
    struct LinkWatch final : MidiController::Listener
    {
        void deviceIdentified (const DeviceIdentity& identity) override     { identified = identity; }
        void deviceLost() override                                          { identified.reset(); }
        void transferEnded (const TransferEnd& end) override                { lastEnd = end; }

        // A total of zero is skipped, which keeps the division below from running.
        void upgradeProgress (std::uint32_t done, std::uint32_t total) override
        {
            if (total > 0 && onProgress != nullptr)
                onProgress ((double) done / (double) total);
        }

        /** An application answered and the latest transfer, its read among them, ended with all done. */
        bool readApplication (const MidiController& link) const
        {
            // An identity from the bootloader does not count, so during the upgrade's restart
            // stage 2 waits for the application to answer again.
            return identified.has_value() && ! identified->bootloader && link.isLatestTransferDone (lastEnd);
        }

        // Set when a device identifies and cleared when it is lost.
        std::optional<DeviceIdentity> identified;
        // The last transfer end seen, which isLatestTransferDone compares against the link's
        // latest transfer.
        std::optional<TransferEnd> lastEnd;
        // Set in stage 1, only when pictures are wanted.
        std::function<void (double)> onProgress;
    };

    struct CallbackTimer : juce::Timer
    {
        explicit CallbackTimer (std::function<void()> f) : callback (std::move (f)) {}
        void timerCallback() override { callback(); }
        std::function<void()> callback;
    };

    // Declared first among the members, so the ports are destroyed last.
    std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
    LocalHttpServer catalogueServer;
    std::unique_ptr<DemoWindow> controls;
    std::unique_ptr<CallbackTimer> checkTimer;
    juce::StringArray seenStatus;
    juce::File picturesFolder;
    bool upgradePictured = false;
    LinkWatch linkWatch;
    // 0 waits for connect and read, 1 for the update question, 2 for the new firmware.
    int stage = 0;
    // The millisecond counter when the current stage began.
    juce::uint32 stageStarted = 0;
};

START_JUCE_APPLICATION (DemoApplication)
