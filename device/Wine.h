#pragma once

namespace wine
{
    /** Whether the program runs under Wine rather than on Windows itself; false on every other system. */
    bool isRunning();

    /**
        Under Wine on Linux (x86-64): ends the process at once with that status, through the Linux kernel itself, and
        does not return. Wine's own ways out stop the process's other threads with signals first, and Wine 8 crashes
        when one of them is caught on its way back from a system call (seen: the MIDI driver's threads), so the shell
        would see a segmentation fault instead of the status. Returns at once anywhere else.
    */
    void endProcessOnLinuxHost (int status);
}
