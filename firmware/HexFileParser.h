#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

class MidiController;
class Upgrader;

/**
    Turns an Intel HEX firmware file into the controller's firmwareImage (byte i = flash address
    0x2800 + i) and checks the product marker C0 DE FA CE pp .. .. .. C0 DE FA CE in it.

    Every parse returns an empty text when an image was loaded, otherwise a numbered error text;
    imageLength is non-zero only after a successful parse (or an accepted product mismatch).
    Made by the Firmware page for one parse; runs on the message thread.
*/
class HexFileParser : public juce::Component
{
public:
    HexFileParser (Upgrader& ownerPage, MidiController& imageHolder);
    ~HexFileParser() override;

    /** Parses a file; a product mismatch opens the question whether to upgrade anyway. */
    juce::String parseFile (const juce::String& path);

    /** Parses text held in memory; a product mismatch is a plain error. */
    juce::String parseText (const juce::String& text);

    /** One record: empty when accepted, "Completed" for the end-of-file record, else an error text. */
    juce::String parseLine (const juce::String& line);

    /** Product code of the first marker in the image, or 0xFF when there is none. */
    std::uint8_t findProductId() const;

    /** No image: imageLength 0, every byte erased (0xFF). */
    void reset();

    std::uint32_t baseAddress = 0;
    std::uint32_t writeIndex = 0;

    static constexpr std::uint8_t noProductId = 0xFF;

private:
    enum class Source { file, download };

    juce::String parseLines (juce::InputStream& stream, Source source);
    juce::String checkProduct (Source source);
    void askToUpgradeAnyway();

    Upgrader& owner;
    MidiController& controller;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HexFileParser)
};
