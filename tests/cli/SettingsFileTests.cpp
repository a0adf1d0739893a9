// The settings file: what it writes, that it reads back the same, and every file it refuses; the record of an upgrade
// kept beside the settings it owes.
#include "device/SettingsFile.h"
#include "device/UpgradeRecord.h"

#include <gtest/gtest.h>

using namespace settingsfile;

namespace
{
    // Product kinds as fromTables, checkFit and the name lookups take them; the test reads q4 back
    // as a Q4PORT Pro and q8 as a Q8PORT Pro.
    constexpr int q4 = 2, q8 = 4;
    // Each of the three words is written as eight hexadecimal digits: 0x12A, 0x3F41 and 0x7 become
    // "0000012A00003F4100000007".
    const std::array<std::uint32_t, 3> serial { 0x12A, 0x3F41, 0x7 };

    /** A Q4PORT Pro's settings with something on every part: routes, channels, named kinds, a byte no kind names, a doubled byte. */
    Settings sample()
    {
        // One mask of outputs per input, bit 0 being USB Output 1, 4 MIDI Output 1 and 5 MIDI
        // Output 2, so 0x31 (bits 0, 4, 5) routes USB Input 2 to those three and 0x00 routes MIDI
        // Input 1 nowhere.
        std::array<std::uint8_t, products::maxInputs> routing { 0x10, 0x31, 0x00, 0x22 };
        // Bit n stands for channel n + 1: 0x8001 is channels 1 and 16, 0xFFFF all sixteen, 0x0200
        // channel 10.
        std::array<std::uint16_t, products::maxInputs> channels { 0x8001, 0, 0xFFFF, 0x0200 };
        // Zero-initialised, so the inputs not set below hold only zero bytes; the 0 in messages[0]
        // does not appear in the written list.
        std::array<std::array<std::uint8_t, sysex::messageFilterSlots>, products::maxInputs> messages {};
        messages[0] = { 0x90, 0, 0xF8 };
        messages[2] = { 0x85, 0xFE, 0xFE };
        return fromTables (q4, serial, "1.3", routing, channels, messages);
    }

    /** A file of the sample with one line replaced: the refusal tests change one thing of a good file. */
    juce::String sampleWith (const juce::String& from, const juce::String& to)
    {
        // EXPECT rather than ASSERT, so a missing line is reported but the text comes back
        // unchanged and the case then fails on its message too.
        const auto text = toJson (sample());
        EXPECT_TRUE (text.contains (from)) << from;
        return text.replace (from, to);
    }

    /** The sample's bytes with the first `from` replaced, for changes no juce::String may hold. */
    std::string sampleBytesWith (const std::string& from, const std::string& to)
    {
        // toStdString gives UTF-8 bytes, into which malformed sequences can be spliced before the
        // file is written.
        auto bytes = toJson (sample()).toStdString();
        const auto at = bytes.find (from);
        EXPECT_NE (at, std::string::npos) << from;
        // With no match the bytes go back untouched, so no replace runs at npos.
        return at == std::string::npos ? bytes : bytes.replace (at, from.size(), to);
    }

    /** A folder of its own, removed at the end. */
    struct Folder
    {
        Folder()    { folder.createDirectory(); }
        ~Folder()   { folder.deleteRecursively(); }

        juce::File write (const std::string& bytes) const
        {
            // A new name on each call, so the cases written into one Folder never overwrite each
            // other.
            const auto file = folder.getNonexistentChildFile ("settings", ".json", false);
            file.replaceWithData (bytes.data(), bytes.size());
            return file;
        }

        // A fresh name under the temporary folder keeps runs apart from each other and from any
        // real settings.
        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-settings", {}, false) };
    };
}

TEST (SettingsFile, WritesReadableNamesAndReadsBackTheSameSettings)
{
    const auto text = toJson (sample());

    // Names, not masks.
    EXPECT_TRUE (text.contains ("\"model\": \"Q4PORT Pro\""));
    EXPECT_TRUE (text.contains ("\"serialNumber\": \"0000012A00003F4100000007\""));
    EXPECT_TRUE (text.contains ("\"formatVersion\": 1"));
    // The exact layout matters here: a newline and six spaces of indent before "routing", and the
    // names in bit order 0, 4, 5 from the mask 0x31.
    EXPECT_TRUE (text.contains ("\"USB Input 2\": {\n      \"routing\": [ \"USB Output 1\", \"MIDI Output 1\", \"MIDI Output 2\" ]"));
    EXPECT_TRUE (text.contains ("\"filteredChannels\": [ 1, 16 ]"));
    EXPECT_TRUE (text.contains ("\"filteredMessages\": [ \"Note On\", \"Clock\" ]"));
    // MIDI Input 1 holds 0x85, 0xFE, 0xFE: 0xFE is written once as "Active Sense" and 0x85 is not
    // written at all.
    EXPECT_TRUE (text.contains ("\"MIDI Input 1\": {\n      \"routing\": [],\n      \"filteredChannels\": [ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 ],\n"
                                "      \"filteredMessages\": [ \"Active Sense\" ]")) << "a doubled byte once, a byte no kind names left out\n" << text;

    // The reader takes kinds by name only, so the writer leaves out the byte no kind names, and says so.
    EXPECT_EQ (leftOut (sample()), juce::StringArray ("MIDI Input 1 drops the status byte 0x85, which no message kind names: "
                                                      "it is left out, so restoring these settings lets it through"));

    // The written text goes straight back into the reader, with no file in between.
    const auto read = parse (text);
    ASSERT_TRUE (read.wasRead()) << read.error;
    EXPECT_EQ (read.settings.productKind, q4);
    EXPECT_EQ (read.settings.serialNumber, serial);
    EXPECT_EQ (read.settings.firmwareVersion, "1.3");
    // Since the read settings no longer hold 0x85, nothing is left out when they are written
    // again.
    EXPECT_TRUE (leftOut (read.settings).isEmpty());

    // What the reader should give back: the sample with MIDI Input 1's list reduced to the single
    // byte that has a name.
    auto written = sample();
    written.inputs[2].filteredMessages = std::vector<std::uint8_t> { 0xFE };

    // Runs over all maxInputs slots, so the slots past the Q4PORT Pro's four must match as well.
    for (size_t i = 0; i < products::maxInputs; ++i)
        EXPECT_TRUE (read.settings.inputs[i] == written.inputs[i]) << "input " << i;

    // Index 4 has no entry in the file, so its routing stays unset rather than becoming an empty
    // mask.
    EXPECT_FALSE (read.settings.inputs[4].routing.has_value()) << "a Q4PORT Pro has four inputs";
}

TEST (SettingsFile, AnInputOrPartLeftOutIsLeftAsItIs)
{
    // Input keys are given in loose forms, lower case and short, and each input gives only some of
    // its parts.
    const auto text = R"({ "format": "QxPORT Tools settings", "formatVersion": 1, "model": "Q8PORT Pro",
                           "serialNumber": "0000012A00003F4100000007", "firmwareVersion": "1.4",
                           "inputs": { "midi4": { "filteredChannels": [ 10 ] }, "usb input 1": { "routing": [ "MIDI Output 4" ] } } })";
    const auto read = parse (text);
    ASSERT_TRUE (read.wasRead()) << read.error;
    EXPECT_EQ (read.settings.productKind, q8);
    // Channel 10 becomes bit 9, 0x0200.
    EXPECT_EQ (read.settings.inputs[7].filteredChannels, std::optional<std::uint16_t> (0x0200));
    EXPECT_FALSE (read.settings.inputs[7].routing.has_value());
    EXPECT_FALSE (read.settings.inputs[7].filteredMessages.has_value());
    // MIDI Output 4 of a Q8PORT Pro is bit 7, 0x80; "usb input 1" is index 0.
    EXPECT_EQ (read.settings.inputs[0].routing, std::optional<std::uint8_t> (0x80));

    // Inputs 1 to 6 are not named in the file, so each stays a default InputSettings with every
    // part unset.
    for (size_t i = 1; i < 7; ++i)
        EXPECT_TRUE (read.settings.inputs[i] == InputSettings {}) << "input " << i;
}

TEST (SettingsFile, RefusesEveryFileItCannotUseWithASentenceSayingWhy)
{
    // Each case holds a name for the failure report, the text to parse and a part of the sentence
    // the error must contain.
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

    // EXPECT, not ASSERT, so one failing case does not hide the others.
    for (const auto& c : cases)
    {
        // parse works on text, so these cases reach the JSON and field checks but not the byte
        // checks of readFile.
        const auto read = parse (c.text);
        EXPECT_FALSE (read.wasRead()) << c.what;
        EXPECT_TRUE (read.error.contains (c.saying)) << c.what << ": " << read.error;
    }

    // Every kind, each as a user may type it, fills the 18 slots of an input.
    juce::StringArray all;
    std::vector<std::uint8_t> statuses;

    // Each kind name is upper-cased with its spaces turned to hyphens, so a match proves the
    // reader ignores case and takes a hyphen for a space.
    for (const auto& kind : messageKinds())
    {
        all.add ("\"" + juce::String (kind.name).toUpperCase().replaceCharacter (' ', '-') + "\"");
        statuses.push_back (kind.status);
    }

    // The whole list replaces USB Input 1's two kinds; statuses keeps messageKinds() order, so the
    // reader must keep the order given.
    const auto full = parse (sampleWith ("[ \"Note On\", \"Clock\" ]", "[ " + all.joinIntoString (", ") + " ]"));
    ASSERT_TRUE (full.wasRead()) << full.error;
    EXPECT_EQ (full.settings.inputs[0].filteredMessages, std::optional<std::vector<std::uint8_t>> (statuses));
}

// Read through readFile, which also checks the bytes, so each expected message carries the line
// where the fault lies.
TEST (SettingsFile, RefusesAKeyGivenTwiceTextNotUtf8AndKindsNotNamedSayingWhere)
{
    // The sample's file, by line: 4 "model", 6 "firmwareVersion", 7 "inputs", 8 "USB Input 1" (9 "routing",
    // 10 "filteredChannels", 11 "filteredMessages"), 13 "USB Input 2", 18 "MIDI Input 1" (22 "filteredMessages"),
    // 23 "MIDI Input 2" (25 "filteredChannels").
    const struct
    {
        const char* what;
        std::string bytes;
        const char* saying;
    } cases[] = {
        { "a key twice at the top",     sampleBytesWith ("\"model\": \"Q4PORT Pro\",", "\"model\": \"Q8PORT Pro\",\n  \"model\": \"Q4PORT Pro\","),
                                        "it gives \"model\" twice (line 5)" },
        { "an input twice",             sampleBytesWith ("\"MIDI Input 2\"", "\"USB Input 1\""),
                                        "\"inputs\" gives \"USB Input 1\" twice (line 23)" },
        { "a key twice in an input",    sampleBytesWith ("\"filteredChannels\": [ 1, 16 ],", "\"filteredChannels\": [ 1, 16 ], \"routing\": [],"),
                                        "\"USB Input 1\" gives \"routing\" twice (line 10)" },
        { "a key twice, once escaped",  sampleBytesWith ("\"filteredMessages\": [ \"Active Sense\" ]",
                                                         "\"filteredMessages\": [ \"Active Sense\" ],\n      \"filtered\\u004Dessages\": []"),
                                        "\"MIDI Input 1\" gives \"filteredMessages\" twice (line 22)" },
        { "a key twice, once as a pair of escapes",
                                        sampleBytesWith ("\"inputs\": {", "\"inputs\": {\n    \"\xF0\x9F\x8E\xB9\": {},\n    \"\\uD83C\\uDFB9\": {},"),
                                        "twice (line 9)" },
        { "an escape JSON has not",     sampleBytesWith ("\"routing\"", "\"rout\\ing\""),
                                        "it is not valid JSON (line 9: \\i is no escape JSON knows)" },
        { "half of an escaped pair",    sampleBytesWith ("\"1.3\"", "\"1.3\\uD800\""),
                                        "it is not valid JSON (line 6: a \\u escape gives half of a character)" },
        { "single quotes hiding a deep nest",
                                        "{ \"format\": '\"',\n \"inputs\": " + std::string (100000, '['),
                                        "it is not valid JSON (line 1: text in single quotes" },
        { "an overlong \"/\"",          sampleBytesWith ("\"1.3\"", "\"1\xC0\xAF" "3\""),
                                        "it is not a text file (line 6 holds bytes that are not well-formed UTF-8)" },
        { "a surrogate",                sampleBytesWith ("\"USB Input 2\"", "\"USB Input\xED\xA0\x80 2\""),
                                        "it is not a text file (line 13 holds bytes that are not well-formed UTF-8)" },
        { "an invalid continuation",    sampleBytesWith ("[ 10 ]", "[ 10 ] \xE2\x82("),
                                        "it is not a text file (line 25 holds bytes that are not well-formed UTF-8)" },
        { "0x05",                       sampleBytesWith ("\"Clock\"", "\"0x05\""),
                                        "\"filteredMessages\" of \"USB Input 1\" holds \"0x05\", which is no message kind" },
        { "0x91",                       sampleBytesWith ("\"Clock\"", "\"0x91\""),
                                        "\"filteredMessages\" of \"USB Input 1\" holds \"0x91\", which is no message kind" },
        { "0xF8, the byte of Clock",    sampleBytesWith ("\"Clock\"", "\"0xF8\""),
                                        "\"filteredMessages\" of \"USB Input 1\" holds \"0xF8\": message kinds are given by name, here \"Clock\"" },
    };

    // One folder for every case, removed when it goes out of scope at the end of the test.
    const Folder folder;

    for (const auto& c : cases)
    {
        const auto read = readFile (folder.write (c.bytes));
        EXPECT_FALSE (read.wasRead()) << c.what;
        EXPECT_TRUE (read.error.contains (c.saying)) << c.what << ": " << read.error;
    }

    // Escapes JSON has, a character past U+FFFF among them, are read as what they stand for.
    auto escaped = sampleBytesWith ("\"USB Input 1\"", "\"USB \\u0049nput 1\"");
    // The five bytes of "1.3" with its quotes become an escaped slash and a surrogate pair escape.
    escaped.replace (escaped.find ("\"1.3\""), 5, "\"1\\/3 \\uD83C\\uDFB9\"");
    const auto read = readFile (folder.write (escaped));
    ASSERT_TRUE (read.wasRead()) << read.error;
    EXPECT_TRUE (read.settings.inputs[0] == sample().inputs[0]);
    // Only the prefix is checked; the pair decodes to one character past U+FFFF after the space.
    EXPECT_TRUE (read.settings.firmwareVersion.startsWith ("1/3 ")) << read.settings.firmwareVersion;
}

TEST (SettingsFile, FitsOnlyItsModelAndWarnsForAnotherUnit)
{
    const auto settings = sample();

    // The same model and the same serial number give neither a refusal nor a warning.
    const auto same = checkFit (settings, q4, serial);
    EXPECT_TRUE (same.refusal.isEmpty() && same.warning.isEmpty());

    // Another unit of the same model is allowed: a warning only, naming both serial numbers.
    const auto otherUnit = checkFit (settings, q4, { 1, 2, 3 });
    EXPECT_TRUE (otherUnit.refusal.isEmpty());
    EXPECT_TRUE (otherUnit.warning.contains ("serial number 0000012A00003F4100000007, not from this one (000000010000000200000003)"))
        << otherUnit.warning;

    // Another model is refused, and the sentence names both models.
    const auto otherModel = checkFit (settings, q8, serial);
    EXPECT_EQ (otherModel.refusal, "it holds the settings of a Q4PORT Pro, and the interface is a Q8PORT Pro");
}

TEST (SettingsFile, ReadsAndWritesFilesAndRefusesWhatIsNoSettingsFile)
{
    // A folder of its own, made and removed by hand rather than by Folder.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-settings", {}, false);
    ASSERT_TRUE (folder.createDirectory());

    const auto good = folder.getChildFile ("good.json");
    ASSERT_TRUE (writeFile (good, sample()).wasOk());
    EXPECT_TRUE (readFile (good).wasRead()) << readFile (good).error;
    // writeFile must leave only good.json behind in the folder, with no other file beside it.
    EXPECT_TRUE (folder.getNumberOfChildFiles (juce::File::findFiles) == 1) << "no temporary file left beside it";

    // A byte order mark is no part of the text.
    const auto withMark = folder.getChildFile ("bom.json");
    withMark.replaceWithText (toJson (sample()), false, true);
    EXPECT_TRUE (readFile (withMark).wasRead()) << readFile (withMark).error;

    const auto binary = folder.getChildFile ("binary.json");
    // A NUL byte and a lone 0xFF make the file binary, not text.
    const char bytes[] = { '{', '\0', '\x01', '\xFF' };
    binary.replaceWithData (bytes, sizeof (bytes));

    const auto brokenUtf8 = folder.getChildFile ("latin1.json");
    // 0xE9 followed by a quote is not well-formed UTF-8.
    brokenUtf8.replaceWithData ("{ \"model\": \"Q4PORT \xE9\" }", 24);

    const auto huge = folder.getChildFile ("huge.json");
    // One byte past maxFileBytes, all of them spaces, so only the size of the file can make the
    // reader refuse it.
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

    // writeFile does not create missing folders; it fails with a message instead.
    EXPECT_TRUE (writeFile (folder.getChildFile ("no/such/folder.json"), sample()).getErrorMessage().contains ("does not exist"));
    folder.deleteRecursively();
}

TEST (SettingsFile, NamesAsTheWindowGivesThemAndAsAUserTypesThem)
{
    EXPECT_EQ (inputName (q4, 0), "USB Input 1");
    EXPECT_EQ (inputName (q4, 2), "MIDI Input 1");
    // A Q4PORT Pro has inputs 0 to 3 only, so index 4 has no name.
    EXPECT_EQ (inputName (q4, 4), "");
    EXPECT_EQ (outputName (q4, 5), "MIDI Output 2");
    EXPECT_EQ (outputName (q4, 2), "") << "a Q4PORT Pro has two USB outputs";

    // A short form such as "usb2" or "midi-1" names an input and an output alike; -1 means no
    // match, as for "usb3" on a Q4PORT Pro or "input 1" without its kind.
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
    // Case, hyphens and underscores are not taken as they stand, so this loose spelling still
    // finds the kind.
    EXPECT_EQ (messageKindStatus ("song-pointer_pos"), 0xF2);
    EXPECT_EQ (messageKindStatus ("0xF8"), 0) << "kinds by name only, as `qxport filter` takes them";
    // A part of a name finds nothing; 0 means no kind.
    EXPECT_EQ (messageKindStatus ("Note"), 0);
}

TEST (UpgradeRecord, ReadsBackTheStageItWroteAndTakesNoOtherTextForIt)
{
    using upgraderecord::Stage;
    const juce::String unit ("0000012A00003F4100000007");

    // The record is kept per unit, by its serial number, together with the versions before and
    // after the upgrade.
    ASSERT_TRUE (upgraderecord::setStage (unit, Stage::programming, "1.3", "1.4").wasOk());
    const auto record = upgraderecord::read (unit);
    EXPECT_EQ (record.stage, std::optional<Stage> (Stage::programming));
    EXPECT_EQ (record.fromVersion, "1.3");
    EXPECT_EQ (record.toVersion, "1.4");

    // What it wrote, changed: none of these tells how far an upgrade got.
    const auto file = upgraderecord::stageFile (unit);
    const auto written = file.loadFileAsString();
    // Each case starts from the text as written, so each changes one thing; the EXPECT reports a
    // text that is not there.
    const auto changed = [&written] (const char* from, const char* to)
    {
        EXPECT_TRUE (written.contains (from)) << from;
        return written.replace (from, to);
    };

    const struct
    {
        const char* what;
        juce::String text;
    } cases[] = {
        { "another unit's",             changed (unit.toRawUTF8(), "000000010000000200000003") },
        { "another format",             changed ("QxPORT Tools upgrade", "QxPORT Tools settings") },
        { "a stage it does not know",   changed ("\"programming\"", "\"flashing\"") },
        { "a key given twice",          changed ("\"stage\": \"programming\"", "\"stage\": \"programming\", \"stage\": \"restarting\"") },
        { "single quotes",              changed ("\"programming\"", "'programming'") },
        { "text after it",              written + "}" },
        { "not JSON",                   written.dropLastCharacters (3) },
    };

    for (const auto& c : cases)
    {
        // The changed record replaces the file in place, and it must read back with no stage.
        ASSERT_TRUE (file.replaceWithText (c.text));
        EXPECT_FALSE (upgraderecord::read (unit).stage.has_value()) << c.what;
    }

    // Removes the unit's record, so later runs start with none.
    upgraderecord::forget (unit);
}
