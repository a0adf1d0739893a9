/*
 * Tests the Intel HEX parser against built texts, temporary files, fixtures made by outside tools
 * and the shipped demo firmware. ParserRig turns a product kind into a flash geometry and a
 * product code, parses either a string or a file into an image it owns, and keeps the last Result.
 * The case-table tests run every input through both parseText and parseAsFile and expect the same
 * error and length from each. A failed parse must leave length 0, while a missing file must leave
 * the image untouched. Other tests check record order, marker rules, product mismatches and
 * agreement with python intelhex.
 */
#include "FirmwareTestSupport.h"

using namespace fw;

namespace
{
    // q4Marker carries q4Code and parses cleanly with the default kind 2, so q4Code is the code
    // that rig expects; q2Code is used for the mismatch.
    constexpr std::uint8_t q2Code = 0x14, q4Code = 0x15;

    /** Parses for one product into an image of its own, keeping the last result; no device, no window. */
    struct ParserRig
    {
        /** A kind other than 1..4 is no product: no flash, and product code 0x00. */
        explicit ParserRig (int productKind = 2) : productCode (products::codeOf (productKind))
        {
            // The cases below treat 0x20000 as the default rig's flash end. "The last flash word"
            // at 0x1FFFC loads, and an address record of 2 is out of range.
            const auto flashEnd = (std::uint32_t) products::flashKBOf (productKind) * 1024u;
            // The second value is the room above applicationStart: 0x20000 - 0x2800 = 0x1D800 for
            // the default rig, and zero for a non-product, so that no data record fits.
            geometry = { flashEnd, products::isProduct (productKind) ? flashEnd - applicationStart : 0 };
        }

        juce::String parseText (const juce::String& text)
        {
            // The result is kept whole in last, so that tests can read the length and
            // isForAnotherProduct() as well as the returned error string.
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
            // Gives the same input to the file reader, which reads in 64 KB pieces, so that both
            // entry points face the same cases.
            return parseFile (writeFile (text).getFullPathName());
        }

        juce::File writeFile (const juce::String& text)
        {
            // Each TemporaryFile is kept in the rig, because JUCE deletes the file when that
            // object is destroyed; the file must outlive this call for parseFile to read it.
            files.push_back (std::make_unique<juce::TemporaryFile> (".hex"));
            const auto file = files.back()->getFile();
            file.create();
            // Written as plain bytes with no byte-order mark, so the first character of the file
            // is the text's first character.
            file.appendText (text, false, false, nullptr);
            return file;
        }

        /** The length of the image the last parse gave. */
        std::uint32_t length() const    { return last.length; }

        // Copies the first count bytes of the image, where index 0 stands for device address
        // applicationStart (0x2800).
        Bytes imageBytes (std::size_t count) const     { return { image->begin(), image->begin() + (std::ptrdiff_t) count }; }

        hexfile::FlashGeometry geometry;
        std::uint8_t productCode;
        std::unique_ptr<hexfile::Image> image = std::make_unique<hexfile::Image>();
        hexfile::Result last;
        std::vector<std::unique_ptr<juce::TemporaryFile>> files;
    };

    juce::String lines (std::initializer_list<juce::String> list)
    {
        // Every line, the last included, ends in LF. An empty string in the list therefore becomes
        // a truly empty line, as the "empty line before the end" case needs.
        return juce::StringArray (list).joinIntoString ("\n") + "\n";
    }

    // One 16-byte data record at 0x2800 holding the Q4 marker block. Without an address record the
    // upper base is 0, so this lands at image index 0.
    const auto q4Marker = record (0x00, 0x2800, markerBlock (q4Code));
}

//==============================================================================
TEST (HexFileParser, EveryErrorFromASmallFile)
{
    // Drops the last four characters, the final data byte's two digits and the checksum, and puts
    // the checksum back. The line then holds 15 data bytes while its count says 16.
    const auto withoutTwoDataCharacters = q4Marker.substring (0, q4Marker.length() - 4) + q4Marker.getLastCharacters (2);
    // Changes the last checksum digit of a single-line text: a '0' becomes '1', anything else
    // becomes '0', so the digit always differs.
    const auto wrongChecksum = [] (const juce::String& line) { return withDigitChanged (line, 0, line.length() - 1); };
    // One extra hex digit before the checksum gives an odd number of digits, which can't form
    // whole bytes.
    const auto oddExtra = q4Marker.dropLastCharacters (2) + "7" + q4Marker.getLastCharacters (2);
    const auto longer = hexText (0x2800, image (4096, q4Code));
    const auto m = markerBlock (q4Code);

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

        // A damaged record: its checksum does not match, or it cannot be checked.
        { "a wrong checksum digit",    lines ({ wrongChecksum (q4Marker), endOfFile }),                         "Error 11: Wrong checksum in line 1" },
        { "a wrong data digit",        withDigitChanged (longer, 199, 20),                                      "Error 11: Wrong checksum in line 200" },
        { "lines ending in CR and CR LF", q4Marker + "\r" + upperAddress (0) + "\r\n" + q4Marker.replace ("FACE", "FAGE") + "\r\n" + endOfFile,
                                                                                                                "Error 11: Wrong checksum in line 3" },
        { "an odd extra character",    lines ({ q4Marker, oddExtra, endOfFile }),                               "Error 11: Wrong checksum in line 2" },
        { "address record cut short",  lines ({ ":02000004", q4Marker, endOfFile }),                            "Error 11: Wrong checksum in line 1" },
        { "address record, checksum",  lines ({ wrongChecksum (upperAddress (0)), q4Marker, endOfFile }),       "Error 11: Wrong checksum in line 1" },
        { "other record type, checksum", lines ({ q4Marker, wrongChecksum (record (0x05, 0, { 0, 0, 0x28, 0 })), endOfFile }),
                                                                                                                "Error 11: Wrong checksum in line 2" },
        { "end record, checksum",      lines ({ q4Marker, ":00000001FE" }),                                     "Error 11: Wrong checksum in line 2" },
        { "end record cut short",      lines ({ q4Marker, ":00000001F" }),                                      "Error 11: Wrong checksum in line 2" },
        { "a line longer than 64 KB",  lines ({ q4Marker, ":FF000005" + juce::String::repeatedString ("00", 65530), endOfFile }),
                                                                                                                "Error 11: Wrong checksum in line 2" },
        // A line that fails an older check as well gives that check's error.
        { "out of range, checksum",    lines ({ wrongChecksum (record (0x00, 0x27FC, Bytes (4, 0x11))), endOfFile }),
                                                                                                                "Error 6: Base address is out of range" },
        { "address record of 4 bytes, checksum", lines ({ wrongChecksum (record (0x04, 0, { 0, 0, 0, 0 })), q4Marker, endOfFile }),
                                                                                                                "Error 3: Line with Base address should be lenght = 2" },

        // Another byte for an address written before, however far back and whatever lay between.
        { "one byte differs",          lines ({ q4Marker, record (0x00, 0x280E, { 0x03, 0x05, 0, 0 }), endOfFile }),
                                                                                                                "Error 12: Line 2 overwrites line 1 with different data" },
        { "same bytes between",        lines ({ upperAddress (0), record (0x00, 0x2900, { 1, 2, 3, 4 }), q4Marker,
                                                record (0x00, 0x2808, Bytes (m.begin() + 8, m.end())), record (0x00, 0x2808, { 0xC0, 0xDE, 0xFA, 0xCF }),
                                                endOfFile }),                                                   "Error 12: Line 5 overwrites line 3 with different data" },
        { "records not aligned",       lines ({ q4Marker, record (0x00, 0x2840, { 1, 2, 3, 4, 5, 6, 7, 8 }),
                                                record (0x00, 0x2838, { 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 9 }), endOfFile }),
                                                                                                                "Error 12: Line 3 overwrites line 2 with different data" },
        { "inside a long record",      lines ({ q4Marker, record (0x00, 0x2880, Bytes (128, 0x11)), record (0x00, 0x28FC, { 0x11, 0x11, 0x11, 0x12 }),
                                                endOfFile }),                                                   "Error 12: Line 3 overwrites line 2 with different data" },
        { "above 64 KB",               lines ({ upperAddress (1), record (0x00, 0, { 1, 2, 3, 4 }), upperAddress (0), q4Marker,
                                                upperAddress (1), record (0x00, 0, { 1, 2, 3, 5 }), endOfFile }),
                                                                                                                "Error 12: Line 6 overwrites line 2 with different data" },
    };

    // One rig serves every case. Each pass first loads a good 16-byte image, so a stale image from
    // the previous case can't pass the length check.
    ParserRig p;

    for (const auto& c : cases)
    {
        // A good image first, so that a failure visibly drops it.
        ASSERT_EQ (p.parseAsFile (lines ({ q4Marker, endOfFile })), "") << c.name;
        // The marker block is 16 bytes at 0x2800, so the length is 16.
        ASSERT_EQ (p.length(), 16u);

        EXPECT_EQ (p.parseAsFile (c.text), c.expected) << c.name;
        // A parse error must reset the length to 0, not leave the good image's 16.
        EXPECT_EQ (p.length(), 0u) << c.name;

        EXPECT_EQ (p.parseText (c.text), c.expected) << c.name;
        EXPECT_EQ (p.length(), 0u) << c.name;
    }
}

TEST (HexFileParser, FileNotFoundKeepsTheImageItHad)
{
    ParserRig p;
    ASSERT_EQ (p.parseAsFile (lines ({ q4Marker, endOfFile })), "");
    const auto missing = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("no-such-firmware.hex");

    // An empty path, a path of only a line feed, a file that doesn't exist, and a directory all
    // give Error 0.
    for (auto path : { juce::String(), juce::String ("\n"), missing.getFullPathName(),
                       juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName() })
    {
        EXPECT_EQ (p.parseFile (path), "Error 0: File not found") << path;
        // Byte 0 still holds 0xC0, the first marker byte from the earlier good parse, so Error 0
        // is given before anything is written.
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
    // The mismatch is flagged in the Result while the image is still filled, unlike the other
    // errors, which leave length 0.
    EXPECT_TRUE (p.last.isForAnotherProduct());
    EXPECT_EQ (p.length(), 16u);
    EXPECT_EQ (p.parseAsFile (q2File), mismatch);
    EXPECT_EQ (p.length(), 16u);

    DeviceRig rig (2, false);
    auto& c = rig.controller();
    // Sets the connected product to kind 2, whose code is q4Code, so the Q2 file is a mismatch for
    // the page as well.
    c.setProduct (2);

    // Downloaded: a plain error.
    page (rig).loadDownloadedFirmware (q2File);
    // Downloaded firmware with a mismatch is dropped at once and no alert is shown.
    EXPECT_EQ (c.imageLength(), 0u);
    EXPECT_EQ (DeviceRig::takeAlertText(), "");

    // From a file: loaded, and the question is open; closing it without an answer drops the image.
    page (rig).loadFirmwareFile (p.writeFile (q2File).getFullPathName());
    EXPECT_EQ (c.imageLength(), 16u);
    EXPECT_EQ (DeviceRig::takeAlertText(), "Warning. Product ID in firmware does not match connected product ID, upgrading may result "
                                           "in a bricked product, would you like to upgrade anyway?");
    // The image length drops to 0 later, once the question's window has closed, so the test pumps
    // messages until it does.
    EXPECT_TRUE (testing_support::pumpUntil ([&] { return c.imageLength() == 0; }));
}

TEST (HexFileParser, EdgeCasesThatLoad)
{
    // 0xC000 bytes make a text of 3072 records of 44 characters each, about 132 KB, so it crosses
    // both the 64 KB and the 128 KB read boundaries.
    const auto big = image (0xC000, q4Code);

    // Records of an ignored type with CR LF ends, the last one taking what is left, so that the CR after the marker is
    // the last byte of the first 64 KB.
    juce::String filler;

    // A type-5 record of 255 bytes takes 1 + 2 * 260 = 521 characters plus CR LF, so 523. The loop
    // stops at 125 records, 65375 characters, because the room left is then at most one such
    // record.
    while (filler.length() < 65535 - 523 - q4Marker.length())
        filler << record (0x05, 0, Bytes (255, 0)) << "\r\n";

    // 13 is the colon, 8 header digits, 2 checksum digits and CR LF. Here (65535 - 65375 - 43 -
    // 13) / 2 = 52 bytes, a 117-character record. That brings the filler to 65492, and adding the
    // 43-character marker line makes 65535.
    filler << record (0x05, 0, Bytes ((std::size_t) (65535 - filler.length() - q4Marker.length() - 13) / 2, 0)) << "\r\n";
    ASSERT_EQ (filler.length() + q4Marker.length(), 65535);

    struct Case { const char* name; juce::String text; std::uint32_t length; std::uint32_t index; std::uint8_t byte; };
    // Expected values are derived from the addresses. In "out of order", 0x3000 - 0x2800 gives
    // index 0x800 and length 0x804. In "above 64 KB", 0x10000 - 0x2800 = 0xD800. In "the last
    // flash word", 0x1FFFC becomes index 0x1D7FC, and its fourth byte is at 0x1D7FF. "Byte count 0
    // last" reads 0xFF just past the marker, which is an unwritten byte. In "same bytes again",
    // 0x280C repeats marker bytes 1..4, then adds 5..8 up to index 0x13.
    const Case cases[] = {
        // No address record yet: base 0, so 0x2800 is index 0.
        { "data first",              lines ({ q4Marker, endOfFile }),                                                   16, 0, 0xC0 },
        { "lower-case digits",       lines ({ q4Marker.toLowerCase(), endOfFile }),                                      16, 4, q4Code },
        { "CR line ends",            q4Marker + "\r" + endOfFile + "\r",                                                16, 0, 0xC0 },
        { "CR LF line ends",         q4Marker + "\r\n" + endOfFile,                                                     16, 0, 0xC0 },
        // The length reaches the highest byte written, wherever its record stands.
        { "out of order",            lines ({ q4Marker, record (0x00, 0x3000, { 9, 8, 7, 6 }), record (0x00, 0x2900, { 1, 2, 3, 4 }), endOfFile }),
                                                                                                                        0x804, 0x800, 9 },
        { "byte count 0 last",       lines ({ q4Marker, record (0x00, 0x3000, {}), endOfFile }),                        16, 0x10, 0xFF },
        { "same bytes again",        lines ({ q4Marker, record (0x00, 0x280C, { 1, 2, 3, 4, 5, 6, 7, 8 }), q4Marker, endOfFile }),
                                                                                                                        0x14, 0x13, 8 },
        { "above 64 KB",             lines ({ upperAddress (1), record (0x00, 0x0000, markerBlock (q4Code)), endOfFile }),
                                                                                                                        0xD810, 0xD800, 0xC0 },
        { "other record types",      lines ({ q4Marker, record (0x02, 0, { 0x10, 0x00 }), record (0x05, 0, { 0, 0, 0x28, 0 }),
                                              record (0x00, 0x2810, { 5, 6, 7, 8 }), endOfFile }),                      0x14, 0x10, 5 },
        { "the last flash word",     lines ({ q4Marker, upperAddress (1), record (0x00, 0xFFFC, { 1, 2, 3, 4 }), endOfFile }),
                                                                                                                        0x1D800, 0x1D7FF, 4 },
        // A file is read 64 KB at a time: a CR LF across the seam; records across two seams.
        { "CR LF across 64 KB",      filler + q4Marker + "\r\n" + endOfFile,                                           16, 0, 0xC0 },
        { "records across 128 KB",   hexText (0x2800, big),                                                             0xC000, 0xBFFF, big.back() },
        // Nothing after the end record is read.
        { "lines after the end",     lines ({ q4Marker, endOfFile, "", "garbage", record (0x00, 0x2800, Bytes (4, 0)) }), 16, 0, 0xC0 },
    };

    ParserRig p;

    for (const auto& c : cases)
    {
        EXPECT_EQ (p.parseAsFile (c.text), "") << c.name;
        EXPECT_EQ (p.length(), c.length) << c.name;
        // Only one byte per case is checked; the index and value come from the table.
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
    // The marker with product byte 0xFF now sits at index 0, ahead of image's own marker at 16.
    std::copy (erased.begin(), erased.end(), bytes.begin());      // before the good one at 16

    // The first marker found decides. One with product byte 0xFF counts as no product ID, Error 8
    // rather than a mismatch, even though a good marker follows.
    EXPECT_EQ (p.parseText (hexText (0x2800, bytes)), "Error 8: Product ID Not found in firmware file");
    EXPECT_EQ (p.length(), 0u);

    // A marker in pieces, one written twice: the length covers it whole, whichever piece comes last.
    const auto m = marker (q4Code);
    // The marker is written as bytes 0..7 and 8..11, then bytes 0..3 again with the same values.
    // The length is still 12, the highest byte written plus one.
    const auto cut = lines ({ record (0x00, 0x2800, Bytes (m.begin(), m.begin() + 8)), record (0x00, 0x2808, Bytes (m.begin() + 8, m.end())),
                              record (0x00, 0x2800, Bytes (m.begin(), m.begin() + 4)), endOfFile });
    EXPECT_EQ (p.parseText (cut), "");
    EXPECT_EQ (p.length(), 12u);
}

TEST (HexFileParser, RecordsInAnyOrderGiveTheImageOfTheSortedFile)
{
    // Two blocks with a gap, the second above 64 KB; each data record with its own address record, so any order is a valid file.
    const auto low = image (0x800, q4Code);
    const auto high = image (0x400, q4Code);
    juce::StringArray pairs;

    // 0x800 bytes at 0x2800 and 0x400 bytes at 0x11000 leave an unwritten gap from 0x3000 to
    // 0x11000.
    for (const auto& [address, bytes] : { std::pair (0x2800u, &low), std::pair (0x11000u, &high) })
        for (std::size_t i = 0; i < bytes->size(); i += 16)
        {
            const auto at = address + (std::uint32_t) i;
            // Each pair repeats its own upper address, so moving a pair keeps its data at the
            // right absolute address.
            pairs.add (upperAddress (at >> 16) + "\n" + record (0x00, at & 0xFFFF, Bytes (bytes->begin() + (std::ptrdiff_t) i,
                                                                                       bytes->begin() + (std::ptrdiff_t) i + 16)));
        }

    ParserRig sorted;
    ASSERT_EQ (sorted.parseText (lines ({ pairs.joinIntoString ("\n"), endOfFile })), "");
    // The highest byte written is at 0x113FF, so the length is 0x11400 - 0x2800 = 0xEC00, the gap
    // included.
    ASSERT_EQ (sorted.length(), 0x11400u - applicationStart);

    auto reversed = pairs;
    std::reverse (reversed.begin(), reversed.end());

    auto shuffled = pairs;
    // A fixed seed makes the shuffle, and so any failure, repeat from run to run.
    juce::Random random (17);

    // A Fisher–Yates shuffle: each position from the end swaps with a random one at or below it.
    for (int i = shuffled.size(); --i > 0;)
        shuffled.getReference (i).swapWith (shuffled.getReference (random.nextInt (i + 1)));

    for (const auto& [name, order] : { std::pair ("reversed", &reversed), std::pair ("shuffled", &shuffled) })
    {
        const auto text = lines ({ order->joinIntoString ("\n"), endOfFile });
        ParserRig p;

        EXPECT_EQ (p.parseAsFile (text), "") << name;
        EXPECT_EQ (p.length(), sorted.length()) << name;
        // The whole images are compared, so the unwritten gap must match too.
        EXPECT_TRUE (*p.image == *sorted.image) << name;

        EXPECT_EQ (p.parseText (text), "") << name;
        EXPECT_EQ (p.length(), sorted.length()) << name;
        EXPECT_TRUE (*p.image == *sorted.image) << name;
    }
}

TEST (HexFileParser, WithoutAProduct)
{
    // Nothing known yet: no flash, so no data record fits.
    {
        ParserRig p (products::noKind);
        // With zero room above applicationStart, even the first data record at 0x2800 is out of
        // range.
        EXPECT_EQ (p.parseText (lines ({ q4Marker, endOfFile })), "Error 6: Base address is out of range");
        EXPECT_EQ (p.length(), 0u);
    }

    // A device gone, its flash size remembered: only firmware of code 0x00 passes.
    ParserRig p;
    // The default rig's kind-2 geometry is kept and only the product code is replaced.
    p.productCode = products::codeOf (products::noKind);
    EXPECT_EQ (p.parseText (lines ({ q4Marker, endOfFile })), "Error 9: Product ID in firmware does not match connected product ID");
    EXPECT_EQ (p.parseText (lines ({ record (0x00, 0x2800, markerBlock (0x00)), endOfFile })), "");
    EXPECT_EQ (p.length(), 16u);
}

TEST (HexFileParser, APathEndingInALineFeed)
{
    ParserRig p;
    const auto file = fixture ("q4port-objcopy.hex");
    // The trailing line feed in the path is still accepted; the fixture's image is 4100 bytes.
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
        // Each block's bytes are compared against a binary fixture, placed at that device address.
        std::vector<std::pair<std::uint32_t, const char*>> blocks;      // device address, binary it was made from
    };

    // The second file has two blocks far apart, and the upper one is above 64 KB.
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
            // The image index is the device address minus applicationStart: 0x1FE00 gives 0x1D600.
            const auto at = address - applicationStart;
            // Growing the vector fills any gap between blocks with 0xFF, the erased value the
            // parser leaves there.
            expected.resize (std::max (expected.size(), at + bytes.size()), 0xFF);
            std::copy (bytes.begin(), bytes.end(), expected.begin() + (std::ptrdiff_t) at);
        }

        return expected;
    }

    /** The same file read by python3-intelhex, erased bytes as FF; empty when it is not installed. */
    Bytes readByIntelHex (const juce::File& hexFile, std::uint32_t start, std::uint32_t length)
    {
        juce::ChildProcess python;
        // The script opens the file named in its first argument. It writes, as hex digits, the
        // requested size of bytes starting at the given address.
        const juce::StringArray command { "/usr/bin/python3", "-c",
                                          "import sys\nfrom intelhex import IntelHex\n"
                                          "h = IntelHex(sys.argv[1])\n"
                                          "sys.stdout.write(h.tobinstr(start=int(sys.argv[2]), size=int(sys.argv[3])).hex())",
                                          hexFile.getFullPathName(), juce::String (start), juce::String (length) };

        if (! python.start (command, juce::ChildProcess::wantStdOut))
            return {};

        // All output is read before waiting for the end, so the process can't block on a full pipe
        // while this side waits.
        const auto output = python.readAllProcessOutput();

        // A missing interpreter, a failed import or a run longer than 10 s all give an empty
        // result, which the test treats as not installed.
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
        // The byte just past the image must still be erased, so nothing was written beyond the
        // length.
        EXPECT_EQ ((*p.image)[expected.size()], 0xFF) << f.hexName;
    }
}

TEST (HexFileParser, ReadsAsPythonIntelHexDoes)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "the reference reader is a program of the build machine";
   #endif

    for (const auto& f : toolFiles)
    {
        ParserRig p (f.productKind);
        ASSERT_EQ (p.parseFile (fixture (f.hexName).getFullPathName()), "") << f.hexName;
        const auto length = p.length();

        // Asks the reference reader for the same span, applicationStart up to the length this
        // parser found.
        const auto reference = readByIntelHex (fixture (f.hexName), applicationStart, length);

        // GTEST_SKIP ends the test here, so when the module is missing, later files aren't
        // compared either.
        if (reference.empty())
            GTEST_SKIP() << "python3-intelhex is not installed";

        EXPECT_TRUE (p.imageBytes (length) == reference) << f.hexName;
    }
}

TEST (HexFileParser, TheDemoFirmwareFitsItsProductOnly)
{
    for (int kind = 1; kind <= 4; ++kind)
    {
        // Each product kind is tried against all four demo files, Q2PORT to Q8PORT, as named by 2
        // * kind.
        ParserRig p (kind);

        for (int fileKind = 1; fileKind <= 4; ++fileKind)
        {
            const auto result = p.parseText (demoFirmware (fileKind).loadFileAsString());
            // Only the file for the rig's own kind parses without error; each of the other three
            // gives the mismatch.
            EXPECT_EQ (result, fileKind == kind ? "" : "Error 9: Product ID in firmware does not match connected product ID")
                << "product " << kind << ", file " << fileKind;
        }
    }
}
