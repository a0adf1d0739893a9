#pragma once

#include "FirmwareEntry.h"

#include <juce_core/juce_core.h>

/** Fetches the firmware catalogue or a firmware file in the background. */
class FileDownloadThread : public juce::Thread
{
public:
    explicit FileDownloadThread (const juce::String& name) : juce::Thread (name) {}
    ~FileDownloadThread() override { stopThread (2000); }

    void run() override {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDownloadThread)
};
