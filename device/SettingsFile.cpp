/*
 * Reads and writes an interface's settings as JSON text and describes them to the user. The kinds
 * table and the input and output name functions turn status bytes and bit numbers into the names
 * the file uses. fromTables builds Settings from the device's tables, toJson writes them, and
 * parseUtf8 reads them back strictly, returning the first problem as a sentence. readFile and
 * writeFile wrap these for files, while checkFit and differences compare a file's Settings with a
 * connected interface.
 */
#include "SettingsFile.h"
#include "StrictJsonVar.h"
#include "WholeFile.h"

#include <algorithm>
#include <string>
#include <type_traits>

namespace settingsfile
{
    namespace
    {
        // The Filter page's names and order; "Program Change" is listed above "Control Change".
        const std::array<MessageKind, 18> kinds {{
            { "Note Off",         0x80 },
            { "Note On",          0x90 },
            { "Key Pressure",     0xA0 },
            { "Program Change",   0xC0 },
            { "Control Change",   0xB0 },
            { "Channel Pressure", 0xD0 },
            { "Pitch Bend",       0xE0 },
            { "System Exclusive", 0xF0 },
            { "Midi Time Code",   0xF1 },
            { "Song Pointer Pos", 0xF2 },
            { "Song Select",      0xF3 },
            { "Tune Request",     0xF6 },
            { "Clock",            0xF8 },
            { "Start",            0xFA },
            { "Continue",         0xFB },
            { "Stop",             0xFC },
            { "Active Sense",     0xFE },
            { "System Reset",     0xFF }
        }};

        /** A name as a user may type it: lower case, without spaces, '-' or '_'. */
        juce::String folded (const juce::String& name)
        {
            // Folding turns "Note-On", "note on" and "NOTE_ON" all into "noteon"; names are
            // compared only after folding both sides.
            return name.toLowerCase().removeCharacters (" -_\t");
        }

        juce::String modelNameOf (int kind)
        {
            // A kind outside 1..4 gives product byte 0x00, which names no model, so the result is
            // empty.
            return products::modelNameOfCode (products::codeOf (kind));
        }

        int kindOfModelName (const juce::String& name)
        {
            // The comparison is exact, so a model name typed in another case gives noKind.
            for (int kind = 1; kind <= 4; ++kind)
                if (name == modelNameOf (kind))
                    return kind;

            return products::noKind;
        }

        juce::String quoted (const juce::String& text)
        {
            // Produces JSON's own string form: the text in double quotes with its special
            // characters escaped.
            return juce::JSON::toString (juce::var (text));
        }

        /** The sentence refusing a text the JSON reader refused. */
        juce::String refusal (const strictjson::Error& error)
        {
            using Kind = strictjson::Error::Kind;

            switch (error.kind)
            {
                case Kind::nulByte:
                    return "it is not a text file (line " + juce::String (error.line) + " holds a NUL byte)";

                case Kind::notUtf8:
                    return "it is not a text file (line " + juce::String (error.line) + " holds bytes that are not well-formed UTF-8)";

                case Kind::tooDeep:
                    return "it nests far deeper than a settings file";

                case Kind::numberTooLong:
                case Kind::numberOutOfRange:
                    return "it holds a number far too long for any setting";

                case Kind::trailingText:
                    return "there is more text after the end of its JSON object";

                case Kind::duplicateKey:
                    return (error.object.empty() ? juce::String ("it") : quoted (strictjson::toText (error.object))) + " gives "
                         + quoted (strictjson::toText (error.key)) + " twice (line " + juce::String (error.line) + ")";

                case Kind::none:
                case Kind::empty:
                case Kind::syntax:
                    break;
            }

            // The none, empty and syntax errors fall through to this general sentence, built from
            // where().
            return "it is not valid JSON (" + strictjson::toText (error.where()) + ")";
        }

        bool isWholeNumber (const juce::var& value)
        {
            // This tests the stored type, so a value held as a double, even 3.0, does not count as
            // a whole number here.
            return value.isInt() || value.isInt64();
        }

        /** The end of the sentence refusing a message kind: the name of a kind given by its status byte, or some names. */
        juce::String unnamedKindAdvice (const juce::var& item)
        {
            const auto text = folded (item.toString());

            // Only a string of "0x" and two hex digits is read as a status. "0x90" finds "Note
            // On", and "0XB0" folds to "0xb0" and finds "Control Change". "0xF9" names no kind and
            // gets the general sentence.
            if (item.isString() && text.length() == 4 && text.startsWith ("0x") && text.substring (2).containsOnly ("0123456789abcdef"))
            {
                const auto status = (std::uint8_t) text.substring (2).getHexValue32();

                for (const auto& kind : kinds)
                    if (kind.status == status)
                        return ": message kinds are given by name, here \"" + juce::String (kind.name) + "\"";
            }

            return ", which is no message kind (kinds are given by name, such as \"Note On\" or \"Clock\")";
        }

        /** Reads one input's object into settings, or says what is wrong with it. */
        juce::String readInput (const juce::String& inputText, const juce::var& value, int kind, InputSettings& input)
        {
            // A key absent from the object leaves its field of input untouched, so a file may give
            // only some settings of an input.
            auto* object = value.getDynamicObject();

            if (object == nullptr)
                return "\"" + inputText + "\" must be an object with \"routing\", \"filteredChannels\" and \"filteredMessages\"";

            // Properties are checked in order, and the first problem ends the read.
            for (const auto& property : object->getProperties())
            {
                const auto key = property.name.toString();
                const auto& v = property.value;
                const auto* list = v.getArray();

                if (key != "routing" && key != "filteredChannels" && key != "filteredMessages")
                    return "\"" + inputText + "\" holds the unknown key \"" + key + "\"";

                // Every known key needs a list; an empty list sets the setting to nothing rather
                // than leaving it out.
                if (list == nullptr)
                    return "\"" + key + "\" of \"" + inputText + "\" must be a list in [ ]";

                if (key == "routing")
                {
                    std::uint8_t routing = 0;

                    for (const auto& item : *list)
                    {
                        // Non-strings get -1 and are refused like unknown names; a repeated output
                        // only sets its bit again.
                        const auto bit = item.isString() ? outputBitOf (kind, item.toString()) : -1;

                        if (bit < 0)
                            return "the routing of \"" + inputText + "\" names " + juce::JSON::toString (item, true)
                                 + ", which is no output of the " + modelNameOf (kind);

                        // With kind 2, [ "USB Output 1", "MIDI Output 2" ] sets bits 0 and 5,
                        // giving routing 0x21.
                        routing = (std::uint8_t) (routing | (1u << bit));
                    }

                    input.routing = routing;
                }
                else if (key == "filteredChannels")
                {
                    std::uint16_t channels = 0;

                    for (const auto& item : *list)
                    {
                        // Non-integers become 0, which falls below the range, so they are refused
                        // too.
                        const auto channel = isWholeNumber (item) ? (juce::int64) item : 0;

                        if (channel < 1 || channel > 16)
                            return "the filtered channels of \"" + inputText + "\" hold " + juce::JSON::toString (item, true)
                                 + ": channels are numbers from 1 to 16";

                        // Channel 3 sets bit 2, and [1, 16] gives 0x8001.
                        channels = (std::uint16_t) (channels | (1u << (channel - 1)));
                    }

                    input.filteredChannels = channels;
                }
                else
                {
                    std::vector<std::uint8_t> statuses;

                    for (const auto& item : *list)
                    {
                        // messageKindStatus returns 0 for a name it does not know, and no kind in
                        // the table has status 0, so 0 marks the refusal.
                        const auto status = item.isString() ? messageKindStatus (item.toString()) : (std::uint8_t) 0;

                        if (status == 0)
                            return "\"filteredMessages\" of \"" + inputText + "\" holds " + juce::JSON::toString (item, true)
                                 + unnamedKindAdvice (item);

                        // Duplicates are kept once, in the order first given.
                        if (std::find (statuses.begin(), statuses.end(), status) == statuses.end())
                            statuses.push_back (status);
                    }

                    // Only names are read, so a list never holds more kinds than an input's slots.
                    static_assert (std::tuple_size_v<std::remove_const_t<decltype (kinds)>> <= sysex::messageFilterSlots);
                    input.filteredMessages = statuses;
                }
            }

            return {};
        }
    }

    //==============================================================================
    const std::array<MessageKind, 18>& messageKinds()
    {
        return kinds;
    }

    juce::String messageKindName (std::uint8_t status)
    {
        for (const auto& kind : kinds)
            if (kind.status == status)
                return kind.name;

        // A status no kind names is shown as "0x" and two upper-case hex digits: 0xF9 gives
        // "0xF9", and 9 gives "0x09".
        return "0x" + juce::String::toHexString ((int) status).paddedLeft ('0', 2).toUpperCase();
    }

    std::uint8_t messageKindStatus (const juce::String& name)
    {
        // Both sides are folded, so any spacing, '-', '_' or case still matches; 0 means no kind.
        const auto wanted = folded (name);

        for (const auto& kind : kinds)
            if (folded (kind.name) == wanted)
                return kind.status;

        return 0;
    }

    juce::String inputName (int productKind, int inputIndex)
    {
        const auto k = products::isProduct (productKind) ? productKind : 0;

        // Inputs 0..k-1 are USB and k..2k-1 are MIDI, so with kind 2 index 3 is "MIDI Input 2". An
        // out-of-range index or a non-product gives an empty name.
        if (inputIndex < 0 || inputIndex >= 2 * k)
            return {};

        return inputIndex < k ? juce::String::formatted ("USB Input %d", inputIndex + 1)
                              : juce::String::formatted ("MIDI Input %d", inputIndex - k + 1);
    }

    int inputIndexOf (int productKind, const juce::String& name)
    {
        const auto wanted = folded (name);

        for (int i = 0; i < products::portCountOf (productKind); ++i)
        {
            const auto full = folded (inputName (productKind, i));

            // A name matches when folded whole or with "input" dropped, so "USB Input 1", "usb1"
            // and "midi-2" are all accepted; non-products have no inputs and give -1.
            if (wanted == full || wanted == full.replace ("input", ""))
                return i;
        }

        return -1;
    }

    juce::String outputName (int productKind, int outputBit)
    {
        const auto k = products::isProduct (productKind) ? productKind : 0;

        // USB outputs take bits 0..k-1 and MIDI outputs bits 4..4+k-1. Kind 2 has bits 0, 1, 4 and
        // 5, and bit 5 is "MIDI Output 2".
        if (outputBit >= 0 && outputBit < k)
            return juce::String::formatted ("USB Output %d", outputBit + 1);

        if (outputBit >= 4 && outputBit < 4 + k)
            return juce::String::formatted ("MIDI Output %d", outputBit - 3);

        return {};
    }

    int outputBitOf (int productKind, const juce::String& name)
    {
        const auto wanted = folded (name);

        for (int bit = 0; bit < 8; ++bit)
        {
            const auto full = folded (outputName (productKind, bit));

            // Bits with no output for this kind are skipped. "MIDI 2" folds to "midi2", which
            // matches "midioutput2" once "output" is dropped.
            if (full.isNotEmpty() && (wanted == full || wanted == full.replace ("output", "")))
                return bit;
        }

        return -1;
    }

    std::uint8_t outputMask (int productKind)
    {
        std::uint8_t mask = 0;

        // Kind 2 gives 0x33 and kind 4 gives 0xFF; a non-product gives 0.
        for (int bit = 0; bit < 8; ++bit)
            if (outputName (productKind, bit).isNotEmpty())
                mask = (std::uint8_t) (mask | (1u << bit));

        return mask;
    }

    juce::String serialText (const std::array<std::uint32_t, 3>& serial)
    {
        juce::String text;

        // Each word is padded to eight upper-case hex digits, making the 24 that parseSerial reads
        // back; the word 0x1A becomes "0000001A".
        for (auto word : serial)
            text << juce::String::toHexString ((juce::int64) word).toUpperCase().paddedLeft ('0', 8);

        return text;
    }

    std::optional<std::array<std::uint32_t, 3>> parseSerial (const juce::String& text)
    {
        // Anything but exactly 24 hex digits, in either case, is refused.
        if (text.length() != 24 || ! text.containsOnly ("0123456789abcdefABCDEF"))
            return std::nullopt;

        std::array<std::uint32_t, 3> serial {};

        for (size_t w = 0; w < serial.size(); ++w)
            serial[w] = (std::uint32_t) text.substring ((int) w * 8, (int) w * 8 + 8).getHexValue64();

        return serial;
    }

    //==============================================================================
    bool InputSettings::operator== (const InputSettings& other) const
    {
        // Filtered messages compare as sets, ignoring order and repeats; an absent list differs
        // from an empty one.
        const auto sameMessages = filteredMessages.has_value() == other.filteredMessages.has_value()
                               && (! filteredMessages.has_value() || sameStatuses (*filteredMessages, *other.filteredMessages));

        return routing == other.routing && filteredChannels == other.filteredChannels && sameMessages;
    }

    std::vector<std::uint8_t> statusesOf (const std::array<std::uint8_t, sysex::messageFilterSlots>& slots)
    {
        std::vector<std::uint8_t> statuses;

        // Zero slots are empty and skipped; a repeated status keeps its first place.
        for (auto status : slots)
            if (status != 0 && std::find (statuses.begin(), statuses.end(), status) == statuses.end())
                statuses.push_back (status);

        return statuses;
    }

    std::array<std::uint8_t, sysex::messageFilterSlots> slotsOf (const std::vector<std::uint8_t>& statuses)
    {
        std::array<std::uint8_t, sysex::messageFilterSlots> slots {};
        // Statuses past the slot count are dropped, and unused slots stay zero.
        std::copy_n (statuses.begin(), std::min (statuses.size(), slots.size()), slots.begin());
        return slots;
    }

    bool sameStatuses (const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
    {
        // The copies are sorted and deduplicated, so {0x90, 0x80, 0x90} equals {0x80, 0x90}.
        auto sortedA = a, sortedB = b;
        std::sort (sortedA.begin(), sortedA.end());
        std::sort (sortedB.begin(), sortedB.end());
        sortedA.erase (std::unique (sortedA.begin(), sortedA.end()), sortedA.end());
        sortedB.erase (std::unique (sortedB.begin(), sortedB.end()), sortedB.end());
        return sortedA == sortedB;
    }

    Settings fromTables (int productKind, const std::array<std::uint32_t, 3>& serial, const juce::String& firmwareVersion,
                         const std::array<std::uint8_t, products::maxInputs>& routing,
                         const std::array<std::uint16_t, products::maxInputs>& channels,
                         const std::array<std::array<std::uint8_t, sysex::messageFilterSlots>, products::maxInputs>& messages)
    {
        Settings settings;
        settings.productKind = productKind;
        settings.serialNumber = serial;
        settings.firmwareVersion = firmwareVersion;

        // Only the kind's own inputs are filled; later entries of the tables are not read.
        for (int i = 0; i < products::portCountOf (productKind); ++i)
        {
            auto& input = settings.inputs[(size_t) i];
            input.routing = routing[(size_t) i];
            input.filteredChannels = channels[(size_t) i];
            input.filteredMessages = statusesOf (messages[(size_t) i]);
        }

        return settings;
    }

    //==============================================================================
    juce::String toJson (const Settings& settings)
    {
        const auto kind = settings.productKind;
        juce::String text;
        // Keys are written in a fixed order with two-space indenting; parseUtf8 looks keys up by
        // name, so it does not depend on that order.
        text << "{\n"
             << "  \"format\": " << quoted (formatName) << ",\n"
             << "  \"formatVersion\": " << formatVersion << ",\n"
             << "  \"model\": " << quoted (modelNameOf (kind)) << ",\n"
             << "  \"serialNumber\": " << quoted (serialText (settings.serialNumber)) << ",\n"
             << "  \"firmwareVersion\": " << quoted (settings.firmwareVersion) << ",\n"
             << "  \"inputs\": {";

        juce::StringArray inputTexts;

        for (int i = 0; i < products::portCountOf (kind); ++i)
        {
            const auto& input = settings.inputs[(size_t) i];
            juce::StringArray parts;

            // A setting left unset is written as no key, and an input with none of its three
            // settings is left out of "inputs".
            if (input.routing.has_value())
            {
                juce::StringArray outputs;

                for (int bit = 0; bit < 8; ++bit)
                    if ((*input.routing & (1u << bit)) != 0 && outputName (kind, bit).isNotEmpty())
                        outputs.add (quoted (outputName (kind, bit)));

                parts.add ("      \"routing\": [" + (outputs.isEmpty() ? juce::String() : " " + outputs.joinIntoString (", ") + " ") + "]");
            }

            if (input.filteredChannels.has_value())
            {
                juce::StringArray channels;

                for (int c = 0; c < 16; ++c)
                    if ((*input.filteredChannels & (1u << c)) != 0)
                        channels.add (juce::String (c + 1));

                parts.add ("      \"filteredChannels\": [" + (channels.isEmpty() ? juce::String() : " " + channels.joinIntoString (", ") + " ") + "]");
            }

            if (input.filteredMessages.has_value())
            {
                // Named kinds in the page's order; a byte no kind names is left out (see leftOut), as the reader takes only names.
                juce::StringArray names;
                const auto& statuses = *input.filteredMessages;

                for (const auto& k : kinds)
                    if (std::find (statuses.begin(), statuses.end(), k.status) != statuses.end())
                        names.add (quoted (k.name));

                parts.add ("      \"filteredMessages\": [" + (names.isEmpty() ? juce::String() : " " + names.joinIntoString (", ") + " ") + "]");
            }

            if (! parts.isEmpty())
                inputTexts.add ("    " + quoted (inputName (kind, i)) + ": {\n" + parts.joinIntoString (",\n") + "\n    }");
        }

        // With no inputs the object closes on its own line, as "inputs": {}.
        if (inputTexts.isEmpty())
            text << "}\n";
        else
            text << "\n" << inputTexts.joinIntoString (",\n") << "\n  }\n";

        text << "}\n";
        return text;
    }

    juce::StringArray leftOut (const Settings& settings)
    {
        juce::StringArray sentences;

        for (int i = 0; i < products::portCountOf (settings.productKind); ++i)
        {
            const auto& statuses = settings.inputs[(size_t) i].filteredMessages;

            if (! statuses.has_value())
                continue;

            // Keeps only the statuses no kind names, sorted and once each, one sentence apiece;
            // these are exactly what toJson leaves out.
            auto unnamed = *statuses;
            unnamed.erase (std::remove_if (unnamed.begin(), unnamed.end(), [] (std::uint8_t s)
                           {
                               return std::any_of (kinds.begin(), kinds.end(), [s] (const MessageKind& k) { return k.status == s; });
                           }), unnamed.end());
            std::sort (unnamed.begin(), unnamed.end());
            unnamed.erase (std::unique (unnamed.begin(), unnamed.end()), unnamed.end());

            for (auto s : unnamed)
                sentences.add (inputName (settings.productKind, i) + " drops the status byte " + messageKindName (s)
                               + ", which no message kind names: it is left out, so restoring these settings lets it through");
        }

        return sentences;
    }

    ReadResult parse (const juce::String& text)
    {
        // The text is handed on as its UTF-8 bytes.
        return parseUtf8 ({ text.toRawUTF8(), text.getNumBytesAsUTF8() });
    }

    ReadResult parseUtf8 (std::string_view bytes)
    {
        ReadResult result;
        // fail returns a copy of result, holding the settings read so far and the sentence as its
        // error.
        const auto fail = [&result] (const juce::String& why) { result.error = why; return result; };

        // The file nests three deep, and no setting needs more than nine digits.
        const auto read = strictjson::parse (bytes, { 16, 9 });

        // An empty text is read as nothing at all, which is no settings file.
        if (! read.ok() && read.error.kind != strictjson::Error::Kind::empty)
            return fail (refusal (read.error));

        const auto root = strictjson::toVar (read.value);
        auto* object = root.getDynamicObject();

        // Checks run in this order, each stopping at the first problem: format, version, unknown
        // keys, model, serial number, firmware version, then each input.
        if (object == nullptr || root["format"].toString() != formatName)
            return fail ("it is not a QxPORT Tools settings file (its \"format\" is not \"" + juce::String (formatName) + "\")");

        const auto version = root["formatVersion"];

        if (! isWholeNumber (version) || (juce::int64) version < 1)
            return fail ("its \"formatVersion\" must be a whole number from 1 up");

        // Versions from 1 up to formatVersion are read; a newer one is refused with advice to
        // update.
        if ((juce::int64) version > formatVersion)
            return fail ("it is written in settings format " + version.toString() + ", newer than the format "
                         + juce::String (formatVersion) + " this version of QxPORT Tools reads: update QxPORT Tools");

        for (const auto& property : object->getProperties())
        {
            static const juce::StringArray known { "format", "formatVersion", "model", "serialNumber", "firmwareVersion", "inputs" };

            // Top-level keys outside the known six are refused; keys given twice were already
            // refused by the JSON reader.
            if (! known.contains (property.name.toString()))
                return fail ("it holds the unknown key \"" + property.name.toString() + "\"");
        }

        auto& settings = result.settings;
        const auto model = root["model"];
        // The model must be one of the four names exactly; a non-string also gives noKind.
        settings.productKind = model.isString() ? kindOfModelName (model.toString()) : products::noKind;

        if (settings.productKind == products::noKind)
            return fail ("its \"model\" " + juce::JSON::toString (model, true)
                         + " is none of \"Q2PORT Pro\", \"Q4PORT Pro\", \"Q6PORT Pro\" and \"Q8PORT Pro\"");

        const auto serial = root["serialNumber"].isString() ? parseSerial (root["serialNumber"].toString()) : std::nullopt;

        if (! serial.has_value())
            return fail ("its \"serialNumber\" must be the 24 hexadecimal digits of a serial number");

        settings.serialNumber = *serial;

        if (! root["firmwareVersion"].isString() || root["firmwareVersion"].toString().isEmpty())
            return fail ("its \"firmwareVersion\" must be a text such as \"1.3\"");

        settings.firmwareVersion = root["firmwareVersion"].toString();

        auto* inputs = root["inputs"].getDynamicObject();

        if (inputs == nullptr)
            return fail ("it has no \"inputs\" object");

        // seen catches one input given under two spellings, such as "USB Input 1" and "usb1",
        // which the JSON reader takes as different keys.
        std::array<bool, products::maxInputs> seen {};

        for (const auto& property : inputs->getProperties())
        {
            const auto name = property.name.toString();
            const auto index = inputIndexOf (settings.productKind, name);

            if (index < 0)
                return fail ("\"" + name + "\" is no input of the " + model.toString());

            if (seen[(size_t) index])
                return fail ("it gives \"" + inputName (settings.productKind, index) + "\" twice");

            seen[(size_t) index] = true;

            // Each input's settings go straight into their place in result.settings.
            if (const auto problem = readInput (name, property.value, settings.productKind, settings.inputs[(size_t) index]);
                problem.isNotEmpty())
                return fail (problem);
        }

        return result;
    }

    ReadResult readFile (const juce::File& file)
    {
        ReadResult result;

        // Only the first of these problems is reported, and an oversized file is refused before it
        // is loaded.
        if (file.isDirectory())
            result.error = "it is a folder, not a file";
        else if (! file.existsAsFile())
            result.error = "there is no such file";
        else if (file.getSize() > maxFileBytes)
            result.error = "it is " + juce::String (file.getSize()) + " bytes long, far more than any settings file";

        if (result.error.isNotEmpty())
            return result;

        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes))
        {
            result.error = "it cannot be read (check its permissions)";
            return result;
        }

        auto* data = static_cast<const char*> (bytes.getData());
        auto size = bytes.getSize();

        // A byte order mark is no part of the text.
        if (size >= 3 && (std::uint8_t) data[0] == 0xEF && (std::uint8_t) data[1] == 0xBB && (std::uint8_t) data[2] == 0xBF)
        {
            data += 3;
            size -= 3;
        }

        return parseUtf8 ({ data, size });
    }

    juce::Result writeFile (const juce::File& file, const Settings& settings)
    {
        // A folder or a missing parent folder is refused before anything is written; the whole
        // text comes from toJson.
        if (file.isDirectory())
            return juce::Result::fail (file.getFullPathName() + " is a folder");

        if (! file.getParentDirectory().isDirectory())
            return juce::Result::fail ("the folder " + file.getParentDirectory().getFullPathName() + " does not exist");

        return writeWholeFile (file, toJson (settings));
    }

    Fit checkFit (const Settings& settings, int productKind, const std::array<std::uint32_t, 3>& serial)
    {
        Fit fit;

        // A different kind is refused, while the same kind with another serial number only gets a
        // warning; a full match leaves both empty.
        if (settings.productKind != productKind)
            fit.refusal = "it holds the settings of a " + modelNameOf (settings.productKind) + ", and the interface is a "
                        + (products::isProduct (productKind) ? modelNameOf (productKind) : juce::String ("product QxPORT Tools does not know"));
        else if (settings.serialNumber != serial)
            fit.warning = "it was saved from the " + modelNameOf (productKind) + " with serial number " + serialText (settings.serialNumber)
                        + ", not from this one (" + serialText (serial) + ")";

        return fit;
    }

    //==============================================================================
    juce::String routingText (int kind, std::uint8_t routing)
    {
        juce::StringArray names;

        // Kind 2 with routing 0x11 reads "USB Output 1, MIDI Output 1"; bits with no output are
        // ignored, and 0 reads "nothing".
        for (int bit = 0; bit < 8; ++bit)
            if ((routing & (1u << bit)) != 0 && outputName (kind, bit).isNotEmpty())
                names.add (outputName (kind, bit));

        return names.isEmpty() ? juce::String ("nothing") : names.joinIntoString (", ");
    }

    juce::String channelsText (std::uint16_t channels)
    {
        juce::StringArray numbers;

        // 0x0005 reads "1, 3", and 0 reads "none".
        for (int c = 0; c < 16; ++c)
            if ((channels & (1u << c)) != 0)
                numbers.add (juce::String (c + 1));

        return numbers.isEmpty() ? juce::String ("none") : numbers.joinIntoString (", ");
    }

    juce::String messagesText (const std::vector<std::uint8_t>& statuses)
    {
        juce::StringArray names;

        // In the Filter page's order, then any byte no kind names.
        for (const auto& kind : messageKinds())
            if (std::find (statuses.begin(), statuses.end(), kind.status) != statuses.end())
                names.add (kind.name);

        // Bytes no kind names come after, in hex: {0xF9, 0x90} reads "Note On, 0xF9". The contains
        // check keeps a repeated byte from being listed twice.
        for (auto status : statuses)
            if (! names.contains (messageKindName (status)))
                names.add (messageKindName (status));

        return names.isEmpty() ? juce::String ("none") : names.joinIntoString (", ");
    }

    std::vector<Change> differences (const Settings& held, const Settings& wanted)
    {
        std::vector<Change> changes;
        const auto kind = held.productKind;
        // The held settings' kind decides which inputs and outputs are compared; wanted is read at
        // the same indexes.
        const auto mask = outputMask (kind);

        for (int i = 0; i < products::portCountOf (kind); ++i)
        {
            const auto& have = held.inputs[(size_t) i];
            const auto& want = wanted.inputs[(size_t) i];
            const auto name = inputName (kind, i);

            // Only settings the wanted side gives are compared, and a held setting left unset
            // counts as zero or empty. Routing is compared under the output mask, so bits with no
            // output never make a change.
            if (want.routing.has_value() && (*want.routing & mask) != (have.routing.value_or (0) & mask))
                changes.push_back ({ i, SettingsBlock::Routing, name + " routing: " + routingText (kind, have.routing.value_or (0))
                                                                    + " -> " + routingText (kind, *want.routing) });

            if (want.filteredChannels.has_value() && *want.filteredChannels != have.filteredChannels.value_or (0))
                changes.push_back ({ i, SettingsBlock::ChannelFilter, name + " filtered channels: " + channelsText (have.filteredChannels.value_or (0))
                                                                          + " -> " + channelsText (*want.filteredChannels) });

            if (want.filteredMessages.has_value() && ! sameStatuses (*want.filteredMessages, have.filteredMessages.value_or (std::vector<std::uint8_t>())))
                changes.push_back ({ i, SettingsBlock::MessageFilter, name + " filtered messages: "
                                                                          + messagesText (have.filteredMessages.value_or (std::vector<std::uint8_t>()))
                                                                          + " -> " + messagesText (*want.filteredMessages) });
        }

        return changes;
    }
}
