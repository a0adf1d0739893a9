/*
 * The application's name and version, shown as the window title and printed for --version.
 */
#pragma once

namespace appinfo
{
    constexpr const char* name = "QxPORT Tools";
    constexpr const char* version = "3.6";
}
