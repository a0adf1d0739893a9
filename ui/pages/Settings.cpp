#include "Settings.h"

#include "device/MidiController.h"
#include "ui/MainComponent.h"
#include "ui/Widgets.h"

namespace
{
    constexpr int maxMatches = 8;

    struct PortMatch
    {
        int kind;
        int position;
        juce::String identifier;
    };

    /** Lists the ports in the box and records up to eight recognised ones; after the eighth nothing more is listed. */
    std::vector<PortMatch> listPorts (juce::ComboBox& box, const juce::Array<MidiPortInfo>& ports)
    {
        std::vector<PortMatch> matches;
        box.clear (juce::dontSendNotification);

        for (int n = 1; n <= ports.size(); ++n)
        {
            const auto& port = ports.getReference (n - 1);

            if (port.name.isNotEmpty())
                box.addItem (port.name, n);

            const auto kind = Settings::classifyPortName (port.name);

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

Settings::Settings (MainComponent* owner) : mainComponent (owner)
{
    const auto makeBox = [this] (const juce::String& name, const juce::String& nothingSelected,
                                 const juce::String& noItems, juce::Rectangle<int> bounds)
    {
        auto box = std::make_unique<juce::ComboBox> (name);
        box->setEditableText (false);
        box->setJustificationType (juce::Justification::centredLeft);
        box->setTextWhenNothingSelected (nothingSelected);
        box->setTextWhenNoChoicesAvailable (noItems);
        box->addListener (this);
        box->setBounds (bounds);
        addAndMakeVisible (*box);
        return box;
    };

    productLabel = makeLabel (*this, "Product", "Product", 15.9f, juce::Justification::centredLeft, { 53, 96, 150, 24 });
    productBox = makeBox ("Product Select", "Auto", "Auto", { 190, 96, 214, 24 });
    inputLabel = makeLabel (*this, "MIDI Input", "MIDI Input\n", 15.0f, juce::Justification::centredLeft, { 53, 144, 150, 24 });
    inputBox = makeBox ("MIDI Input", {}, "No MIDI input found", { 190, 144, 214, 24 });

    rescanButton = std::make_unique<juce::TextButton> ("Refresh");
    rescanButton->setButtonText ("Rescan MIDI");
    rescanButton->addListener (this);
    rescanButton->setBounds (448, 144, 112, 24);
    addAndMakeVisible (*rescanButton);

    outputLabel = makeLabel (*this, "MIDI Output", "MIDI Output\n", 15.0f, juce::Justification::centredLeft, { 53, 192, 150, 24 });
    outputBox = makeBox ("MIDI Output", {}, "No MIDI Output found", { 190, 192, 214, 24 });

    setSize (600, 400);
}

Settings::~Settings() = default;

void Settings::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

int Settings::classifyPortName (const juce::String& name)
{
    if (name.contains ("QxPORT Upg"))
        return 5;

    if (name.startsWith ("Q2PORT Pro"))
        return 1;

    static const char* const otherPorts[] = { "IN2", "IN3", "IN4", "OUT2", "OUT3", "OUT4" };
    const auto numbered = std::any_of (std::begin (otherPorts), std::end (otherPorts),
                                       [&name] (const char* p) { return name.contains (p); });

    for (int kind = 2; kind <= 4; ++kind)
        if (name.startsWith (juce::String::formatted ("Q%dPORT Pro", 2 * kind)))
            return numbered ? 255 : kind;

    return 255;
}

int Settings::detectProduct()
{
    auto* controller = MidiController::getInstance();
    auto& ports = MidiPortSystem::get();

    const auto previousSlot = productBox->getSelectedItemIndex();
    const auto inputs = listPorts (*inputBox, ports.getInputs());
    const auto outputs = listPorts (*outputBox, ports.getOutputs());

    productBox->clear (juce::dontSendNotification);
    int bootloaderSlot = -1;

    for (size_t k = 0; k < inputs.size(); ++k)
    {
        if (k >= outputs.size() || outputs[k].kind != inputs[k].kind)
            continue;

        const auto entry = (int) k + 1;

        if (inputs[k].kind == 5)
        {
            productBox->addItem (juce::String::formatted ("#%d Vexlo QxPORT Upg", entry), entry);

            if (bootloaderSlot < 0)
                bootloaderSlot = (int) k;
        }
        else
        {
            productBox->addItem (juce::String::formatted ("#%d Vexlo Q%dPORT Pro", entry, 2 * inputs[k].kind), entry);
        }
    }

    if (inputs.empty() || outputs.empty())
    {
        mainComponent->inputDeviceIndex = 255;
        mainComponent->outputDeviceIndex = 255;
        controller->inputIdentifier = {};
        controller->outputIdentifier = {};
        return 255;
    }

    const auto slot = bootloaderSlot >= 0 ? bootloaderSlot : juce::jmax (0, previousSlot);
    const auto inputMatch = (size_t) slot < inputs.size() ? &inputs[(size_t) slot] : nullptr;
    const auto outputMatch = (size_t) slot < outputs.size() ? &outputs[(size_t) slot] : nullptr;

    mainComponent->inputDeviceIndex = inputMatch != nullptr ? inputMatch->position : 255;
    mainComponent->outputDeviceIndex = outputMatch != nullptr ? outputMatch->position : 255;
    controller->inputIdentifier = inputMatch != nullptr ? inputMatch->identifier : juce::String();
    controller->outputIdentifier = outputMatch != nullptr ? outputMatch->identifier : juce::String();

    // Select by position in each list; a position with no item leaves the box without a selection.
    productBox->setSelectedItemIndex (slot, juce::dontSendNotification);
    inputBox->setSelectedItemIndex (mainComponent->inputDeviceIndex, juce::dontSendNotification);
    outputBox->setSelectedItemIndex (mainComponent->outputDeviceIndex, juce::dontSendNotification);

    return inputMatch != nullptr ? inputMatch->kind : 255;
}
