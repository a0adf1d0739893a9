// The catalogue reader fed arbitrary text, as a catalogue server might answer: it never fails, and it
// offers an entry only when the entry is complete, for the product asked about, and fetched over HTTPS.
#include "FuzzSupport.h"
#include "firmware/FileDownloadThread.h"
#include "firmware/TextFromBytes.h"

namespace
{
    using fuzz::check;

    const char* const productKeys[] = { "q2portpro", "q4portpro", "q6portpro", "q8portpro" };
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The body as the download hands it over.
    const auto text = textFromBytes (data, size);

    for (const int kind : { 1, 2, 3, 4, 255 })
    {
        const auto entry = FileDownloadThread::parseCatalogue (text, kind, {});

        if (kind == 255)
        {
            check (! entry.valid && entry.product.isEmpty() && entry.url.isEmpty());
            continue;
        }

        if (entry.product.isNotEmpty())
            check (entry.product == productKeys[kind - 1]);

        if (entry.valid)
            check (entry.url.length() > 10 && FileDownloadThread::isAllowedAddress (entry.url)
                   && entry.version.isNotEmpty() && entry.version.getDoubleValue() >= 0.0 && entry.date.isNotEmpty());
    }

    return 0;
}
