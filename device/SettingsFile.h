#pragma once

#include "Products.h"
#include "SysexCodec.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

/**
    The settings of one interface as a file a person can read: a JSON text with a format version, the model,
    serial number and firmware version they were read from, and per input its routing (output names), the MIDI
    channels it drops (numbers 1..16) and the message kinds it drops (the Filter page's names).

        {
          "format": "QxPORT Tools settings",
          "formatVersion": 1,
          "model": "Q4PORT Pro",
          "serialNumber": "0000012A00003F4100000007",
          "firmwareVersion": "1.3",
          "inputs": {
            "USB Input 1": {
              "routing": [ "MIDI Output 1" ],
              "filteredChannels": [ 1, 16 ],
              "filteredMessages": [ "Note On", "Clock" ]
            },
            ...
          }
        }

    An input left out of "inputs", or a key left out of an input, is not part of the settings: restoring such a
    file leaves that part of the interface as it is. Message kinds are read and written by name only: a status byte
    that no kind names (an interface may hold one) is left out of the text, and leftOut says so.
    Nothing here talks to a device.
*/
namespace settingsfile
{
    constexpr int formatVersion = 1;
    constexpr const char* formatName = "QxPORT Tools settings";

    /** A message kind the interface can drop, with the name the Filter page gives it. */
    struct MessageKind
    {
        const char* name;
        std::uint8_t status;
    };

    /** The 18 kinds in the Filter page's order. */
    const std::array<MessageKind, 18>& messageKinds();

    /** "Note On" for 0x90, "0x85" for a byte no kind names. */
    juce::String messageKindName (std::uint8_t status);

    /** The status byte of a kind by its name, in any case with spaces, '-' and '_' ignored ("note-on"); 0 for none. */
    std::uint8_t messageKindStatus (const juce::String& name);

    /** "USB Input n" for input indices 0..k-1, "MIDI Input n" for k..2k-1; empty outside the product. */
    juce::String inputName (int productKind, int inputIndex);

    /** The input index of a name, or -1. Accepts "USB Input 2", "usb2", "MIDI Input 1", "midi1" in any case. */
    int inputIndexOf (int productKind, const juce::String& name);

    /** "USB Output n" for bits 0..3, "MIDI Output n" for bits 4..7; empty for a bit the product has no output for. */
    juce::String outputName (int productKind, int outputBit);

    /** The output bit of a name, or -1: "USB Output 1", "usb1", "MIDI Output 2", "midi2" in any case. */
    int outputBitOf (int productKind, const juce::String& name);

    /** The routing bits that name outputs of the product. */
    std::uint8_t outputMask (int productKind);

    /** A serial number as the information text shows it: 24 upper-case hexadecimal digits. */
    juce::String serialText (const std::array<std::uint32_t, 3>& serial);
    std::optional<std::array<std::uint32_t, 3>> parseSerial (const juce::String& text);

    /** What the settings hold of one input; an empty part is left as the interface has it. */
    struct InputSettings
    {
        std::optional<std::uint8_t> routing;
        std::optional<std::uint16_t> filteredChannels;                // bit n-1: channel n is dropped
        std::optional<std::vector<std::uint8_t>> filteredMessages;    // status bytes, each once

        bool operator== (const InputSettings& other) const;
    };

    struct Settings
    {
        int productKind = products::noKind;
        std::array<std::uint32_t, 3> serialNumber {};
        juce::String firmwareVersion;       // "1.3", as the interface reported it
        std::array<InputSettings, products::maxInputs> inputs;
    };

    /** The settings of every input of a product, from the link's tables; message lists become sets of status bytes. */
    Settings fromTables (int productKind, const std::array<std::uint32_t, 3>& serial, const juce::String& firmwareVersion,
                         const std::array<std::uint8_t, products::maxInputs>& routing,
                         const std::array<std::uint16_t, products::maxInputs>& channels,
                         const std::array<std::array<std::uint8_t, sysex::messageFilterSlots>, products::maxInputs>& messages);

    /** The message kinds of a slot list: each non-zero byte once, in slot order. */
    std::vector<std::uint8_t> statusesOf (const std::array<std::uint8_t, sysex::messageFilterSlots>& slots);

    /** A slot list holding these bytes from slot 0 on. */
    std::array<std::uint8_t, sysex::messageFilterSlots> slotsOf (const std::vector<std::uint8_t>& statuses);

    /** Whether two lists drop the same kinds, whatever their order. */
    bool sameStatuses (const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

    /** The file's text. */
    juce::String toJson (const Settings& settings);

    /**
        What toJson leaves out of these settings, for whoever writes the file to tell the user: a sentence per status
        byte that an input drops and no kind names ("MIDI Input 1 drops the status byte 0x85, which no message kind
        names: it is left out, so restoring these settings lets it through"). Empty when the text holds everything.
    */
    juce::StringArray leftOut (const Settings& settings);

    struct ReadResult
    {
        juce::String error;     // empty when the settings were read; else one sentence saying what is wrong
        Settings settings;

        bool wasRead() const    { return error.isEmpty(); }
    };

    /**
        Reads a file's text; refuses anything but this format at this version or older, with values the model has,
        each key once in its object (a key given twice is named with its line) and message kinds by name.
    */
    ReadResult parse (const juce::String& text);

    /** The same for a text given as bytes, which must be well-formed UTF-8 with no NUL (a refusal names the line). */
    ReadResult parseUtf8 (std::string_view bytes);

    /** Reads the file at that path: also refuses a missing, unreadable or oversized file, and one that is not UTF-8 text (naming the line). */
    ReadResult readFile (const juce::File& file);

    /** Writes the file whole or not at all (see WholeFile.h): a failure leaves an earlier file as it was and says why. */
    juce::Result writeFile (const juce::File& file, const Settings& settings);

    /** Whether settings read from a file may go to an interface: a refusal, a warning, or neither. */
    struct Fit
    {
        juce::String refusal;
        juce::String warning;
    };

    Fit checkFit (const Settings& settings, int productKind, const std::array<std::uint32_t, 3>& serial);

    /** "MIDI Output 1, USB Output 2", or "nothing": the outputs of a routing byte the product has. */
    juce::String routingText (int productKind, std::uint8_t routing);

    /** "1, 16", or "none": the channels of a mask. */
    juce::String channelsText (std::uint16_t channels);

    /** "Note On, Clock", or "none": the kinds of a list in the Filter page's order, then any byte no kind names. */
    juce::String messagesText (const std::vector<std::uint8_t>& statuses);

    /** One part of one input that the wanted settings would change, in words. */
    struct Change
    {
        int input;
        int block;          // SettingsBlock
        juce::String text;  // "USB Input 1 routing: MIDI Output 1 -> MIDI Output 1, USB Output 2"
    };

    /** What writing `wanted` would change of `held`, input by input; a part `wanted` leaves out is no change. */
    std::vector<Change> differences (const Settings& held, const Settings& wanted);

    /** Files larger than this are no settings file (one of a Q8PORT Pro is about 2 KB). */
    constexpr juce::int64 maxFileBytes = 1024 * 1024;
}
