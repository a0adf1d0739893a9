/*
 * Multiplies the real high-resolution millisecond counter by one shared speed factor, and divides
 * link-clock waits by that factor when turning them into timer delays.
 */
#include "LinkClock.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>

namespace linkclock
{
    namespace
    {
        std::atomic<double> clockSpeed { 1.0 };
    }

    double nowMs()
    {
        return juce::Time::getMillisecondCounterHiRes() * clockSpeed.load();
    }

    int realMs (double linkMs)
    {
        // At speed 4, a wait of 10 link ms gives ceil(2.5) = 3 real ms; a wait of zero or less
        // still gives 1.
        return juce::jmax (1, (int) std::ceil (linkMs / clockSpeed.load()));
    }

    double speed()
    {
        return clockSpeed.load();
    }

    void setSpeed (double timesRealTime)
    {
        // Speeds below 1 are raised to 1.
        clockSpeed = juce::jmax (1.0, timesRealTime);
    }
}
