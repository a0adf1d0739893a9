#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <cstdlib>

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace
{
    void setVariable (const char* name, const juce::File& value)
    {
       #if JUCE_WINDOWS
        ::SetEnvironmentVariableW (juce::String (name).toWideCharPointer(), value.getFullPathName().toWideCharPointer());
       #else
        setenv (name, value.getFullPathName().toRawUTF8(), 1);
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
            setVariable ("HOME", home);
            setVariable ("XDG_RUNTIME_DIR", home);

           #if JUCE_WINDOWS
            // Where Windows keeps them: the temporary folder (locks) and the roaming settings.
            setVariable ("TMP", home);
            setVariable ("TEMP", home);
            setVariable ("APPDATA", home.getChildFile ("AppData/Roaming"));
           #else
            unsetenv ("XDG_CONFIG_HOME");
           #endif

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
