/*
 * Finds the interfaces among the system's MIDI port lists by their names. classifyPortName gives
 * each name a kind. listPorts walks one list, collecting the named ports for display and the first
 * eight recognised ones. scan pairs recognised inputs with recognised outputs by their order among
 * the recognised ones, then picks one pair as the chosen interface. bootloaderInputs classifies a
 * whole input list with no cap, so it finds every bootloader's input.
 */
#include "PortSearch.h"

#include <algorithm>
#include <iterator>

namespace portsearch
{
    namespace
    {
        constexpr int maxMatches = 8;

        // position is the zero-based index in the system's list; the ListItem ids built beside it
        // are that index plus one.
        struct PortMatch
        {
            int kind;
            int position;
            juce::String identifier;
        };

        /** Lists the ports and records up to eight recognised ones; after the eighth nothing more is listed. */
        std::vector<PortMatch> listPorts (std::vector<ListItem>& items, const juce::Array<MidiPortInfo>& ports)
        {
            std::vector<PortMatch> matches;

            // n counts from 1 so it can serve directly as the ListItem id; the port itself is at n
            // - 1.
            for (int n = 1; n <= ports.size(); ++n)
            {
                const auto& port = ports.getReference (n - 1);

                // Unnamed ports are left out of the list the user sees, but they are still
                // classified below.
                if (port.name.isNotEmpty())
                    items.push_back ({ port.name, n });

                const auto kind = classifyPortName (port.name);

                if (kind != 255)
                {
                    matches.push_back ({ kind, n - 1, port.identifier });

                    if ((int) matches.size() == maxMatches)
                        break;
                }
            }

            return matches;
        }
    }

    int classifyPortName (const juce::String& portName)
    {
        // Linux's USB MIDI driver names the jacks of a class-compliant interface "<product> MIDI <n>", one port per
        // jack; the first carries the protocol, like the port named after the product elsewhere. Wine shows such a
        // port to Windows programs as "<client> - <port>", and the framework marks the second of two equal names
        // "-2": "Q4PORT Pro - Q4PORT Pro MIDI 2-2" is jack 2 of a second interface.
        auto name = portName;
        // Traced: a name ending " MIDI 2-2" gives the jack text "2-2". The digits after '-' are
        // dropped, leaving "2", which is not "1", so the result is 255. A name ending " MIDI 1" is
        // cut before " MIDI " and goes on to the checks below.
        const auto jackMark = name.lastIndexOf (" MIDI ");

        // jackMark > 0 needs some text before " MIDI ", and the jack part must be one or two
        // digits, so a name whose tail is no jack number is left whole.
        if (jackMark > 0)
        {
            auto jack = name.substring (jackMark + 6);
            const auto repeat = jack.fromFirstOccurrenceOf ("-", false, false);

            if (repeat.isNotEmpty() && repeat.containsOnly ("0123456789"))
                jack = jack.upToFirstOccurrenceOf ("-", false, false);

            if (jack.isNotEmpty() && jack.length() <= 2 && jack.containsOnly ("0123456789"))
            {
                if (jack != "1")
                    return 255;

                name = name.substring (0, jackMark);
            }
        }

        // The bootloader's name is matched anywhere in the name, after any jack suffix has been
        // cut off.
        if (name.contains ("QxPORT Upg"))
            return 5;

        if (name.startsWith ("Q2PORT Pro"))
            return 1;

        static const char* const otherPorts[] = { "IN2", "IN3", "IN4", "OUT2", "OUT3", "OUT4" };
        // A name starting with a product's name but holding one of "IN2" to "OUT4" belongs to a
        // further port, and the loop below refuses it.
        const auto numbered = std::any_of (std::begin (otherPorts), std::end (otherPorts),
                                           [&name] (const char* p) { return name.contains (p); });

        // Kind k matches the formatted name carrying the digit 2 * k: kinds 2, 3 and 4 take the
        // digits 4, 6 and 8. Kind 1 was handled above.
        for (int kind = 2; kind <= 4; ++kind)
            if (name.startsWith (juce::String::formatted ("Q%dPORT Pro", 2 * kind)))
                return numbered ? 255 : kind;

        return 255;
    }

    Scan scan (const juce::Array<MidiPortInfo>& inputPorts, const juce::Array<MidiPortInfo>& outputPorts, int preferredSlot,
               bool bootloaderFirst, const juce::StringArray& passedOver, const juce::String& followedInput)
    {
        Scan result;
        const auto inputs = listPorts (result.inputItems, inputPorts);
        const auto outputs = listPorts (result.outputItems, outputPorts);
        int bootloaderSlot = -1, followedSlot = -1;

        // k indexes the recognised inputs and the recognised outputs alike. A k with no output at
        // that index, or with an output of another kind, makes no pair.
        for (size_t k = 0; k < inputs.size(); ++k)
        {
            if (k >= outputs.size() || outputs[k].kind != inputs[k].kind)
                continue;

            // entry is the slot plus one; it serves as both the item id and the number shown, e.g.
            // "#1" for slot 0.
            const auto entry = (int) k + 1;

            result.pairs.push_back ({ (int) k, inputs[k].kind, inputs[k].identifier, outputs[k].identifier });

            if (followedInput.isNotEmpty() && inputs[k].identifier == followedInput)
                followedSlot = (int) k;

            if (inputs[k].kind == 5)
            {
                result.productItems.push_back ({ juce::String::formatted ("#%d Vexlo QxPORT Upg", entry), entry });

                // Only the first bootloader not yet passed over is remembered.
                if (bootloaderSlot < 0 && ! passedOver.contains (inputs[k].identifier))
                    bootloaderSlot = (int) k;
            }
            else
            {
                result.productItems.push_back ({ juce::String::formatted ("#%d Vexlo Q%dPORT Pro", entry, 2 * inputs[k].kind), entry });
            }
        }

        // Without either list there is no choice to make: slot stays -1 and the positions stay
        // 255, though the item lists are already filled.
        if (inputs.empty() || outputs.empty())
            return result;

        // Priority goes first to an unpassed bootloader when bootloaderFirst is set, then to the
        // followed input, then to preferredSlot, with any negative value taken as 0.
        const auto slot = bootloaderFirst && bootloaderSlot >= 0 ? bootloaderSlot
                        : followedSlot >= 0                      ? followedSlot
                                                                 : juce::jmax (0, preferredSlot);
        // A slot past the end of either recognised list leaves that side empty. For example,
        // preferredSlot 3 with two recognised inputs gives position 255, no identifier and kind
        // 255, while slot still records 3.
        const auto inputMatch = (size_t) slot < inputs.size() ? &inputs[(size_t) slot] : nullptr;
        const auto outputMatch = (size_t) slot < outputs.size() ? &outputs[(size_t) slot] : nullptr;

        result.slot = slot;
        result.inputPosition = inputMatch != nullptr ? inputMatch->position : 255;
        result.outputPosition = outputMatch != nullptr ? outputMatch->position : 255;
        result.inputIdentifier = inputMatch != nullptr ? inputMatch->identifier : juce::String();
        result.outputIdentifier = outputMatch != nullptr ? outputMatch->identifier : juce::String();
        result.kind = inputMatch != nullptr ? inputMatch->kind : 255;
        return result;
    }

    juce::StringArray bootloaderInputs (const juce::Array<MidiPortInfo>& inputs)
    {
        juce::StringArray identifiers;

        // Unlike listPorts, this has no cap of eight.
        for (const auto& port : inputs)
            if (classifyPortName (port.name) == 5)
                identifiers.add (port.identifier);

        return identifiers;
    }
}
