#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <functional>

namespace testing_support
{
    /** A deadline only a hang can miss: what a test waits for happens long before it on any machine. */
    constexpr int hangTimeoutMs = 30000;

    /** Runs the message loop until the condition holds or the deadline passes; returns the condition. */
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = hangTimeoutMs);

    /** Runs the message loop until every message posted before this call, from any thread, has been handled. */
    bool drainMessages();

    /**
        Runs the message loop until a timer of that many milliseconds, started now, has fired. Timers fire
        in the order they fall due, so every timer started before with no longer a wait has fired too.
    */
    bool pumpPastTimers (int milliseconds);

   #if ! JUCE_WINDOWS
    /**
        While it lives, no file of this process grows past that many bytes (RLIMIT_FSIZE, as a quota or a full disk
        would stop it) and a write beyond fails with "File too large" rather than ending the process (SIGXFSZ ignored).
        Both are set back after. Assert after it, not inside: output of the test to a file would be stopped too.
    */
    class ScopedFileSizeLimit
    {
    public:
        explicit ScopedFileSizeLimit (std::uint64_t bytes);
        ~ScopedFileSizeLimit();

    private:
        std::uint64_t previousLimit = 0;
        void (*previousHandler) (int) = nullptr;

        JUCE_DECLARE_NON_COPYABLE (ScopedFileSizeLimit)
    };
   #endif

    /** A file's bytes, empty when it cannot be read. */
    juce::MemoryBlock bytesOfFile (const juce::File& file);

    /** Hex text of bytes, "F0 00 20 ...", for readable assertion messages. */
    juce::String hex (const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> bytesOf (const juce::MidiMessage& message);
    std::vector<std::uint8_t> parseHex (const juce::String& text);
}
