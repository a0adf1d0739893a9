#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

namespace
{
    // JUCE starts once per test binary, after discovery has listed the tests.
    class JuceEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
            juce::initialiseJuce_GUI();
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        }

        void TearDown() override
        {
            juce::shutdownJuce_GUI();
        }
    };
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
    return RUN_ALL_TESTS();
}
