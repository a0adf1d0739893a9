#pragma once

#include <juce_core/juce_core.h>

/** The job of a download and the kind of its result. */
enum class DownloadMode
{
    Catalogue = 0,
    FirmwareFile = 1
};

/** The catalogue's firmware for the connected product. */
struct FirmwareEntry
{
    juce::String version;
    juce::String date;
    juce::String url;
    juce::String product;
    bool valid = false;
};
