#include "HexFileParser.h"

#include "TextFromBytes.h"

#include <algorithm>
#include <string>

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

    const juce::String completed ("Completed");

    /** Hexadecimal digits among the characters, upper or lower case; anything else is skipped, no digits read as 0. */
    std::uint32_t readHex (juce::String::CharPointerType p, int count)
    {
        std::uint32_t value = 0;

        for (int i = 0; i < count && ! p.isEmpty(); ++i, ++p)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue (*p);

            if (digit >= 0)
                value = (value << 4) | (std::uint32_t) digit;
        }

        return value;
    }

    std::uint32_t readHex (const juce::String& text)
    {
        return readHex (text.getCharPointer(), text.length());
    }

    /** The next line as text; lines end at LF, CR, CR LF or a NUL. */
    juce::String readLine (juce::InputStream& stream, std::string& bytes)
    {
        bytes.clear();

        for (;;)
        {
            const auto c = stream.readByte();

            if (c == 0 || c == '\n')
                break;

            if (c == '\r')
            {
                const auto position = stream.getPosition();

                if (stream.readByte() != '\n')
                    stream.setPosition (position);

                break;
            }

            bytes.push_back (c);
        }

        return textFromBytes (bytes.data(), bytes.size());
    }

    /** One parse: where the records so far have put their bytes. */
    class Records
    {
    public:
        Records (FlashGeometry flash, Image& imageToFill) : geometry (flash), image (imageToFill)
        {
            image.fill (0xFF);
        }

        /** One record: empty when accepted, "Completed" for the end-of-file record, else an error text. */
        juce::String parseLine (const juce::String& line)
        {
            if (line.isEmpty())
                return "Error 1: Empty line";

            if (line[0] != ':')
                return "Error 2: Fw Hex line does not start with ':'";

            // Fields by position; a line too short for a field leaves it shorter or empty.
            const auto byteCount = readHex (line.substring (1, 3));
            const auto address = readHex (line.substring (3, 7));
            const auto recordType = readHex (line.substring (7, 9));
            const auto rest = line.substring (9);
            const auto data = rest.length() < 3 ? juce::String() : rest.dropLastCharacters (2);

            switch (recordType)
            {
                case recordExtendedLinearAddress:
                    if (byteCount != 2)
                        return "Error 3: Line with Base address should be lenght = 2";

                    baseAddress = readHex (data) << 16;
                    return {};

                case recordData:
                {
                    if ((std::uint32_t) data.length() / 2 != byteCount)
                        return "Error 4: Lenght of line does not match with data lenght";

                    if (byteCount % 4 != 0)
                        return "Error 5: Lenght of line is not multiple of word";

                    const auto deviceAddress = address + baseAddress;

                    if (deviceAddress < products::applicationStart || deviceAddress >= geometry.flashEnd)
                        return "Error 6: Base address is out of range";

                    writeIndex = deviceAddress - products::applicationStart;

                    // The image never outgrows the application flash, so no byte lands outside the buffer.
                    const auto capacity = std::min (geometry.appSize, (std::uint32_t) image.size());

                    if (writeIndex > capacity || byteCount > capacity - writeIndex)
                        return "Error 7: Program Flash size out of range";

                    auto digits = data.getCharPointer();

                    for (int i = 0; i < (int) byteCount; ++i, digits += 2)
                        image[writeIndex++] = (std::uint8_t) readHex (digits, 2);

                    return {};
                }

                case recordEndOfFile:
                    length = writeIndex;
                    return completed;

                default:
                    return {};
            }
        }

        std::uint32_t length = 0;

    private:
        FlashGeometry geometry;
        Image& image;
        std::uint32_t baseAddress = 0;
        std::uint32_t writeIndex = 0;
    };

    Result parseLines (juce::InputStream& stream, FlashGeometry geometry, std::uint8_t productCode, Image& image)
    {
        Records records (geometry, image);

        // What follows the end-of-file record is never read.
        std::string bytes;

        while (! stream.isExhausted())
        {
            const auto line = records.parseLine (readLine (stream, bytes));

            if (line.startsWith ("Error"))
                return { line, 0 };

            if (line.startsWith (completed))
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
    juce::MemoryInputStream stream (text.toRawUTF8(), text.getNumBytesAsUTF8(), false);
    return parseLines (stream, geometry, productCode, image);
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

    // Read through a buffer: line by line on the bare file would cost a system call per character.
    juce::BufferedInputStream buffered (stream, 1 << 16);
    return parseLines (buffered, geometry, productCode, image);
}
