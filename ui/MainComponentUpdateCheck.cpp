// The main component's firmware update check: downloads and the question that offers an upgrade.
#include "MainComponent.h"

#include "firmware/FileDownloadThread.h"

void MainComponent::startDownload (int, const juce::String&, DownloadMode)
{
}

void MainComponent::handleMessage (const juce::Message&)
{
}
