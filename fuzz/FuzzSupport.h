// What every fuzz target shares: a failed check that libFuzzer reports as a crash, and JUCE started as the
// test main starts it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz
{
    inline void check (bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE())
    {
        if (! condition)
        {
            std::fprintf (stderr, "check failed at %s:%d\n", file, line);
            std::abort();
        }
    }

    /** Starts JUCE as a stand-alone program without an application object, so that its X error handlers are
        installed: without them an error from a bare X server (no window manager) ends the process. */
    inline void startJuce()
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        juce::initialiseJuce_GUI();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }
}
