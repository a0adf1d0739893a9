// The main component's firmware update check: downloads and the question that offers an upgrade.
#include "MainComponent.h"
#include "QuestionBox.h"

#include "device/MidiController.h"
#include "firmware/FileDownloadThread.h"
#include "firmware/FirmwareVersion.h"
#include "pages/Upgrader.h"

namespace
{
    /** A download's result, posted from the download thread to the main component. */
    class DownloadResultMessage : public juce::Message
    {
    public:
        explicit DownloadResultMessage (const FileDownloadThread::Result& r) : result (r) {}

        const FileDownloadThread::Result result;
    };
}

void MainComponent::startDownload (int productKind, const juce::String& url, DownloadMode mode)
{
    downloadThread.reset();

    downloadThread = std::make_unique<FileDownloadThread> ("fileDwthread");
    catalogueLink = mode == DownloadMode::Catalogue ? link.linkSerial() : -1;
    catalogueAsked = false;
    // The thread is destroyed before this component is, so the callback never outlives it.
    downloadThread->setup (juce::URL (url), mode, productKind, ++downloadSerial, [this] (const FileDownloadThread::Result& r)
    {
        postDownloadResult (r);
    });
    downloadThread->startThread (juce::Thread::Priority::high);
}

void MainComponent::checkForUpdates()
{
    auto* upgrader = getUpgrader();

    if (! products::isProduct (link.productKind()))
    {
        if (upgrader != nullptr)
            upgrader->showUpdateAnswer ("Connect an interface first: the catalogue is asked for its firmware.");
        return;
    }

    if (upgrader != nullptr)
        upgrader->showUpdateAnswer ("Asking the firmware catalogue...");

    startDownload (link.productKind(), catalogueUrl, DownloadMode::Catalogue);
    catalogueAsked = true;
}

void MainComponent::postDownloadResult (const FileDownloadThread::Result& result)
{
    // Runs on the download thread: it only posts.
    postMessage (new DownloadResultMessage (result));
}

void MainComponent::handleMessage (const juce::Message& message)
{
    const juce::MessageManagerLock lock;

    if (const auto* status = dynamic_cast<const PostedStatus*> (&message))
        return setStatusText (status->text);

    const auto* posted = dynamic_cast<const DownloadResultMessage*> (&message);

    // A result of a download that has since been replaced or destroyed is not wanted any more.
    if (posted == nullptr || posted->result.serial != downloadSerial)
        return;

    const auto& result = posted->result;

    if (result.kind == DownloadMode::Catalogue)
    {
        // An answer for a device that has gone, or been replaced since, has nothing to offer.
        if (catalogueLink != link.linkSerial())
            return;

        if (catalogueAsked)
            showCatalogueAnswer (result);

        if (result.isUsable())
            offerFirmwareUpdate (result.entry);
    }
    else if (result.kind == DownloadMode::FirmwareFile && result.isUsable())
    {
        // The running upgrade programs its own image; a firmware arriving meanwhile is not taken.
        if (link.isUpgrading())
            return;

        // The download is over: its "Downloading firmware file..." goes from the status line, which shows the
        // parse's result next. Posted, as the page posts that.
        postStatus ("-");

        if (auto* upgrader = getUpgrader())
            upgrader->loadDownloadedFirmware (result.text);
    }
}

void MainComponent::showCatalogueAnswer (const FileDownloadThread::Result& result)
{
    auto* upgrader = getUpgrader();

    if (upgrader == nullptr)
        return;

    if (result.failure == FileDownloadThread::Failure::unreachable)
        return upgrader->showUpdateAnswer ("The firmware catalogue could not be reached: check the network connection and try again.");

    if (result.failure == FileDownloadThread::Failure::nothingOffered)
        return upgrader->showUpdateAnswer ("The firmware catalogue offers no firmware for this interface.");

    const auto& entry = result.entry;
    const auto release = "V" + entry.version + (entry.date.isNotEmpty() ? ", released " + entry.date : juce::String());
    const auto order = firmwareversion::compare (entry.version, link.firmwareVersionText());

    if (link.mode() != LinkMode::bootloader && order == 0)
        upgrader->showUpdateAnswer ("You have the latest firmware (" + release + ").");
    else if (link.mode() != LinkMode::bootloader && order < 0)
        upgrader->showUpdateAnswer ("The catalogue offers " + release + ", older than the V" + link.firmwareVersionText()
                                    + " your interface runs.");
    else
        upgrader->showUpdateAnswer ("The catalogue offers " + release + ".");
}

void MainComponent::offerFirmwareUpdate (const FirmwareEntry& entry)
{
    const auto application = link.mode() != LinkMode::bootloader;
    const auto order = firmwareversion::compare (entry.version, link.firmwareVersionText());

    if (application && order == 0)
        return;

    // The maker may withdraw a release by offering an older one again: it is offered, but never called new.
    const auto older = application && order < 0;
    const juce::String title (! application ? "Firmware available" : older ? "An older firmware is offered" : "New firmware available");

    // The catalogue's text is joined in as it is, never used as a format.
    const auto text = ! application
        ? juce::String ("Your product is in bootloader mode, would you like to upgrade it ?")
        : older
        ? "The firmware catalogue offers V" + entry.version + " for the connected product. V" + entry.version
              + " is older than the V" + link.firmwareVersionText() + " your interface runs; install it only if you want to go back."
        : "A new firmware is available (Version " + entry.version
              + ") for the connected product, would you like to upgrade your product (current firmware is "
              + juce::String::formatted ("V%1.1f", (double) link.firmwareVersion()) + ") ?";

    QuestionBox::ask ({ juce::MessageBoxIconType::InfoIcon, title, text, "No", older ? "Yes, go back" : "Yes, upgrade", false },
                      [safe = juce::Component::SafePointer<MainComponent> (this), entry] (bool upgrade)
                      {
                          if (! upgrade || safe == nullptr)
                              return;

                          safe->showTab (FirmwareTab);
                          auto& c = safe->link;
                          safe->postStatus ("Downloading firmware file...");
                          safe->startDownload (c.productKind(), entry.url, DownloadMode::FirmwareFile);
                      });
}
