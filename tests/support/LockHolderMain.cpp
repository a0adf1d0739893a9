// qx_lock_holder SERIAL PROGRAM ACTIVITY: another program that holds an interface, for the tests. It takes the
// interface's lock as that program would (ACTIVITY: using, writing or upgrading), says "held" on standard output and
// waits to be killed.
#include "device/InterfaceLock.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: qx_lock_holder SERIAL PROGRAM using|writing|upgrading" << std::endl;
        return 2;
    }

    const juce::String activity (argv[3]);
    InterfaceLock::setProgramName (argv[2]);
    InterfaceLock lock (activity == "upgrading" ? InterfaceLock::Activity::upgrading
                        : activity == "writing" ? InterfaceLock::Activity::writingSettings
                                                : InterfaceLock::Activity::inUse);

    if (! lock.take (argv[1]))
    {
        std::cerr << lock.refusal().text() << std::endl;
        return 1;
    }

    std::cout << "held" << std::endl;

    for (;;)
        juce::Thread::sleep (60 * 1000);
}
