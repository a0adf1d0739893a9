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

    /** The byte two characters give: two digits as they stand, else as readHex reads them. */
    template <typename Char>
    std::uint8_t readByte (const Char* chars)
    {
        const auto high = hexDigit (chars[0]);
        const auto low = hexDigit (chars[1]);

        if ((high | low) >= 0)
            return (std::uint8_t) ((high << 4) | low);

        return (std::uint8_t) readHex (chars, 2);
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
    /** What one record did: accepted, ended the records, or refused with an error text. */
    struct Step
    {
        const char* error = nullptr;
        bool endOfFile = false;
    };

    /** One parse: where the records so far have put their bytes. */
    class Records
    {
    public:
        Records (FlashGeometry flash, Image& imageToFill) : geometry (flash), image (imageToFill)
        {
            image.fill (0xFF);
        }

        /** One line's record. */
        Step parseLine (const std::uint8_t* bytes, std::size_t size)
        {
            // A plain ASCII line, as every line of a real file is, reads as text of a character per byte.
            if (size <= longestPlainLine && std::all_of (bytes, bytes + size, [] (std::uint8_t b) { return b < 0x80; }))
                return parseRecord (bytes, size);

            // Any other line is read as the text textFromBytes makes of it, by character.
            const auto text = textFromBytes (bytes, size);
            std::vector<juce::juce_wchar> chars;
            chars.reserve ((std::size_t) text.length());

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
                chars.push_back (p.getAndAdvance());

            return parseRecord (chars.data(), chars.size());
        }

        std::uint32_t length = 0;

    private:
        static constexpr std::size_t longestPlainLine = 1 << 20;

        template <typename Char>
        Step parseRecord (const Char* line, std::size_t size)
        {
            if (size == 0)
                return { "Error 1: Empty line" };

            if (line[0] != ':')
                return { "Error 2: Fw Hex line does not start with ':'" };

            // Fields by position; a line too short for a field leaves it shorter or empty.
            const auto field = [line, size] (std::size_t begin, std::size_t end)
            {
                return begin < size ? readHex (line + begin, std::min (end, size) - begin) : 0u;
            };

            const auto byteCount = field (1, 3);
            const auto address = field (3, 7);
            const auto recordType = field (7, 9);

            // The data: what follows the type, less the two checksum characters, when more than those follow.
            const auto dataLength = size >= 12 ? size - 11 : 0;
            const auto* data = dataLength > 0 ? line + 9 : line;

            switch (recordType)
            {
                case recordExtendedLinearAddress:
                    if (byteCount != 2)
                        return { "Error 3: Line with Base address should be lenght = 2" };

                    baseAddress = readHex (data, dataLength) << 16;
                    return {};

                case recordData:
                {
                    if (dataLength / 2 != byteCount)
                        return { "Error 4: Lenght of line does not match with data lenght" };

                    if (byteCount % 4 != 0)
                        return { "Error 5: Lenght of line is not multiple of word" };

                    const auto deviceAddress = address + baseAddress;

                    if (deviceAddress < products::applicationStart || deviceAddress >= geometry.flashEnd)
                        return { "Error 6: Base address is out of range" };

                    writeIndex = deviceAddress - products::applicationStart;

                    // The image never outgrows the application flash, so no byte lands outside the buffer.
                    const auto capacity = std::min (geometry.appSize, (std::uint32_t) image.size());

                    if (writeIndex > capacity || byteCount > capacity - writeIndex)
                        return { "Error 7: Program Flash size out of range" };

                    auto* out = image.data() + writeIndex;

                    for (std::uint32_t i = 0; i < byteCount; ++i, data += 2)
                        out[i] = readByte (data);

                    writeIndex += byteCount;
                    return {};
                }

                case recordEndOfFile:
                    length = writeIndex;
                    return { nullptr, true };

                default:
                    return {};
            }
        }

        FlashGeometry geometry;
        Image& image;
        std::uint32_t baseAddress = 0;
        std::uint32_t writeIndex = 0;
    };

    Result parseLines (LineReader& lines, FlashGeometry geometry, std::uint8_t productCode, Image& image)
    {
        Records records (geometry, image);

        // What follows the end-of-file record is never parsed.
        while (lines.next())
        {
            const auto step = records.parseLine (lines.line(), lines.length());

            if (step.error != nullptr)
                return { step.error, 0 };

            if (step.endOfFile)
            {
                const auto productId = hexfile::findProductId (image, records.length);

                if (productId == hexfile::noProductId)
                    return { "Error 8: Product ID Not found in firmware file", 0 };

                if (productId != productCode)
                    return { "Error 9: Product ID in firmware does not match connected product ID", records.length };

                return { {}, records.length };
            }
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
