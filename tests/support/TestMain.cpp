#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <unistd.h>

namespace
{
    // JUCE starts once per test binary, after discovery has listed the tests.
    class JuceEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // Interface locks of this run only: test runs side by side plug in simulated interfaces of the same serial
            // numbers, and must not find them held by one another or by a tool the user runs.
            runtimeFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("qxport-test-runtime-" + juce::String ((int) getpid()), {}, false);
            runtimeFolder.createDirectory();
            setenv ("XDG_RUNTIME_DIR", runtimeFolder.getFullPathName().toRawUTF8(), 1);

            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
            juce::initialiseJuce_GUI();
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        }

        void TearDown() override
        {
            juce::shutdownJuce_GUI();
            runtimeFolder.deleteRecursively();
        }

        juce::File runtimeFolder;
    };
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
    return RUN_ALL_TESTS();
}
