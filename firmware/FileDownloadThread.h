#pragma once

#include "FirmwareEntry.h"

#include <juce_core/juce_core.h>

#include <functional>

/**
    Fetches the firmware catalogue or a firmware file, once, off the message thread, and hands a
    usable result to whoever started it. Destroying it interrupts a download in progress.
*/
class FileDownloadThread : public juce::Thread
{
public:
    explicit FileDownloadThread (const juce::String& name);
    ~FileDownloadThread() override;

    /** Why a download gave nothing usable. */
    enum class Failure
    {
        none,
        unreachable,        // no whole body came: no connection, an error status, a body cut short
        nothingOffered      // a catalogue came, but with no valid release for the product
    };

    /** What a download produced, tagged with the serial of the request that asked for it. */
    struct Result
    {
        int serial = 0;
        DownloadMode kind = DownloadMode::Catalogue;
        juce::String text;          // FirmwareFile: the file's whole text
        FirmwareEntry entry;        // Catalogue: the entry found for the product
        Failure failure = Failure::none;

        bool isUsable() const       { return failure == Failure::none; }
    };

    /** Called on the download thread, at most once, with the result, usable or not; it must only hand it on.
        A download told to stop calls nothing. */
    using ResultCallback = std::function<void (const Result&)>;

    void setup (const juce::URL& url, DownloadMode downloadMode, int kind, int requestSerial, ResultCallback callback);
    void run() override;

    /** The body at targetUrl, or empty when it cannot be fetched whole: anything but a 200, a body that ends
        short of what the server announced or with a transport error, or a thread told to stop. */
    juce::String download();

    /** Reads a catalogue into entry and returns it. */
    FirmwareEntry parseCatalogue (const juce::String& text);

    /** The catalogue reading on its own: the fields of the product's releases, later ones winning. */
    static FirmwareEntry parseCatalogue (const juce::String& text, int productKind, FirmwareEntry entry);

    /** Where a redirect's Location leads from the address that sent it (RFC 3986, section 5.2). */
    static juce::String resolveRedirect (const juce::String& base, const juce::String& location);

    /** Firmware comes only over HTTPS, or plain HTTP from this machine itself. */
    static bool isAllowedAddress (const juce::String& address);

    /** Whether a redirect from one address to another may be followed: the new address must be allowed, and plain
        HTTP is only ever reached from plain HTTP on this machine; nothing leads from HTTPS back to it. */
    static bool mayFollowRedirect (const juce::String& from, const juce::String& to);

    /** Bodies of this many characters or fewer are not worth handing over. */
    static constexpr int minimumLength = 50;
    static constexpr int connectionTimeoutMs = 3000;
    static constexpr int maxRedirects = 5;
    static constexpr int exitWaitMs = 2000;
    /** Far more than any catalogue or HEX file of these interfaces (the largest is 0.7 MB): a body that
        grows past it is dropped, so that a server that never stops sending cannot fill the memory. */
    static constexpr std::size_t maxBodyBytes = 8 * 1024 * 1024;

    juce::URL targetUrl;
    ResultCallback onResult;
    DownloadMode mode = DownloadMode::Catalogue;
    int productKind = 255;
    FirmwareEntry entry;

    /** The request's serial, handed back with its result to tell it from those of earlier requests. */
    int serial = 0;

private:
    juce::String readWholeBody (juce::WebInputStream& stream, int status);

    juce::CriticalSection streamLock;
    juce::WebInputStream* activeStream = nullptr;   // the stream being read, for cancelling from another thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDownloadThread)
};
