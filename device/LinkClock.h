#pragma once

/**
    The clock the links keep time on: their waits, reply deadlines and looks at the ports, and the command line's
    deadlines. It never goes back. It runs at real speed in the tool; a test may make it run faster, so that every
    wait and deadline shrinks together and a long sequence with its failures is tried in a fraction of the time.
*/
namespace linkclock
{
    /** Milliseconds on the link's clock. */
    double nowMs();

    /** Real milliseconds for a timer to wait that many on the link's clock: at least 1. */
    int realMs (double linkMs);

    /** How many times faster than real time the clock runs: 1 in the tool. */
    double speed();

    /** For tests; call before any link exists. */
    void setSpeed (double timesRealTime);
}
