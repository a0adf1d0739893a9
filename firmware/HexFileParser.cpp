#include "HexFileParser.h"

#include "TextFromBytes.h"
#include "device/MidiController.h"
#include "ui/QuestionBox.h"
#include "ui/pages/Upgrader.h"

#include <algorithm>
#include <string>

namespace
{
    constexpr std::size_t markerLength = 12;
    constexpr std::uint8_t markerWord[] = { 0xC0, 0xDE, 0xFA, 0xCE };

    constexpr int recordData = 0x00;
    constexpr int recordEndOfFile = 0x01;
    constexpr int recordExtendedLinearAddress = 0x04;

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
}

HexFileParser::HexFileParser (Upgrader& ownerPage, MidiController& imageHolder)
    : owner (ownerPage), controller (imageHolder)
{
}

HexFileParser::~HexFileParser() = default;

void HexFileParser::reset()
{
    controller.imageLength = 0;
    controller.firmwareImage.fill (0xFF);
    baseAddress = 0;
    writeIndex = 0;
}

//==============================================================================
juce::String HexFileParser::parseLine (const juce::String& line)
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

            if (deviceAddress < products::applicationStart || deviceAddress >= controller.flashEnd)
                return "Error 6: Base address is out of range";

            writeIndex = deviceAddress - products::applicationStart;

            // The image never outgrows the application flash, so no byte lands outside firmwareImage.
            const auto capacity = std::min (controller.appSize, (std::uint32_t) controller.firmwareImage.size());

            if (writeIndex > capacity || byteCount > capacity - writeIndex)
                return "Error 7: Program Flash size out of range";

            auto digits = data.getCharPointer();

            for (int i = 0; i < (int) byteCount; ++i, digits += 2)
                controller.firmwareImage[writeIndex++] = (std::uint8_t) readHex (digits, 2);

            return {};
        }

        case recordEndOfFile:
            controller.imageLength = writeIndex;
            return "Completed";

        default:
            return {};
    }
}

std::uint8_t HexFileParser::findProductId() const
{
    const auto& image = controller.firmwareImage;
    const auto lastStart = std::min ((std::size_t) controller.imageLength, image.size() - markerLength + 1);

    for (std::size_t i = 0; i < lastStart; ++i)
    {
        const auto* p = image.data() + i;

        if (std::equal (std::begin (markerWord), std::end (markerWord), p)
             && std::equal (std::begin (markerWord), std::end (markerWord), p + 8))
            return p[4];
    }

    return noProductId;
}

//==============================================================================
juce::String HexFileParser::parseText (const juce::String& text)
{
    juce::MemoryInputStream stream (text.toRawUTF8(), text.getNumBytesAsUTF8(), false);
    return parseLines (stream, Source::download);
}

juce::String HexFileParser::parseFile (const juce::String& path)
{
    // The file chooser's text ends each path with a line feed.
    const auto trimmed = path.endsWithChar ('\n') ? path.dropLastCharacters (1) : path;

    if (trimmed.isEmpty())
        return "Error 0: File not found";

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (trimmed);

    if (file.isDirectory() || ! file.existsAsFile())
        return "Error 0: File not found";

    juce::FileInputStream stream (file);

    if (stream.failedToOpen())
    {
        // Nothing can be read: an empty first line, or no line at all in an empty file.
        reset();
        return file.getSize() == 0 ? "Error 10: Missing last line code 0x01" : "Error 1: Empty line";
    }

    // Read through a buffer: line by line on the bare file would cost a system call per character.
    juce::BufferedInputStream buffered (stream, 1 << 16);
    return parseLines (buffered, Source::file);
}

juce::String HexFileParser::parseLines (juce::InputStream& stream, Source source)
{
    reset();

    // What follows the end-of-file record is never read.
    std::string bytes;

    while (! stream.isExhausted())
    {
        const auto result = parseLine (readLine (stream, bytes));

        if (result.startsWith ("Error"))
        {
            controller.imageLength = 0;
            return result;
        }

        if (result.startsWith ("Completed"))
            return checkProduct (source);
    }

    controller.imageLength = 0;
    return "Error 10: Missing last line code 0x01";
}

juce::String HexFileParser::checkProduct (Source source)
{
    const auto productId = findProductId();

    if (productId == noProductId)
    {
        controller.imageLength = 0;
        return "Error 8: Product ID Not found in firmware file";
    }

    if (productId == controller.productCode())
        return {};

    if (source == Source::download)
    {
        controller.imageLength = 0;
        return "Error 9: Product ID in firmware does not match connected product ID";
    }

    // The image stays loaded while the user decides.
    askToUpgradeAnyway();
    return "Error 9: Product ID in firmware does not match connected product ID";
}

void HexFileParser::askToUpgradeAnyway()
{
    juce::Component::SafePointer<Upgrader> page (&owner);

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Warning")
                                      .withMessage ("Product ID in firmware does not match connected product ID, upgrading may result in a bricked product, would you like to upgrade anyway?")
                                      .withButton ("Yes: Upgrade anyway")
                                      .withButton ("Cancel"),
                                  [page] (int answer)
                                  {
                                      // With the page gone the controller is gone too.
                                      if (page == nullptr)
                                          return;

                                      auto* imageHolder = MidiController::getInstance();

                                      if (answer == QuestionBox::firstButton)     // "Yes: Upgrade anyway"
                                      {
                                          imageHolder->postStatus ("Firmware file loaded with warning");
                                          page->startUpgradeButton->setEnabled (! imageHolder->isUpgrading());
                                      }
                                      else
                                      {
                                          imageHolder->imageLength = 0;
                                      }
                                  });
}
