/*
 * Helpers the tests share: waiting on the JUCE message loop up to a deadline, capping file size on
 * POSIX, and turning bytes into and out of spaced hex text. drainMessages and pumpPastTimers each
 * post a marker, an async call or a timer, that sets a shared atomic flag. They then hand
 * pumpUntil a condition that reads the flag, so they return true once the marker has run, or false
 * when the deadline passes first.
 */
#include "TestSupport.h"

#include <atomic>
#include <csignal>

#if ! JUCE_WINDOWS
 #include <sys/resource.h>
#endif

namespace testing_support
{
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        // The deadline is computed once. Each pass runs the loop for at most 5 ms, so the
        // condition is checked again about that often.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            // On timeout the condition is checked one last time, so a message handled in the final
            // pass still counts as success.
            if (juce::Time::getMillisecondCounter() >= deadline)
                return condition();

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

   #if ! JUCE_WINDOWS
    ScopedFileSizeLimit::ScopedFileSizeLimit (std::uint64_t bytes)
    {
        // SIGXFSZ is ignored before the limit is lowered, so a write past it fails rather than
        // ending the process. The old handler is kept for the destructor.
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limit {};
        getrlimit (RLIMIT_FSIZE, &limit);
        previousLimit = (std::uint64_t) limit.rlim_cur;
        limit.rlim_cur = (rlim_t) bytes;     // the soft limit only, so that it can be raised again
        setrlimit (RLIMIT_FSIZE, &limit);
    }

    ScopedFileSizeLimit::~ScopedFileSizeLimit()
    {
        rlimit limit {};
        getrlimit (RLIMIT_FSIZE, &limit);
        // Only the soft limit is set back, since the hard limit was never changed.
        limit.rlim_cur = (rlim_t) previousLimit;
        setrlimit (RLIMIT_FSIZE, &limit);
        std::signal (SIGXFSZ, previousHandler);
    }
   #endif

    juce::MemoryBlock bytesOfFile (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    bool drainMessages()
    {
        // The queue is first in, first out: once this one has run, so has everything posted before it.
        auto handled = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([handled] { *handled = true; });
        return pumpUntil ([handled] { return handled->load(); });
    }

    bool pumpPastTimers (int milliseconds)
    {
        // The shared_ptr keeps the flag alive for the timer callback even after this function has
        // returned on timeout. The wait allows the delay plus the hang timeout.
        auto fired = std::make_shared<std::atomic<bool>> (false);
        juce::Timer::callAfterDelay (milliseconds, [fired] { *fired = true; });
        return pumpUntil ([fired] { return fired->load(); }, milliseconds + hangTimeoutMs);
    }

    juce::String hex (const std::vector<std::uint8_t>& bytes)
    {
        juce::StringArray parts;

        // Each byte becomes two upper-case digits, so 0x0A gives "0A", and the parts are joined by
        // single spaces.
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

        // Empty tokens from repeated spaces are skipped. Each token's value is cut to its low 8
        // bits, so "1FF" gives 0xFF.
        for (auto& token : juce::StringArray::fromTokens (text, " ", ""))
            if (token.isNotEmpty())
                bytes.push_back ((std::uint8_t) token.getHexValue32());

        return bytes;
    }
}
