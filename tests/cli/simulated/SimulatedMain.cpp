/*
    qxport_simulated: the command line exactly as `qxport` runs it, on virtual MIDI ports with simulated interfaces
    instead of the system's. A test build only: it links the simulated interface, which the real tool never does.
    QXPORT_SIM describes what is plugged in (see SimulatedPlatform.h); QXPORT_SIM_STATE=FILE: at the end, what every
    interface holds, as JSON; QXPORT_SIM_CLOCK_SPEED=N: the link's clock runs N times faster, and every wait with it.
*/
#include "SimulatedPlatform.h"

#include "device/LinkClock.h"

int main (int argc, char** argv)
{
    linkclock::setSpeed (juce::SystemStats::getEnvironmentVariable ("QXPORT_SIM_CLOCK_SPEED", "1").getDoubleValue());
    SimulatedPlatform platform (juce::SystemStats::getEnvironmentVariable ("QXPORT_SIM", {}));
    return qxcli::run (argc, argv, platform);
}
