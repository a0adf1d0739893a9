#pragma once

#include "MidiPorts.h"

#include <vector>

/** Finding the interfaces among the system's MIDI ports by their names. */
namespace portsearch
{
    /**
        Kind of a port by its name: 1..4 a product, 5 the bootloader, 255 anything else. Names are recognised as
        macOS and Windows show them ("Q4PORT Pro", "MIDIIN2 (Q4PORT Pro)") and as Linux does ("Q4PORT Pro MIDI 1"
        for the first jack, "Q4PORT Pro MIDI 2" for the next).
    */
    int classifyPortName (const juce::String& name);

    /** One item of a list shown to the user: its text and its id (the port's position + 1). */
    struct ListItem
    {
        juce::String text;
        int id;
    };

    /** One recognised pair of ports: an interface, or its bootloader. */
    struct Pair
    {
        int slot = -1;              // counted among the recognised inputs: the slot a search is told to prefer
        int kind = 255;             // 1..4, 5 the bootloader
        juce::String inputIdentifier;
        juce::String outputIdentifier;
    };

    /** What one look at the port lists found, and which interface it chose. */
    struct Scan
    {
        std::vector<ListItem> inputItems;       // the inputs with a name, up to the eighth recognised one
        std::vector<ListItem> outputItems;
        std::vector<ListItem> productItems;     // "#1 Vexlo Q4PORT Pro", ... one per recognised pair
        std::vector<Pair> pairs;                // the pairs of those items, in the same order
        int kind = 255;                         // of the chosen pair: 1..4, 5 the bootloader, 255 none
        int slot = -1;                          // the chosen pair, counted among the recognised ones
        int inputPosition = 255;                // positions in the system's lists, 255 for none
        int outputPosition = 255;
        juce::String inputIdentifier;
        juce::String outputIdentifier;

        /** Whether the input list shows something at the chosen input's position. */
        bool listsInput() const     { return inputPosition >= 0 && inputPosition < (int) inputItems.size(); }
        bool listsOutput() const    { return outputPosition >= 0 && outputPosition < (int) outputItems.size(); }
    };

    /**
        Pairs the n-th recognised input with the n-th recognised output when their kinds agree, and
        chooses a bootloader if there is one (unless bootloaderFirst is false), else the pair whose input is
        followedInput if one is, else the preferred pair (the first when none is preferred). A bootloader whose
        input is among passedOver is never chosen first.
    */
    Scan scan (const juce::Array<MidiPortInfo>& inputs, const juce::Array<MidiPortInfo>& outputs, int preferredSlot,
               bool bootloaderFirst = true, const juce::StringArray& passedOver = {}, const juce::String& followedInput = {});

    /** The identifiers of the inputs of every bootloader listed. */
    juce::StringArray bootloaderInputs (const juce::Array<MidiPortInfo>& inputs);
}
