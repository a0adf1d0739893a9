// The main component's firmware update check: downloads and the question that offers an upgrade.
#include "MainComponent.h"
#include "QuestionBox.h"

#include "device/MidiController.h"
#include "firmware/FileDownloadThread.h"
#include "pages/Upgrader.h"

namespace
{
    /** A download's result, posted from the download thread to the main component. */
    class AsyncMessageFwCallBacks : public juce::Message
    {
    public:
        AsyncMessageFwCallBacks (const juce::String& resultText, int resultKind, const FirmwareEntry& resultEntry, int downloadSerial)
            : text (resultText), kind (resultKind), entry (resultEntry), serial (downloadSerial)
        {
        }

        const juce::String text;
        const int kind;
        const FirmwareEntry entry;
        const int serial;
    };
}

void MainComponent::startDownload (int productKind, const juce::String& url, DownloadMode mode)
{
    downloadThread.reset();

    downloadThread = std::make_unique<FileDownloadThread> ("fileDwthread");
    catalogueLink = mode == DownloadMode::Catalogue ? link.linkSerial() : -1;
    // The thread is destroyed before this component is, so the callback never outlives it.
    downloadThread->setup (juce::URL (url), mode, productKind, ++downloadSerial, [this] (const FileDownloadThread::Result& r)
    {
        postDownloadResult ((int) r.kind, r.text, r.entry, r.serial);
    });
    downloadThread->startThread (juce::Thread::Priority::high);
}

void MainComponent::postDownloadResult (int kind, const juce::String& text, const FirmwareEntry& entry, int serial)
{
    // Runs on the download thread: it only posts.
    postMessage (new AsyncMessageFwCallBacks (text, kind, entry, serial));
}

void MainComponent::handleMessage (const juce::Message& message)
{
    const juce::MessageManagerLock lock;
    const auto* result = dynamic_cast<const AsyncMessageFwCallBacks*> (&message);

    // A result of a download that has since been replaced or destroyed is not wanted any more.
    if (result == nullptr || result->serial != downloadSerial)
        return;

    if (result->kind == (int) DownloadMode::Catalogue)
    {
        // An answer for a device that has gone, or been replaced since, has nothing to offer.
        if (catalogueLink == link.linkSerial())
            offerFirmwareUpdate (result->entry);
    }
    else if (result->kind == (int) DownloadMode::FirmwareFile)
    {
        // The running upgrade programs its own image; a firmware arriving meanwhile is not taken.
        if (link.isUpgrading())
            return;

        link.postStatus ("-");
        if (auto* upgrader = getUpgrader())
            upgrader->loadDownloadedFirmware (result->text);
    }
}

void MainComponent::offerFirmwareUpdate (const FirmwareEntry& entry)
{
    const auto deviceVersion = link.firmwareVersion;
    const auto offeredVersion = (float) entry.version.getDoubleValue();

    if (! (deviceVersion < offeredVersion || offeredVersion < deviceVersion) && link.linkMode != 0)
        return;

    const auto application = link.linkMode != 0;
    const juce::String title (application ? "New firmware available" : "Firmware available");

    // The catalogue's text is joined in as it is, never used as a format.
    const auto text = application
        ? "A new firmware is available (Version " + entry.version
              + ") for the connected product, would you like to upgrade your product (current firmware is "
              + juce::String::formatted ("V%1.1f", (double) deviceVersion) + ") ?"
        : juce::String ("Your product is in bootloader mode, would you like to upgrade it ?");

    QuestionBox::ask ({ juce::MessageBoxIconType::InfoIcon, title, text, "No", "Yes, upgrade", false },
                      [safe = juce::Component::SafePointer<MainComponent> (this), entry] (bool upgrade)
                      {
                          if (! upgrade || safe == nullptr)
                              return;

                          safe->showTab (FirmwareTab);
                          auto& c = safe->link;
                          c.postStatus ("Downloading firmware file...");
                          safe->startDownload (c.productKind, entry.url, DownloadMode::FirmwareFile);
                      });
}
