#pragma once

/** What the Filter and Routing pages let the user do. */
enum class EditState
{
    Normal = 0,
    Off = 1,
    Busy = 2
};
