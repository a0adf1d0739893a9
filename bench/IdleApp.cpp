// The tool as the demo starts it, over virtual ports with no interface plugged in: it searches once a
// second. Prints the monotonic time of its first painted frame, then runs until it is stopped.
// With --empty-window it shows an empty JUCE window of the same size instead: the framework's own cost.
#include "BenchSupport.h"
#include "app/Application.h"
#include "sim/VirtualMidiPorts.h"

#include <iostream>

namespace
{
    /** Lies over the main window's content for its first paint only. */
    class FirstPaintWatcher final : public juce::Component
    {
    public:
        FirstPaintWatcher()
        {
            setInterceptsMouseClicks (false, false);
            setOpaque (false);
        }

        void paint (juce::Graphics&) override
        {
            if (seen)
                return;

            seen = true;
            const auto now = bench::nowNs();

            // JUCE repaints each window from a timer at the display's refresh rate, 100 Hz when it has none.
            const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
            const auto refresh = display != nullptr ? display->verticalFrequencyHz.value_or (0.0) : 0.0;

            std::cout << "display_refresh_hz=" << refresh << "\n"
                      << "first_paint_monotonic_ns=" << now << std::endl;

            juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<juce::Component> (this)]
            {
                if (safe != nullptr)
                    if (auto* parent = safe->getParentComponent())
                        parent->removeChildComponent (safe.getComponent());
            });
        }

    private:
        bool seen = false;
    };
}

class IdleBenchApplication final : public velaHostAppApplication
{
public:
    void initialise (const juce::String& commandLine) override
    {
        juce::Component* content = nullptr;

        if (commandLine.contains ("--empty-window"))
        {
            emptyWindow = std::make_unique<juce::DocumentWindow> (getApplicationName(), juce::Colours::darkgrey,
                                                                  juce::DocumentWindow::allButtons);
            emptyWindow->setUsingNativeTitleBar (true);
            emptyWindow->setContentOwned (new juce::Component(), false);
            emptyWindow->centreWithSize (600, 600);
            emptyWindow->setVisible (true);
            content = emptyWindow->getContentComponent();
        }
        else
        {
            MidiPortSystem::install (ports);
            ports->addUnrelatedPorts();
            velaHostAppApplication::initialise (commandLine);
            content = getMainWindow()->getContentComponent();
        }

        content->addAndMakeVisible (watcher);
        watcher.setBounds (content->getLocalBounds());
    }

    void shutdown() override
    {
        emptyWindow.reset();
        velaHostAppApplication::shutdown();
        MidiPortSystem::install (nullptr);
    }

private:
    std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
    std::unique_ptr<juce::DocumentWindow> emptyWindow;
    FirstPaintWatcher watcher;
};

START_JUCE_APPLICATION (IdleBenchApplication)
