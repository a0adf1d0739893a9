#include "TestSupport.h"

namespace testing_support
{
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return condition();

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    void pumpFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    juce::String hex (const std::vector<std::uint8_t>& bytes)
    {
        juce::StringArray parts;

        for (auto b : bytes)
            parts.add (juce::String::toHexString ((int) b).paddedLeft ('0', 2).toUpperCase());

        return parts.joinIntoString (" ");
    }

    std::vector<std::uint8_t> bytesOf (const juce::MidiMessage& message)
    {
        auto* data = message.getRawData();
        return { data, data + message.getRawDataSize() };
    }

    std::vector<std::uint8_t> parseHex (const juce::String& text)
    {
        std::vector<std::uint8_t> bytes;

        for (auto& token : juce::StringArray::fromTokens (text, " ", ""))
            if (token.isNotEmpty())
                bytes.push_back ((std::uint8_t) token.getHexValue32());

        return bytes;
    }
}
