#pragma once

/** The tool's name and version, the same for every front end. */
namespace appinfo
{
    constexpr const char* name = "QxPORT Tools";
    constexpr const char* version = "3.6";
}
