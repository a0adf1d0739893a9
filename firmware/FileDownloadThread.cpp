#include "FileDownloadThread.h"

#include "TextFromBytes.h"
#include "ui/MainComponent.h"

namespace
{
    const char* productKeyOf (int kind)
    {
        switch (kind)
        {
            case 1:  return "q2portpro";
            case 2:  return "q4portpro";
            case 3:  return "q6portpro";
            case 4:  return "q8portpro";
            default: return nullptr;
        }
    }

    juce::String hostOf (const juce::String& address)
    {
        auto authority = address.fromFirstOccurrenceOf ("://", false, false).upToFirstOccurrenceOf ("/", false, false)
                                .upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
        authority = authority.fromLastOccurrenceOf ("@", false, false);

        if (authority.startsWith ("["))
            return authority.upToFirstOccurrenceOf ("]", true, false).toLowerCase();

        return authority.upToFirstOccurrenceOf (":", false, false).toLowerCase();
    }

    bool isLoopbackHost (const juce::String& host)
    {
        if (host == "localhost" || host == "[::1]")
            return true;

        const auto parts = juce::StringArray::fromTokens (host, ".", "");

        return parts.size() == 4 && parts[0] == "127"
            && std::all_of (parts.begin(), parts.end(), [] (const juce::String& p)
               {
                   return p.isNotEmpty() && p.containsOnly ("0123456789") && p.getIntValue() <= 255;
               });
    }

    /** How deep arrays and objects nest in a JSON text, strings skipped. */
    int nestingDepth (const juce::String& text)
    {
        int depth = 0, deepest = 0;
        bool inString = false, escaped = false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (inString)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            }
            else if (c == '"')
            {
                inString = true;
            }
            else if (c == '[' || c == '{')
            {
                deepest = juce::jmax (deepest, ++depth);
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
        }

        return deepest;
    }

    /** A redirect's Location, absolute or relative to the address it came from. */
    juce::String resolveLocation (const juce::String& base, const juce::String& location)
    {
        if (location.contains ("://"))
            return location;

        const auto origin = base.upToFirstOccurrenceOf ("://", true, false)
                          + base.fromFirstOccurrenceOf ("://", false, false).upToFirstOccurrenceOf ("/", false, false);

        if (location.startsWith ("/"))
            return origin + location;

        return base.upToLastOccurrenceOf ("/", true, false) + location;
    }
}

FileDownloadThread::FileDownloadThread (const juce::String& name) : juce::Thread (name)
{
}

FileDownloadThread::~FileDownloadThread()
{
    signalThreadShouldExit();

    {
        const juce::ScopedLock sl (streamLock);

        if (activeStream != nullptr)
            activeStream->cancel();
    }

    stopThread (exitWaitMs);
}

void FileDownloadThread::setup (const juce::URL& url, MainComponent* ownerComponent, DownloadMode downloadMode, int kind)
{
    targetUrl = url;
    owner = ownerComponent;
    mode = downloadMode;
    productKind = kind;

    if (mode == DownloadMode::Catalogue)
        entry = {};
}

bool FileDownloadThread::isAllowedAddress (const juce::String& address)
{
    const auto scheme = address.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
    const auto host = hostOf (address);

    if (host.isEmpty() || ! address.contains ("://"))
        return false;

    return scheme == "https" || (scheme == "http" && isLoopbackHost (host));
}

juce::String FileDownloadThread::download()
{
    auto address = targetUrl.toString (true);

    if (address.isEmpty())
        return {};

    // Redirects are followed here, not by the network layer, so that none can leave HTTPS.
    for (int hop = 0; hop <= maxRedirects; ++hop)
    {
        if (! isAllowedAddress (address) || threadShouldExit())
            return {};

        juce::WebInputStream stream (juce::URL (address), false);
        stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (0);

        {
            const juce::ScopedLock sl (streamLock);

            if (threadShouldExit())
                return {};

            activeStream = &stream;
        }

        const auto release = [this]
        {
            const juce::ScopedLock sl (streamLock);
            activeStream = nullptr;
        };

        if (! stream.connect (nullptr))
        {
            release();
            return {};
        }

        const auto status = stream.getStatusCode();

        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
        {
            const auto location = stream.getResponseHeaders().getValue ("Location", {}).trim();
            release();

            if (location.isEmpty())
                return {};

            address = resolveLocation (address, location);
            continue;
        }

        juce::MemoryOutputStream body;
        char buffer[8192];

        while (! threadShouldExit() && ! stream.isExhausted())
        {
            const auto read = stream.read (buffer, (int) sizeof (buffer));

            if (read <= 0)
                break;

            if (body.getDataSize() + (std::size_t) read > maxBodyBytes)
            {
                release();
                return {};
            }

            body.write (buffer, (size_t) read);
        }

        release();
        return threadShouldExit() ? juce::String() : textFromBytes (body.getData(), body.getDataSize());
    }

    return {};
}

FirmwareEntry FileDownloadThread::parseCatalogue (const juce::String& text)
{
    entry = parseCatalogue (text, productKind, entry);
    return entry;
}

FirmwareEntry FileDownloadThread::parseCatalogue (const juce::String& text, int kind, FirmwareEntry found)
{
    const auto* key = productKeyOf (kind);

    if (key == nullptr)
        return found;

    // A catalogue nests three deep; the JSON reader recurses once a level, so a far deeper text would exhaust the stack.
    constexpr int maxNesting = 64;
    const auto root = nestingDepth (text) > maxNesting ? juce::var() : juce::JSON::parse (text);
    const auto* versions = root.getDynamicObject() != nullptr ? root["versions"].getArray() : nullptr;

    if (versions != nullptr)
    {
        for (const auto& element : *versions)
        {
            auto* release = element.getDynamicObject();

            if (release == nullptr)
                continue;

            if (release->hasProperty ("product"))
            {
                if (release->getProperty ("product").toString() != key)
                    continue;

                found.product = release->getProperty ("product").toString();
            }

            if (release->hasProperty ("version"))
            {
                const auto version = release->getProperty ("version").toString();

                if (version.getDoubleValue() < 0.0)
                    continue;

                found.version = version;
            }

            if (release->hasProperty ("url"))
                found.url = release->getProperty ("url").toString();

            if (release->hasProperty ("date"))
                found.date = release->getProperty ("date").toString();
        }
    }

    if (found.url.length() > 10 && found.date.isNotEmpty() && found.product.isNotEmpty() && found.version.isNotEmpty()
         && isAllowedAddress (found.url))
        found.valid = true;

    return found;
}

void FileDownloadThread::run()
{
    const auto text = download();

    if (text.length() > minimumLength && ! threadShouldExit() && owner != nullptr)
    {
        if (mode == DownloadMode::Catalogue)
        {
            if (parseCatalogue (text).valid)
                owner->postDownloadResult ((int) DownloadMode::Catalogue, {}, entry);
        }
        else
        {
            owner->postDownloadResult ((int) DownloadMode::FirmwareFile, text, {});
        }
    }

    signalThreadShouldExit();
    wait (exitWaitMs);
}
