/*
 * Fetches one address on its own thread and reports through the callback given to setup; run reads
 * the address, mode, product kind and serial that setup stored. download follows redirects itself,
 * with isAllowedAddress and mayFollowRedirect vetting each hop, and readWholeBody accepts only a
 * complete 200 body within maxBodyBytes. In firmware mode the text itself is the result; in
 * catalogue mode parseCatalogue folds it into entry. activeStream, guarded by streamLock, is
 * shared with the destructor so that it can cancel a connection under way.
 */
#include "FileDownloadThread.h"

#include "TextFromBytes.h"

#include "device/StrictJsonVar.h"

namespace
{
    // Maps the kind given to setup to the product name a catalogue release must carry. Any kind
    // other than 1 to 4 gives nullptr, and parseCatalogue then returns its entry untouched.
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

    /** Digits with at most one decimal point, optionally signed: what a release's version is written as. */
    bool isDecimalNumber (const juce::String& text)
    {
        // A leading sign is dropped first. After that, "1.5", "-2" and ".5" pass, while "." (both
        // sides empty) and "1.2.3" (a point left in the fraction) fail.
        const auto digits = text.startsWithChar ('-') || text.startsWithChar ('+') ? text.substring (1) : text;
        const auto point = digits.indexOfChar ('.');
        const auto whole = point < 0 ? digits : digits.substring (0, point);
        const auto fraction = point < 0 ? juce::String() : digits.substring (point + 1);

        return (whole.isNotEmpty() || fraction.isNotEmpty())
            && whole.containsOnly ("0123456789") && fraction.containsOnly ("0123456789");
    }

    /** A release's field as text, as JUCE's variant gives it: a string as it is, a number as JUCE writes it ("1.5"). */
    juce::String textOf (const strictjson::Value& value)
    {
        return strictjson::toVar (value).toString();
    }

    /** An address split as RFC 3986 splits it: scheme ":" "//" authority path "?" query "#" fragment. */
    struct AddressParts
    {
        juce::String scheme, authority, path, query;
        bool hasScheme = false, hasAuthority = false, hasQuery = false;
    };

    AddressParts splitAddress (const juce::String& address)
    {
        AddressParts parts;
        auto rest = address.upToFirstOccurrenceOf ("#", false, false);
        const auto colon = rest.indexOfChar (':');
        const auto firstDelimiter = rest.indexOfAnyOf ("/?#");

        // A scheme counts only when its colon comes before any "/", "?" or "#" and the text starts
        // with a letter. In "a/b:c" the slash comes first, so the whole text stays a relative
        // path.
        if (colon > 0 && (firstDelimiter < 0 || colon < firstDelimiter)
             && juce::CharacterFunctions::isLetter (rest[0])
             && rest.substring (0, colon).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
        {
            parts.hasScheme = true;
            parts.scheme = rest.substring (0, colon);
            rest = rest.substring (colon + 1);
        }

        if (rest.startsWith ("//"))
        {
            rest = rest.substring (2);
            const auto end = rest.indexOfAnyOf ("/?");
            parts.hasAuthority = true;
            parts.authority = end < 0 ? rest : rest.substring (0, end);
            rest = end < 0 ? juce::String() : rest.substring (end);
        }

        const auto question = rest.indexOfChar ('?');
        parts.path = question < 0 ? rest : rest.substring (0, question);

        if (question >= 0)
        {
            parts.hasQuery = true;
            parts.query = rest.substring (question + 1);
        }

        return parts;
    }

    /** Resolves the "." and ".." segments of a path. */
    juce::String removeDotSegments (const juce::String& path)
    {
        auto segments = juce::StringArray::fromTokens (path, "/", "");
        juce::StringArray output;
        const auto absolute = path.startsWith ("/");

        if (absolute)
            segments.remove (0);

        // ".." drops the last kept segment and never climbs above the root. A final "." or ".."
        // adds an empty segment so the path ends in a slash: "/a/b/../c" gives "/a/c" and
        // "/a/b/.." gives "/a/".
        for (int i = 0; i < segments.size(); ++i)
        {
            const auto& segment = segments[i];
            const auto last = i == segments.size() - 1;

            if (segment == ".")
            {
                if (last)
                    output.add ({});
            }
            else if (segment == "..")
            {
                if (! output.isEmpty())
                    output.remove (output.size() - 1);

                if (last)
                    output.add ({});
            }
            else
            {
                output.add (segment);
            }
        }

        return (absolute ? "/" : "") + output.joinIntoString ("/");
    }

    juce::String joinAddress (const AddressParts& parts)
    {
        juce::String address;

        if (parts.hasScheme)
            address << parts.scheme << ":";

        if (parts.hasAuthority)
            address << "//" << parts.authority;

        address << parts.path;

        if (parts.hasQuery)
            address << "?" << parts.query;

        return address;
    }
}

juce::String FileDownloadThread::resolveRedirect (const juce::String& base, const juce::String& location)
{
    const auto b = splitAddress (base);
    const auto r = splitAddress (location);
    AddressParts t;

    if (r.hasScheme)
    {
        t = r;
        t.path = removeDotSegments (r.path);
    }
    else
    {
        t.hasScheme = b.hasScheme;
        t.scheme = b.scheme;

        if (r.hasAuthority)
        {
            t.hasAuthority = true;
            t.authority = r.authority;
            t.path = removeDotSegments (r.path);
            t.hasQuery = r.hasQuery;
            t.query = r.query;
        }
        else
        {
            t.hasAuthority = b.hasAuthority;
            t.authority = b.authority;

            if (r.path.isEmpty())
            {
                t.path = b.path;
                t.hasQuery = r.hasQuery || b.hasQuery;
                t.query = r.hasQuery ? r.query : b.query;
            }
            else
            {
                if (r.path.startsWith ("/"))
                    t.path = removeDotSegments (r.path);
                else if (b.hasAuthority && b.path.isEmpty())
                    t.path = removeDotSegments ("/" + r.path);
                else
                    t.path = removeDotSegments (b.path.upToLastOccurrenceOf ("/", true, false) + r.path);

                t.hasQuery = r.hasQuery;
                t.query = r.query;
            }
        }
    }

    // The fragment stays with the client; it is never part of a request.
    return joinAddress (t);
}

FileDownloadThread::FileDownloadThread (const juce::String& name) : juce::Thread (name)
{
}

FileDownloadThread::~FileDownloadThread()
{
    // Exit is signalled before the stream is cancelled. download checks threadShouldExit under the
    // same lock before it publishes a stream, so a hop starting after this cancel gives up instead
    // of connecting unwatched.
    signalThreadShouldExit();

    {
        const juce::ScopedLock sl (streamLock);

        if (activeStream != nullptr)
            activeStream->cancel();
    }

    stopThread (exitWaitMs);
}

void FileDownloadThread::setup (const juce::URL& url, DownloadMode downloadMode, int kind, int requestSerial, ResultCallback callback)
{
    targetUrl = url;
    mode = downloadMode;
    productKind = kind;
    serial = requestSerial;
    onResult = std::move (callback);

    // A catalogue result builds on entry, so each catalogue request starts from an empty one. A
    // firmware download leaves the last entry as it was.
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

bool FileDownloadThread::mayFollowRedirect (const juce::String& from, const juce::String& to)
{
    const auto isPlainHttp = [] (const juce::String& address)
    {
        return address.upToFirstOccurrenceOf ("://", false, false).equalsIgnoreCase ("http");
    };

    if (! isAllowedAddress (from) || ! isAllowedAddress (to))
        return false;

    // Allowed plain HTTP is on this machine; a chain that started there may stay there, one that reached HTTPS may not leave it.
    return ! isPlainHttp (to) || isPlainHttp (from);
}

juce::String FileDownloadThread::readWholeBody (juce::WebInputStream& stream, int status)
{
    // Only a 200 carries the file; an error page is no catalogue and no firmware, however long it is.
    if (status != 200)
        return {};

    const auto announced = stream.getTotalLength();     // -1 when the server does not say

    // An announced length over the cap fails before anything is read. A body with no length is
    // held to the same cap chunk by chunk below.
    if (announced > (juce::int64) maxBodyBytes)
        return {};

    juce::MemoryOutputStream body;
    char buffer[8192];

    for (;;)
    {
        if (threadShouldExit())
            return {};

        if (stream.isExhausted())
            break;

        const auto read = stream.read (buffer, (int) sizeof (buffer));

        if (read < 0)
            return {};

        if (body.getDataSize() + (std::size_t) read > maxBodyBytes)
            return {};

        body.write (buffer, (size_t) read);
    }

    // The body is whole only if the transport ended it cleanly (not a dropped connection, a stall past the
    // time-out, or a chunked body without its last chunk) and it is as long as the server announced.
    if (threadShouldExit() || stream.isError())
        return {};

    if (announced >= 0 && (juce::int64) body.getDataSize() != announced)
        return {};

    return textFromBytes (body.getData(), body.getDataSize());
}

juce::String FileDownloadThread::download()
{
    // Any failure returns an empty string. hop runs from 0 to maxRedirects inclusive, so at most
    // maxRedirects + 1 connections are made.
    auto address = targetUrl.toString (true);

    if (address.isEmpty())
        return {};

    // Redirects are followed here, not by the network layer, so that none can leave HTTPS.
    for (int hop = 0; hop <= maxRedirects; ++hop)
    {
        if (! isAllowedAddress (address) || threadShouldExit())
            return {};

        // Not a POST, and the network layer is told to follow no redirects, so every redirect
        // status comes back here to be vetted.
        juce::WebInputStream stream (juce::URL (address), false);
        stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (0);

        {
            const juce::ScopedLock sl (streamLock);

            if (threadShouldExit())
                return {};

            activeStream = &stream;
        }

        // Clears activeStream before the stream, a local of this hop, goes out of scope. Each way
        // out after it was published calls this first, so the destructor never cancels a stream
        // that is already gone.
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

            const auto next = resolveRedirect (address, location);

            if (! mayFollowRedirect (address, next))
                return {};

            address = next;
            continue;
        }

        auto body = readWholeBody (stream, status);
        release();
        return body;
    }

    return {};
}

FirmwareEntry FileDownloadThread::parseCatalogue (const juce::String& text)
{
    entry = parseCatalogue (text, productKind, entry);
    return entry;
}

// Walks every release in order and skips one whose product differs from key. Each field found in a
// kept release overwrites the one before, so the last release listing a field wins. A release with
// no "product" field is not skipped.
FirmwareEntry FileDownloadThread::parseCatalogue (const juce::String& text, int kind, FirmwareEntry found)
{
    const auto* key = productKeyOf (kind);

    if (key == nullptr)
        return found;

    // A catalogue nests three deep; far deeper text is no catalogue, as is any text that is not strict JSON.
    const auto root = strictjson::parse ({ text.toRawUTF8(), text.getNumBytesAsUTF8() }, { 64, 0 }).value;
    const auto* versions = root.find ("versions");     // none unless the root is an object

    if (versions != nullptr)
    {
        for (const auto& release : versions->asArray())     // empty unless an array
        {
            if (! release.isObject())
                continue;

            if (const auto* product = release.find ("product"))
            {
                if (textOf (*product) != key)
                    continue;

                found.product = textOf (*product);
            }

            if (const auto* versionValue = release.find ("version"))
            {
                const auto version = textOf (*versionValue);

                // A version that is no plain decimal number ("nan", "1.2.3", "") spoils its release as a negative one does.
                if (! isDecimalNumber (version) || version.getDoubleValue() < 0.0)
                    continue;

                found.version = version;
            }

            if (const auto* url = release.find ("url"))
                found.url = textOf (*url);

            if (const auto* date = release.find ("date"))
                found.date = textOf (*date);
        }
    }

    // The entry is valid only with all four fields set and a url longer than ten characters that
    // isAllowedAddress accepts. A catalogue therefore cannot point the firmware download at plain
    // HTTP off this machine.
    if (found.url.length() > 10 && found.date.isNotEmpty() && found.product.isNotEmpty() && found.version.isNotEmpty()
         && isAllowedAddress (found.url))
        found.valid = true;

    return found;
}

void FileDownloadThread::run()
{
    const auto text = download();

    if (! threadShouldExit() && onResult != nullptr)
    {
        // Empty text from any download failure lands here as unreachable. Every result carries the
        // serial given to setup.
        if (text.length() <= minimumLength)
            onResult ({ serial, mode, {}, {}, Failure::unreachable });
        else if (mode == DownloadMode::FirmwareFile)
            onResult ({ serial, DownloadMode::FirmwareFile, text, {}, Failure::none });
        else if (parseCatalogue (text).valid)
            onResult ({ serial, DownloadMode::Catalogue, {}, entry, Failure::none });
        else
            onResult ({ serial, DownloadMode::Catalogue, {}, {}, Failure::nothingOffered });
    }

    signalThreadShouldExit();
    wait (exitWaitMs);
}
