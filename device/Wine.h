#pragma once

namespace wine
{
    /** Whether the program runs under Wine rather than on Windows itself; false on every other system. */
    bool isRunning();
}
