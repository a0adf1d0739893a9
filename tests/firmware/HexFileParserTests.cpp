#include "FirmwareTestSupport.h"

using namespace fw;

namespace
{
    constexpr std::uint8_t q2Code = 0x14, q4Code = 0x15;

    /** Parses for one product into an image of its own, keeping the last result; no device, no window. */
    struct ParserRig
    {
        /** A kind other than 1..4 is no product: no flash, and product code 0x00. */
        explicit ParserRig (int productKind = 2) : productCode (products::codeOf (productKind))
        {
            const auto flashEnd = (std::uint32_t) products::flashKBOf (productKind) * 1024u;
            geometry = { flashEnd, products::isProduct (productKind) ? flashEnd - applicationStart : 0 };
        }

        juce::String parseText (const juce::String& text)
        {
            last = hexfile::parseText (text, geometry, productCode, *image);
            return last.error;
        }

        juce::String parseFile (const juce::String& path)
        {
            last = hexfile::parseFile (path, geometry, productCode, *image);
            return last.error;
        }

        /** Writes the text to a file of its own and parses that. */
        juce::String parseAsFile (const juce::String& text)
        {
            return parseFile (writeFile (text).getFullPathName());
        }

        juce::File writeFile (const juce::String& text)
        {
            files.push_back (std::make_unique<juce::TemporaryFile> (".hex"));
            const auto file = files.back()->getFile();
            file.create();
            file.appendText (text, false, false, nullptr);
            return file;
        }

        /** The length of the image the last parse gave. */
        std::uint32_t length() const    { return last.length; }

        Bytes imageBytes (std::size_t count) const     { return { image->begin(), image->begin() + (std::ptrdiff_t) count }; }

        hexfile::FlashGeometry geometry;
        std::uint8_t productCode;
        std::unique_ptr<hexfile::Image> image = std::make_unique<hexfile::Image>();
        hexfile::Result last;
        std::vector<std::unique_ptr<juce::TemporaryFile>> files;
    };

    juce::String lines (std::initializer_list<juce::String> list)
    {
        return juce::StringArray (list).joinIntoString ("\n") + "\n";
    }

    const auto q4Marker = record (0x00, 0x2800, markerBlock (q4Code));
}

//==============================================================================
TEST (HexFileParser, EveryErrorFromASmallFile)
{
    const auto withoutTwoDataCharacters = q4Marker.substring (0, q4Marker.length() - 4) + q4Marker.getLastCharacters (2);

    struct Case { const char* name; juce::String text; juce::String expected; };
    const Case cases[] = {
        { "empty line before the end", lines ({ q4Marker, "", endOfFile }),                                     "Error 1: Empty line" },
        { "no colon",                  lines ({ q4Marker, q4Marker.substring (1), endOfFile }),                 "Error 2: Fw Hex line does not start with ':'" },
        { "address record of 4 bytes", lines ({ record (0x04, 0, { 0, 0, 0, 0 }), q4Marker, endOfFile }),       "Error 3: Line with Base address should be lenght = 2" },
        { "data shorter than count",   lines ({ withoutTwoDataCharacters, endOfFile }),                         "Error 4: Lenght of line does not match with data lenght" },
        { "6 bytes",                   lines ({ q4Marker, record (0x00, 0x2810, Bytes (6, 0x11)), endOfFile }), "Error 5: Lenght of line is not multiple of word" },
        { "in the bootloader",         lines ({ record (0x00, 0x27FC, Bytes (4, 0x11)), endOfFile }),           "Error 6: Base address is out of range" },
        { "at the flash end",          lines ({ q4Marker, upperAddress (2), record (0x00, 0, Bytes (4, 0)), endOfFile }),
                                                                                                                "Error 6: Base address is out of range" },
        { "running past the flash",    lines ({ q4Marker, upperAddress (1), record (0x00, 0xFFFC, Bytes (8, 0)), endOfFile }),
                                                                                                                "Error 7: Program Flash size out of range" },
        { "no marker",                 lines ({ record (0x00, 0x2800, Bytes (16, 0x5A)), endOfFile }),          "Error 8: Product ID Not found in firmware file" },
        { "end record only",           lines ({ endOfFile }),                                                   "Error 8: Product ID Not found in firmware file" },
        { "no end record",             lines ({ q4Marker }),                                                    "Error 10: Missing last line code 0x01" },
        { "empty file",                {},                                                                      "Error 10: Missing last line code 0x01" },
    };

    ParserRig p;

    for (const auto& c : cases)
    {
        // A good image first, so that a failure visibly drops it.
        ASSERT_EQ (p.parseAsFile (lines ({ q4Marker, endOfFile })), "") << c.name;
        ASSERT_EQ (p.length(), 16u);

        EXPECT_EQ (p.parseAsFile (c.text), c.expected) << c.name;
        EXPECT_EQ (p.length(), 0u) << c.name;
    }
}

TEST (HexFileParser, FileNotFoundKeepsTheImageItHad)
{
    ParserRig p;
    ASSERT_EQ (p.parseAsFile (lines ({ q4Marker, endOfFile })), "");
    const auto missing = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("no-such-firmware.hex");

    for (auto path : { juce::String(), juce::String ("\n"), missing.getFullPathName(),
                       juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() })
    {
        EXPECT_EQ (p.parseFile (path), "Error 0: File not found") << path;
        EXPECT_EQ ((*p.image)[0], 0xC0) << "the image is not touched";
    }
}

TEST (HexFileParser, AProductMismatch)
{
    ParserRig p;
    const auto q2File = lines ({ record (0x00, 0x2800, markerBlock (q2Code)), endOfFile });
    const juce::String mismatch ("Error 9: Product ID in firmware does not match connected product ID");

    // The parse gives the whole image and says whose it is; the Firmware page decides what to do with it.
    EXPECT_EQ (p.parseText (q2File), mismatch);
    EXPECT_TRUE (p.last.isForAnotherProduct());
    EXPECT_EQ (p.length(), 16u);
    EXPECT_EQ (p.parseAsFile (q2File), mismatch);
    EXPECT_EQ (p.length(), 16u);

    DeviceRig rig (2, false);
    auto& c = rig.controller();
    c.setProduct (2);

    // Downloaded: a plain error.
    page (rig).loadDownloadedFirmware (q2File);
    EXPECT_EQ (c.imageLength, 0u);
    EXPECT_EQ (DeviceRig::takeAlertText(), "");

    // From a file: loaded, and the question is open; closing it without an answer drops the image.
    page (rig).loadFirmwareFile (p.writeFile (q2File).getFullPathName());
    EXPECT_EQ (c.imageLength, 16u);
    EXPECT_EQ (DeviceRig::takeAlertText(), "Warning. Product ID in firmware does not match connected product ID, upgrading may result "
                                           "in a bricked product, would you like to upgrade anyway?");
    EXPECT_TRUE (testing_support::pumpUntil ([&] { return c.imageLength == 0; }));
}

TEST (HexFileParser, EdgeCasesThatLoad)
{
    const auto crc = [] (juce::String line) { return line.dropLastCharacters (2) + "00"; };
    const auto oddExtra = q4Marker.dropLastCharacters (2) + "7" + q4Marker.getLastCharacters (2);

    struct Case { const char* name; juce::String text; std::uint32_t length; std::uint32_t index; std::uint8_t byte; };
    const Case cases[] = {
        // No address record yet: base 0, so 0x2800 is index 0.
        { "data first",              lines ({ q4Marker, endOfFile }),                                                   16, 0, 0xC0 },
        { "lower-case digits",       lines ({ q4Marker.toLowerCase(), endOfFile }),                                      16, 4, q4Code },
        { "CR line ends",            q4Marker + "\r" + endOfFile + "\r",                                                16, 0, 0xC0 },
        { "CR LF line ends",         q4Marker + "\r\n" + endOfFile,                                                     16, 0, 0xC0 },
        { "wrong checksum",          lines ({ crc (q4Marker), endOfFile }),                                             16, 15, 0x04 },
        { "odd extra character",     lines ({ oddExtra, endOfFile }),                                                   16, 15, 0x04 },
        // The length comes from the last data record, not the highest.
        { "out of order",            lines ({ q4Marker, record (0x00, 0x3000, { 9, 8, 7, 6 }), record (0x00, 0x2900, { 1, 2, 3, 4 }), endOfFile }),
                                                                                                                        0x104, 0x800, 9 },
        { "byte count 0 last",       lines ({ q4Marker, record (0x00, 0x3000, {}), endOfFile }),                        0x800, 0x10, 0xFF },
        { "above 64 KB",             lines ({ upperAddress (1), record (0x00, 0x0000, markerBlock (q4Code)), endOfFile }),
                                                                                                                        0xD810, 0xD800, 0xC0 },
        { "other record types",      lines ({ q4Marker, record (0x02, 0, { 0x10, 0x00 }), record (0x05, 0, { 0, 0, 0x28, 0 }),
                                              record (0x00, 0x2810, { 5, 6, 7, 8 }), endOfFile }),                      0x14, 0x10, 5 },
        { "the last flash word",     lines ({ q4Marker, upperAddress (1), record (0x00, 0xFFFC, { 1, 2, 3, 4 }), endOfFile }),
                                                                                                                        0x1D800, 0x1D7FF, 4 },
        // A file is read 64 KB at a time: a CR LF across the seam; a line longer than that, then a record across the next seam.
        { "CR LF across 64 KB",      record (0x05, 0, Bytes (32762, 0)) + "\r\n" + q4Marker + "\r\n" + endOfFile,       16, 0, 0xC0 },
        { "a record across 128 KB",  lines ({ record (0x05, 0, Bytes (65520, 0)), q4Marker, endOfFile }),               16, 15, 0x04 },
        // Nothing after the end record is read.
        { "lines after the end",     lines ({ q4Marker, endOfFile, "", "garbage", record (0x00, 0x2800, Bytes (4, 0)) }), 16, 0, 0xC0 },
    };

    ParserRig p;

    for (const auto& c : cases)
    {
        EXPECT_EQ (p.parseAsFile (c.text), "") << c.name;
        EXPECT_EQ (p.length(), c.length) << c.name;
        EXPECT_EQ ((*p.image)[c.index], c.byte) << c.name;

        EXPECT_EQ (p.parseText (c.text), "") << c.name;
        EXPECT_EQ (p.length(), c.length) << c.name;
    }
}

TEST (HexFileParser, TheFirstMarkerDecides)
{
    ParserRig p;
    auto bytes = image (64, q4Code);
    const auto erased = marker (0xFF);
    std::copy (erased.begin(), erased.end(), bytes.begin());      // before the good one at 16

    EXPECT_EQ (p.parseText (hexText (0x2800, bytes)), "Error 8: Product ID Not found in firmware file");
    EXPECT_EQ (p.length(), 0u);

    // A marker may reach past the last data record.
    const auto m = marker (q4Code);
    const auto cut = lines ({ record (0x00, 0x2800, Bytes (m.begin(), m.begin() + 8)), record (0x00, 0x2808, Bytes (m.begin() + 8, m.end())),
                              record (0x00, 0x2800, Bytes (m.begin(), m.begin() + 4)), endOfFile });
    EXPECT_EQ (p.parseText (cut), "");
    EXPECT_EQ (p.length(), 4u);
}

TEST (HexFileParser, WithoutAProduct)
{
    // Nothing known yet: no flash, so no data record fits.
    {
        ParserRig p (products::noKind);
        EXPECT_EQ (p.parseText (lines ({ q4Marker, endOfFile })), "Error 6: Base address is out of range");
        EXPECT_EQ (p.length(), 0u);
    }

    // A device gone, its flash size remembered: only firmware of code 0x00 passes.
    ParserRig p;
    p.productCode = products::codeOf (products::noKind);
    EXPECT_EQ (p.parseText (lines ({ q4Marker, endOfFile })), "Error 9: Product ID in firmware does not match connected product ID");
    EXPECT_EQ (p.parseText (lines ({ record (0x00, 0x2800, markerBlock (0x00)), endOfFile })), "");
    EXPECT_EQ (p.length(), 16u);
}

TEST (HexFileParser, APathEndingInALineFeed)
{
    ParserRig p;
    const auto file = fixture ("q4port-objcopy.hex");
    EXPECT_EQ (p.parseFile (file.getFullPathName() + "\n"), "");
    EXPECT_EQ (p.length(), 4100u);
}

//==============================================================================
namespace
{
    struct ToolFile
    {
        const char* hexName;
        int productKind;
        std::vector<std::pair<std::uint32_t, const char*>> blocks;      // device address, binary it was made from
    };

    const ToolFile toolFiles[] = {
        { "q4port-objcopy.hex", 2, { { 0x2800, "q4port-objcopy.bin" } } },                                          // objcopy -O ihex
        { "q8port-srec.hex",    4, { { 0x2800, "q8port-srec-2800.bin" }, { 0x1FE00, "q8port-srec-1fe00.bin" } } },  // srec_cat -intel
    };

    /** The image the parser holds, with erased bytes where no block lies. */
    Bytes expectedImage (const ToolFile& f)
    {
        Bytes expected;

        for (auto& [address, binName] : f.blocks)
        {
            const auto bytes = readBytes (fixture (binName));
            const auto at = address - applicationStart;
            expected.resize (std::max (expected.size(), at + bytes.size()), 0xFF);
            std::copy (bytes.begin(), bytes.end(), expected.begin() + (std::ptrdiff_t) at);
        }

        return expected;
    }

    /** The same file read by python3-intelhex, erased bytes as FF; empty when it is not installed. */
    Bytes readByIntelHex (const juce::File& hexFile, std::uint32_t start, std::uint32_t length)
    {
        juce::ChildProcess python;
        const juce::StringArray command { "/usr/bin/python3", "-c",
                                          "import sys\nfrom intelhex import IntelHex\n"
                                          "h = IntelHex(sys.argv[1])\n"
                                          "sys.stdout.write(h.tobinstr(start=int(sys.argv[2]), size=int(sys.argv[3])).hex())",
                                          hexFile.getFullPathName(), juce::String (start), juce::String (length) };

        if (! python.start (command, juce::ChildProcess::wantStdOut))
            return {};

        const auto output = python.readAllProcessOutput();

        if (! python.waitForProcessToFinish (10000) || python.getExitCode() != 0)
            return {};

        juce::MemoryBlock block;
        block.loadFromHexString (output);
        auto* data = static_cast<const std::uint8_t*> (block.getData());
        return { data, data + block.getSize() };
    }
}

TEST (HexFileParser, FilesMadeByRealToolsGiveTheirBytes)
{
    for (const auto& f : toolFiles)
    {
        ParserRig p (f.productKind);
        const auto expected = expectedImage (f);

        ASSERT_EQ (p.parseFile (fixture (f.hexName).getFullPathName()), "") << f.hexName;
        EXPECT_EQ (p.length(), expected.size()) << f.hexName;
        EXPECT_TRUE (p.imageBytes (expected.size()) == expected) << f.hexName;
        EXPECT_EQ ((*p.image)[expected.size()], 0xFF) << f.hexName;
    }
}

TEST (HexFileParser, ReadsAsPythonIntelHexDoes)
{
    for (const auto& f : toolFiles)
    {
        ParserRig p (f.productKind);
        ASSERT_EQ (p.parseFile (fixture (f.hexName).getFullPathName()), "") << f.hexName;
        const auto length = p.length();

        const auto reference = readByIntelHex (fixture (f.hexName), applicationStart, length);

        if (reference.empty())
            GTEST_SKIP() << "python3-intelhex is not installed";

        EXPECT_TRUE (p.imageBytes (length) == reference) << f.hexName;
    }
}

TEST (HexFileParser, TheDemoFirmwareFitsItsProductOnly)
{
    for (int kind = 1; kind <= 4; ++kind)
    {
        ParserRig p (kind);

        for (int fileKind = 1; fileKind <= 4; ++fileKind)
        {
            const auto result = p.parseText (demoFirmware (fileKind).loadFileAsString());
            EXPECT_EQ (result, fileKind == kind ? "" : "Error 9: Product ID in firmware does not match connected product ID")
                << "product " << kind << ", file " << fileKind;
        }
    }
}
