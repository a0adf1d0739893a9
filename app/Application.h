#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The application: one main window whose content is the main component. */
class velaHostAppApplication : public juce::JUCEApplication
{
public:
    velaHostAppApplication() = default;
    ~velaHostAppApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    MainWindow* getMainWindow() const   { return mainWindow.get(); }

private:
    std::unique_ptr<MainWindow> mainWindow;

    /** Under Wine only: carries out the windows' repaints, which the framework would leave waiting there (see .cpp). */
    std::unique_ptr<juce::Timer> repaintsUnderWine;
};
