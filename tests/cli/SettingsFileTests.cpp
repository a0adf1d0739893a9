// The settings file: what it writes, that it reads back the same, and every file it refuses.
#include "device/SettingsFile.h"

#include <gtest/gtest.h>

using namespace settingsfile;

namespace
{
    constexpr int q4 = 2, q8 = 4;
    const std::array<std::uint32_t, 3> serial { 0x12A, 0x3F41, 0x7 };

    /** A Q4PORT Pro's settings with something on every part: routes, channels, named kinds, a byte no kind names, a doubled byte. */
    Settings sample()
    {
        std::array<std::uint8_t, products::maxInputs> routing { 0x10, 0x31, 0x00, 0x22 };
        std::array<std::uint16_t, products::maxInputs> channels { 0x8001, 0, 0xFFFF, 0x0200 };
        std::array<std::array<std::uint8_t, sysex::messageFilterSlots>, products::maxInputs> messages {};
        messages[0] = { 0x90, 0, 0xF8 };
        messages[2] = { 0x85, 0xFE, 0xFE };
        return fromTables (q4, serial, "1.3", routing, channels, messages);
    }

    /** A file of the sample with one line replaced: the refusal tests change one thing of a good file. */
    juce::String sampleWith (const juce::String& from, const juce::String& to)
    {
        const auto text = toJson (sample());
        EXPECT_TRUE (text.contains (from)) << from;
        return text.replace (from, to);
    }
}

TEST (SettingsFile, WritesReadableNamesAndReadsBackTheSameSettings)
{
    const auto text = toJson (sample());

    // Names, not masks.
    EXPECT_TRUE (text.contains ("\"model\": \"Q4PORT Pro\""));
    EXPECT_TRUE (text.contains ("\"serialNumber\": \"0000012A00003F4100000007\""));
    EXPECT_TRUE (text.contains ("\"formatVersion\": 1"));
    EXPECT_TRUE (text.contains ("\"USB Input 2\": {\n      \"routing\": [ \"USB Output 1\", \"MIDI Output 1\", \"MIDI Output 2\" ]"));
    EXPECT_TRUE (text.contains ("\"filteredChannels\": [ 1, 16 ]"));
    EXPECT_TRUE (text.contains ("\"filteredMessages\": [ \"Note On\", \"Clock\" ]"));
    EXPECT_TRUE (text.contains ("\"filteredMessages\": [ \"Active Sense\", \"0x85\" ]")) << "a doubled byte once, a byte no kind names in hex";
    EXPECT_TRUE (text.contains ("\"MIDI Input 1\"")) << text;

    const auto read = parse (text);
    ASSERT_TRUE (read.wasRead()) << read.error;
    EXPECT_EQ (read.settings.productKind, q4);
    EXPECT_EQ (read.settings.serialNumber, serial);
    EXPECT_EQ (read.settings.firmwareVersion, "1.3");

    for (size_t i = 0; i < products::maxInputs; ++i)
        EXPECT_TRUE (read.settings.inputs[i] == sample().inputs[i]) << "input " << i;

    EXPECT_FALSE (read.settings.inputs[4].routing.has_value()) << "a Q4PORT Pro has four inputs";
}

TEST (SettingsFile, AnInputOrPartLeftOutIsLeftAsItIs)
{
    const auto text = R"({ "format": "QxPORT Tools settings", "formatVersion": 1, "model": "Q8PORT Pro",
                           "serialNumber": "0000012A00003F4100000007", "firmwareVersion": "1.4",
                           "inputs": { "midi4": { "filteredChannels": [ 10 ] }, "usb input 1": { "routing": [ "MIDI Output 4" ] } } })";
    const auto read = parse (text);
    ASSERT_TRUE (read.wasRead()) << read.error;
    EXPECT_EQ (read.settings.productKind, q8);
    EXPECT_EQ (read.settings.inputs[7].filteredChannels, std::optional<std::uint16_t> (0x0200));
    EXPECT_FALSE (read.settings.inputs[7].routing.has_value());
    EXPECT_FALSE (read.settings.inputs[7].filteredMessages.has_value());
    EXPECT_EQ (read.settings.inputs[0].routing, std::optional<std::uint8_t> (0x80));

    for (size_t i = 1; i < 7; ++i)
        EXPECT_TRUE (read.settings.inputs[i] == InputSettings {}) << "input " << i;
}

TEST (SettingsFile, RefusesEveryFileItCannotUseWithASentenceSayingWhy)
{
    const struct
    {
        const char* what;
        juce::String text;
        const char* saying;
    } cases[] = {
        { "not JSON",               "{ \"format\": ",                                                      "not valid JSON (line 1" },
        { "not an object",          "[ 1, 2 ]",                                                             "not a QxPORT Tools settings file" },
        { "another format",         sampleWith ("QxPORT Tools settings", "Something else"),                 "not a QxPORT Tools settings file" },
        { "a newer format",         sampleWith ("\"formatVersion\": 1", "\"formatVersion\": 2"),            "newer than the format 1" },
        { "a version that is text", sampleWith ("\"formatVersion\": 1", "\"formatVersion\": \"1\""),        "\"formatVersion\" must be a whole number" },
        { "an unknown model",       sampleWith ("Q4PORT Pro", "Q5PORT Pro"),                                 "none of \"Q2PORT Pro\"" },
        { "a short serial number",  sampleWith ("0000012A00003F4100000007", "12A"),                          "24 hexadecimal digits" },
        { "channel 0",              sampleWith ("[ 1, 16 ]", "[ 0, 16 ]"),                                   "hold 0: channels are numbers from 1 to 16" },
        { "channel 17",             sampleWith ("[ 1, 16 ]", "[ 1, 17 ]"),                                   "hold 17" },
        { "channel 1.5",            sampleWith ("[ 1, 16 ]", "[ 1.5 ]"),                                     "hold 1.5" },
        { "channel as text",        sampleWith ("[ 1, 16 ]", "[ \"1\" ]"),                                   "hold \"1\"" },
        { "a number that wraps",    sampleWith ("[ 1, 16 ]", "[ 18446744073709551617 ]"),                    "number far too long" },
        { "an output of a Q8",      sampleWith ("[ \"MIDI Output 1\" ]", "[ \"MIDI Output 3\" ]"),           "\"MIDI Output 3\", which is no output of the Q4PORT Pro" },
        { "an input of a Q8",       sampleWith ("\"MIDI Input 2\"", "\"MIDI Input 3\""),                     "\"MIDI Input 3\" is no input of the Q4PORT Pro" },
        { "an input twice",         sampleWith ("\"MIDI Input 2\"", "\"usb1\""),                             "gives \"USB Input 1\" twice" },
        { "an unknown kind",        sampleWith ("\"Note On\"", "\"Note Of\""),                               "\"Note Of\", which is no message kind" },
        { "a misspelt key",         sampleWith ("\"filteredChannels\": [ 1, 16 ]", "\"filterChannels\": [ 1, 16 ]"), "unknown key \"filterChannels\"" },
        { "routing not a list",     sampleWith ("[ \"MIDI Output 1\" ]", "\"MIDI Output 1\""),               "must be a list" },
        { "text after the object",  toJson (sample()) + "}",                                                 "more text after the end" },
        { "nested deep",            juce::String::repeatedString ("[", 100000),                              "nests far deeper" },
    };

    for (const auto& c : cases)
    {
        const auto read = parse (c.text);
        EXPECT_FALSE (read.wasRead()) << c.what;
        EXPECT_TRUE (read.error.contains (c.saying)) << c.what << ": " << read.error;
    }

    // More kinds than an input's 18 slots hold.
    juce::StringArray nineteen;

    for (const auto& kind : messageKinds())
        nineteen.add ("\"" + juce::String (kind.name) + "\"");

    nineteen.add ("\"0x85\"");
    const auto tooMany = parse (sampleWith ("[ \"Note On\", \"Clock\" ]", "[ " + nineteen.joinIntoString (", ") + " ]"));
    EXPECT_TRUE (tooMany.error.contains ("more than the 18 kinds")) << tooMany.error;
}

TEST (SettingsFile, FitsOnlyItsModelAndWarnsForAnotherUnit)
{
    const auto settings = sample();

    const auto same = checkFit (settings, q4, serial);
    EXPECT_TRUE (same.refusal.isEmpty() && same.warning.isEmpty());

    const auto otherUnit = checkFit (settings, q4, { 1, 2, 3 });
    EXPECT_TRUE (otherUnit.refusal.isEmpty());
    EXPECT_TRUE (otherUnit.warning.contains ("serial number 0000012A00003F4100000007, not from this one (000000010000000200000003)"))
        << otherUnit.warning;

    const auto otherModel = checkFit (settings, q8, serial);
    EXPECT_EQ (otherModel.refusal, "it holds the settings of a Q4PORT Pro, and the interface is a Q8PORT Pro");
}

TEST (SettingsFile, ReadsAndWritesFilesAndRefusesWhatIsNoSettingsFile)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-settings", {}, false);
    ASSERT_TRUE (folder.createDirectory());

    const auto good = folder.getChildFile ("good.json");
    ASSERT_TRUE (writeFile (good, sample()).wasOk());
    EXPECT_TRUE (readFile (good).wasRead()) << readFile (good).error;
    EXPECT_TRUE (folder.getNumberOfChildFiles (juce::File::findFiles) == 1) << "no temporary file left beside it";

    // A byte order mark is no part of the text.
    const auto withMark = folder.getChildFile ("bom.json");
    withMark.replaceWithText (toJson (sample()), false, true);
    EXPECT_TRUE (readFile (withMark).wasRead()) << readFile (withMark).error;

    const auto binary = folder.getChildFile ("binary.json");
    const char bytes[] = { '{', '\0', '\x01', '\xFF' };
    binary.replaceWithData (bytes, sizeof (bytes));

    const auto brokenUtf8 = folder.getChildFile ("latin1.json");
    brokenUtf8.replaceWithData ("{ \"model\": \"Q4PORT \xE9\" }", 24);

    const auto huge = folder.getChildFile ("huge.json");
    huge.replaceWithText (juce::String::repeatedString (" ", (int) maxFileBytes + 1));

    const struct
    {
        juce::File file;
        const char* saying;
    } refused[] = {
        { folder.getChildFile ("missing.json"), "there is no such file" },
        { folder,                               "it is a folder" },
        { binary,                               "it is not a text file" },
        { brokenUtf8,                           "it is not a text file" },
        { huge,                                 "far more than any settings file" },
    };

    for (const auto& r : refused)
        EXPECT_TRUE (readFile (r.file).error.contains (r.saying)) << r.file.getFileName() << ": " << readFile (r.file).error;

    EXPECT_TRUE (writeFile (folder.getChildFile ("no/such/folder.json"), sample()).getErrorMessage().contains ("does not exist"));
    folder.deleteRecursively();
}

TEST (SettingsFile, NamesAsTheWindowGivesThemAndAsAUserTypesThem)
{
    EXPECT_EQ (inputName (q4, 0), "USB Input 1");
    EXPECT_EQ (inputName (q4, 2), "MIDI Input 1");
    EXPECT_EQ (inputName (q4, 4), "");
    EXPECT_EQ (outputName (q4, 5), "MIDI Output 2");
    EXPECT_EQ (outputName (q4, 2), "") << "a Q4PORT Pro has two USB outputs";

    const struct { const char* typed; int input; int output; } names[] = {
        { "USB Input 2", 1, -1 }, { "usb2", 1, 1 }, { "MIDI Input 1", 2, -1 }, { "midi-1", 2, 4 },
        { "MIDI Output 2", -1, 5 }, { "usb3", -1, -1 }, { "input 1", -1, -1 },
    };

    for (const auto& n : names)
    {
        EXPECT_EQ (inputIndexOf (q4, n.typed), n.input) << n.typed;
        EXPECT_EQ (outputBitOf (q4, n.typed), n.output) << n.typed;
    }

    EXPECT_EQ (messageKindStatus ("Note On"), 0x90);
    EXPECT_EQ (messageKindStatus ("song-pointer_pos"), 0xF2);
    EXPECT_EQ (messageKindStatus ("0x85"), 0x85);
    EXPECT_EQ (messageKindStatus ("Note"), 0);
}
