#include "HexFileParser.h"

#include "TextFromBytes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
    using hexfile::FlashGeometry;
    using hexfile::Image;
    using hexfile::Result;

    constexpr std::size_t markerLength = 12;
    constexpr std::uint8_t markerWord[] = { 0xC0, 0xDE, 0xFA, 0xCE };

    constexpr int recordData = 0x00;
    constexpr int recordEndOfFile = 0x01;
    constexpr int recordExtendedLinearAddress = 0x04;

    /** Value of each character below 256 as a hexadecimal digit, upper or lower case; -1 for anything else. */
    constexpr auto hexDigits = []
    {
        std::array<std::int8_t, 256> digits {};

        for (int c = 0; c < 256; ++c)
            digits[(std::size_t) c] = (std::int8_t) (c >= '0' && c <= '9' ? c - '0'
                                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                          : -1);
        return digits;
    }();

    /** A character is a byte of a plain ASCII line or a code point of any other line. */
    template <typename Char>
    int hexDigit (Char c)
    {
        const auto code = (std::uint32_t) c;
        return code < hexDigits.size() ? hexDigits[code] : -1;
    }

    /** Hexadecimal digits among the characters; anything else is skipped, no digits read as 0. */
    template <typename Char>
    std::uint32_t readHex (const Char* chars, std::size_t count)
    {
        std::uint32_t value = 0;

        for (std::size_t i = 0; i < count; ++i)
        {
            const auto digit = hexDigit (chars[i]);

            if (digit >= 0)
                value = (value << 4) | (std::uint32_t) digit;
        }

        return value;
    }

    //==============================================================================
    /**
        The lines of a text in memory or of a stream, as bytes: lines end at LF, CR, CR LF, a NUL
        or where the bytes run out. A stream is read a block at a time; a line is handed out whole.
    */
    class LineReader
    {
    public:
        LineReader (const void* data, std::size_t size)
            : bytes (static_cast<const std::uint8_t*> (data)), limit (size)
        {
        }

        explicit LineReader (juce::InputStream& stream) : source (&stream), buffer (blockSize)
        {
            bytes = buffer.data();
        }

        /** Moves to the next line; false when no byte is left. */
        bool next()
        {
            if (afterCarriageReturn)
            {
                // A CR ended the last block: a LF starting the next one belongs to it.
                afterCarriageReturn = false;

                if ((position < limit || readMore()) && bytes[position] == '\n')
                    ++position;
            }

            if (position == limit && (source == nullptr || source->isExhausted()))
                return false;

            auto end = position;

            for (;;)
            {
                while (end < limit && ! isLineEnd (bytes[end]))
                    ++end;

                if (end < limit)
                    break;

                const auto scanned = end - position;

                if (! readMore())
                {
                    // Nothing more to read: the line ends with the bytes.
                    lineStart = position;
                    lineLength = scanned;
                    position = limit;
                    return true;
                }

                end = position + scanned;
            }

            lineStart = position;
            lineLength = end - position;
            position = end + 1;

            if (bytes[end] == '\r')
            {
                if (position == limit)
                    afterCarriageReturn = true;
                else if (bytes[position] == '\n')
                    ++position;
            }

            return true;
        }

        const std::uint8_t* line() const    { return bytes + lineStart; }
        std::size_t length() const          { return lineLength; }

        /** Starts again at the first line; false when a stream cannot go back. */
        bool rewind()
        {
            position = lineStart = lineLength = 0;
            afterCarriageReturn = false;

            if (source == nullptr)
                return true;

            limit = 0;
            return source->setPosition (0);
        }

    private:
        static bool isLineEnd (std::uint8_t b)
        {
            return b == '\n' || b == '\r' || b == 0;
        }

        /** Reads the next block behind the bytes not yet handed out; false when the stream gives nothing. */
        bool readMore()
        {
            if (source == nullptr)
                return false;

            // The unread bytes, a line begun, move to the front; a line longer than a block grows the buffer.
            const auto unread = limit - position;

            if (position > 0)
                std::memmove (buffer.data(), buffer.data() + position, unread);

            position = 0;
            limit = unread;

            if (buffer.size() - limit < blockSize)
                buffer.resize (std::max (buffer.size() * 2, limit + blockSize));

            bytes = buffer.data();
            const auto count = source->read (buffer.data() + limit, (int) blockSize);

            if (count <= 0)
                return false;

            limit += (std::size_t) count;
            return true;
        }

        static constexpr std::size_t blockSize = 1 << 16;

        juce::InputStream* source = nullptr;
        std::vector<std::uint8_t> buffer;
        const std::uint8_t* bytes = nullptr;
        std::size_t position = 0, limit = 0;
        std::size_t lineStart = 0, lineLength = 0;
        bool afterCarriageReturn = false;
    };

    //==============================================================================
    /** What one record did; for a refusal the error text, or what the line-numbered errors need. */
    struct Step
    {
        enum Outcome { accepted, endOfFile, refused, damaged, overwrites };

        Outcome outcome = accepted;
        const char* error = nullptr;        // refused: the text
    };

    /** The record after the colon as bytes: count, address (2), type, data, checksum. */
    using RecordBytes = std::array<std::uint8_t, 5 + 255>;

    /**
        Decodes the line after its colon: true when it holds exactly the bytes its count announces, each as two
        hexadecimal digits; intact then tells whether they sum to 0, as the checksum makes them.
    */
    bool decodeWhole (const std::uint8_t* line, std::size_t size, RecordBytes& bytes, bool& intact)
    {
        if (size < 11)
            return false;

        const auto countHigh = hexDigit (line[1]);
        const auto countLow = hexDigit (line[2]);

        if ((countHigh | countLow) < 0 || size != 11 + 2 * (std::size_t) ((countHigh << 4) | countLow))
            return false;

        const auto count = (size - 1) / 2;
        int digits = 0;     // ORs every digit: negative once any character is not one
        unsigned sum = 0;

        for (std::size_t i = 0; i < count; ++i)
        {
            const auto high = hexDigit (line[1 + 2 * i]);
            const auto low = hexDigit (line[2 + 2 * i]);
            digits |= high | low;
            bytes[i] = (std::uint8_t) (high * 16 + low);     // no shift: a digit may be -1
            sum += bytes[i];
        }

        intact = (sum & 0xFF) == 0;
        return digits >= 0;
    }

    /** One parse: where the records so far have put their bytes, and which bytes they wrote. */
    class Records
    {
    public:
        static constexpr std::uint32_t nothingWatched = 0xFFFFFFFF;

        /** A watched image index makes the parse note the first line that writes it. */
        Records (FlashGeometry flash, Image& imageToFill, std::uint32_t watchedIndex = nothingWatched)
            : geometry (flash), image (imageToFill), written ((imageToFill.size() + 63) / 64), watched (watchedIndex)
        {
            image.fill (0xFF);
        }

        /** The next line's record. */
        Step parseLine (const std::uint8_t* bytes, std::size_t size)
        {
            ++lineNumber;
            RecordBytes record;
            auto intact = false;

            // A whole record, as every line of a real file is, is plain ASCII and read as it stands.
            if (size > 0 && bytes[0] == ':' && decodeWhole (bytes, size, record, intact))
                return check ({ record[0], (std::uint32_t) ((record[1] << 8) | record[2]), record[3], size - 11 }, intact, record);

            if (size <= longestPlainLine && std::all_of (bytes, bytes + size, [] (std::uint8_t b) { return b < 0x80; }))
                return parseDamaged (bytes, size);

            // Any other line is read as the text textFromBytes makes of it, by character.
            const auto text = textFromBytes (bytes, size);
            std::vector<juce::juce_wchar> chars;
            chars.reserve ((std::size_t) text.length());

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
                chars.push_back (p.getAndAdvance());

            return parseDamaged (chars.data(), chars.size());
        }

        std::uint32_t lineNumber = 0;       // of the line parsed last, from 1
        std::uint32_t length = 0;           // image index just past the highest byte written
        std::uint32_t conflictIndex = 0;    // overwrites: the image index written with another byte
        std::uint32_t watchedBy = 0;        // the first line that wrote the watched index, 0 for none yet

    private:
        static constexpr std::size_t longestPlainLine = 1 << 20;

        /** What the checks look at; dataLength counts the characters between the type and the last two. */
        struct Fields
        {
            std::uint32_t byteCount, address, recordType;
            std::size_t dataLength;
        };

        /**
            A line that is no whole record: damaged, unless it is no record at all. Its fields are read leniently by
            position, so that a check that fails on them still gives its own error.
        */
        template <typename Char>
        Step parseDamaged (const Char* line, std::size_t size)
        {
            if (size == 0)
                return refuse ("Error 1: Empty line");

            if (line[0] != ':')
                return refuse ("Error 2: Fw Hex line does not start with ':'");

            // A field that the line is too short to fill is shorter or empty.
            const auto field = [line, size] (std::size_t begin, std::size_t end)
            {
                return begin < size ? readHex (line + begin, std::min (end, size) - begin) : 0u;
            };

            RecordBytes none;
            return check ({ field (1, 3), field (3, 7), field (7, 9), size >= 12 ? size - 11 : 0 }, false, none);
        }

        /** The checks in their order, the checksum after those that name a field; then what the record does. */
        Step check (Fields f, bool intact, const RecordBytes& record)
        {
            switch (f.recordType)
            {
                case recordExtendedLinearAddress:
                    if (f.byteCount != 2)
                        return refuse ("Error 3: Line with Base address should be lenght = 2");

                    if (! intact)
                        return { Step::damaged };

                    baseAddress = (std::uint32_t) ((record[4] << 8) | record[5]) << 16;
                    return {};

                case recordData:
                {
                    if (f.dataLength / 2 != f.byteCount)
                        return refuse ("Error 4: Lenght of line does not match with data lenght");

                    if (f.byteCount % 4 != 0)
                        return refuse ("Error 5: Lenght of line is not multiple of word");

                    const auto deviceAddress = f.address + baseAddress;

                    if (deviceAddress < products::applicationStart || deviceAddress >= geometry.flashEnd)
                        return refuse ("Error 6: Base address is out of range");

                    const auto start = deviceAddress - products::applicationStart;

                    // The image never outgrows the application flash, so no byte lands outside the buffer.
                    const auto capacity = std::min (geometry.appSize, (std::uint32_t) image.size());

                    if (start > capacity || f.byteCount > capacity - start)
                        return refuse ("Error 7: Program Flash size out of range");

                    if (! intact)
                        return { Step::damaged };

                    return write (start, record.data() + 4, f.byteCount);
                }

                case recordEndOfFile:
                    if (! intact)
                        return { Step::damaged };

                    return { Step::endOfFile };

                default:
                    if (! intact)
                        return { Step::damaged };

                    return {};
            }
        }

        /** A data record's bytes into the image: a byte written before may only be written again unchanged. */
        Step write (std::uint32_t start, const std::uint8_t* bytes, std::uint32_t count)
        {
            if (count == 0)
                return {};

            const auto end = start + count;

            // A word of the bitmap at a time; only bytes written before are compared, one by one.
            for (auto first = start; first < end;)
            {
                const auto last = std::min (end, (first | 63) + 1);
                const auto span = last - first;
                const auto mask = (span == 64 ? ~std::uint64_t (0) : (std::uint64_t (1) << span) - 1) << (first & 63);
                auto& word = written[first >> 6];

                if ((word & mask) != 0)
                    for (auto index = first; index < last; ++index)
                        if ((word >> (index & 63) & 1) != 0 && image[index] != bytes[index - start])
                        {
                            conflictIndex = index;
                            return { Step::overwrites };
                        }

                word |= mask;
                first = last;
            }

            std::memcpy (image.data() + start, bytes, count);
            length = std::max (length, end);

            if (watchedBy == 0 && watched - start < count)
                watchedBy = lineNumber;

            return {};
        }

        static Step refuse (const char* error)
        {
            return { Step::refused, error };
        }

        FlashGeometry geometry;
        Image& image;
        std::vector<std::uint64_t> written;     // a bit per image byte
        std::uint32_t watched;
        std::uint32_t baseAddress = 0;
    };

    /** Names the earlier line that wrote the byte: found by reading the lines before the later one again. */
    juce::String overwriteError (LineReader& lines, FlashGeometry geometry, Image& image, std::uint32_t lineNumber, std::uint32_t index)
    {
        std::uint32_t earlier = 0;

        if (lines.rewind())
        {
            Records again (geometry, image, index);

            while (again.watchedBy == 0 && again.lineNumber + 1 < lineNumber && lines.next()
                    && again.parseLine (lines.line(), lines.length()).outcome == Step::accepted)
            {
            }

            earlier = again.watchedBy;
        }

        // A file changed meanwhile may no longer tell.
        const auto which = earlier > 0 ? "line " + juce::String (earlier) : juce::String ("an earlier line");
        return "Error 12: Line " + juce::String (lineNumber) + " overwrites " + which + " with different data";
    }

    Result parseLines (LineReader& lines, FlashGeometry geometry, std::uint8_t productCode, Image& image)
    {
        Records records (geometry, image);

        // What follows the end-of-file record is never parsed.
        while (lines.next())
        {
            const auto step = records.parseLine (lines.line(), lines.length());

            switch (step.outcome)
            {
                case Step::accepted:
                    continue;

                case Step::refused:
                    return { step.error, 0 };

                case Step::damaged:
                    return { "Error 11: Wrong checksum in line " + juce::String (records.lineNumber), 0 };

                case Step::overwrites:
                    return { overwriteError (lines, geometry, image, records.lineNumber, records.conflictIndex), 0 };

                case Step::endOfFile:
                    break;
            }

            const auto productId = hexfile::findProductId (image, records.length);

            if (productId == hexfile::noProductId)
                return { "Error 8: Product ID Not found in firmware file", 0 };

            if (productId != productCode)
                return { "Error 9: Product ID in firmware does not match connected product ID", records.length };

            return { {}, records.length };
        }

        return { "Error 10: Missing last line code 0x01", 0 };
    }
}

//==============================================================================
std::uint8_t hexfile::findProductId (const Image& image, std::uint32_t length)
{
    const auto lastStart = std::min ((std::size_t) length, image.size() - markerLength + 1);

    for (std::size_t i = 0; i < lastStart; ++i)
    {
        const auto* p = image.data() + i;

        if (std::equal (std::begin (markerWord), std::end (markerWord), p)
             && std::equal (std::begin (markerWord), std::end (markerWord), p + 8))
            return p[4];
    }

    return noProductId;
}

hexfile::Result hexfile::parseText (const juce::String& text, FlashGeometry geometry, std::uint8_t productCode, Image& image)
{
    LineReader lines (text.toRawUTF8(), text.getNumBytesAsUTF8());
    return parseLines (lines, geometry, productCode, image);
}

hexfile::Result hexfile::parseFile (const juce::String& path, FlashGeometry geometry, std::uint8_t productCode, Image& image)
{
    // The file chooser's text ends each path with a line feed.
    const auto trimmed = path.endsWithChar ('\n') ? path.dropLastCharacters (1) : path;
    const Result notFound { "Error 0: File not found", 0 };

    if (trimmed.isEmpty())
        return notFound;

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (trimmed);

    if (file.isDirectory() || ! file.existsAsFile())
        return notFound;

    juce::FileInputStream stream (file);

    if (stream.failedToOpen())
    {
        // Nothing can be read: an empty first line, or no line at all in an empty file.
        image.fill (0xFF);
        return { file.getSize() == 0 ? "Error 10: Missing last line code 0x01" : "Error 1: Empty line", 0 };
    }

    LineReader lines (stream);
    return parseLines (lines, geometry, productCode, image);
}
