#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <cstdlib>

namespace
{
    void setEnvironment (const char* name, const juce::String& value)
    {
       #if JUCE_WINDOWS
        _putenv_s (name, value.toRawUTF8());
       #else
        if (value.isEmpty())
            unsetenv (name);
        else
            setenv (name, value.toRawUTF8(), 1);
       #endif
    }

    // JUCE starts once per test binary, after discovery has listed the tests.
    class JuceEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // What the tool keeps on disk (settings saved by an upgrade, locks) stays with this process: tests run side by
            // side with the same simulated serial numbers.
            home = juce::File::createTempFile ("qx-test-home");
            home.createDirectory();
            setEnvironment ("HOME", home.getFullPathName());
            setEnvironment ("XDG_RUNTIME_DIR", home.getFullPathName());
            setEnvironment ("XDG_CONFIG_HOME", {});

            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
            juce::initialiseJuce_GUI();
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        }

        void TearDown() override
        {
            juce::shutdownJuce_GUI();
            home.deleteRecursively();
        }

    private:
        juce::File home;
    };
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
    return RUN_ALL_TESTS();
}
