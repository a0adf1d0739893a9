#include "Settings.h"

#include "device/MidiController.h"
#include "ui/Widgets.h"

Settings::Settings (MidiController& controller) : link (controller)
{
    const auto makeBox = [this] (const juce::String& name, const juce::String& nothingSelected,
                                 const juce::String& noItems, juce::Rectangle<int> bounds)
    {
        auto box = std::make_unique<juce::ComboBox> (name);
        box->setEditableText (false);
        box->setJustificationType (juce::Justification::centredLeft);
        box->setTextWhenNothingSelected (nothingSelected);
        box->setTextWhenNoChoicesAvailable (noItems);
        box->setTitle (name);
        box->addListener (this);
        box->setBounds (bounds);
        addAndMakeVisible (*box);
        return box;
    };

    productLabel = makeLabel (*this, "Product", "Product", 15.9f, juce::Justification::centredLeft, { 40, 96, 150, 24 });
    productBox = makeBox ("Product Select", "Auto", "Auto", { 190, 96, 214, 24 });
    inputLabel = makeLabel (*this, "MIDI Input", "MIDI Input\n", 15.0f, juce::Justification::centredLeft, { 40, 144, 150, 24 });
    inputBox = makeBox ("MIDI Input", {}, "No MIDI input found", { 190, 144, 214, 24 });

    rescanButton = std::make_unique<juce::TextButton> ("Refresh");
    rescanButton->setButtonText ("Rescan MIDI");
    rescanButton->setTooltip ("Look at the system's MIDI ports again");
    rescanButton->addListener (this);
    rescanButton->setBounds (448, 144, 112, 24);
    addAndMakeVisible (*rescanButton);

    outputLabel = makeLabel (*this, "MIDI Output", "MIDI Output\n", 15.0f, juce::Justification::centredLeft, { 40, 192, 150, 24 });
    outputBox = makeBox ("MIDI Output", {}, "No MIDI Output found", { 190, 192, 214, 24 });

    setSize (600, 400);
}

Settings::~Settings() = default;

void Settings::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

void Settings::comboBoxChanged (juce::ComboBox* box)
{
    // The interface the user picks is taken at the next look at the ports.
    if (box == productBox.get())
        link.search().chooseSlot (productBox->getSelectedItemIndex());
}

int Settings::detectProduct()
{
    link.search().chooseSlot (productBox->getSelectedItemIndex());
    return link.search().scan().kind;
}

void Settings::showScan (const portsearch::Scan& scan)
{
    const auto fill = [] (juce::ComboBox& box, const std::vector<portsearch::ListItem>& items)
    {
        box.clear (juce::dontSendNotification);

        for (auto& item : items)
            box.addItem (item.text, item.id);
    };

    fill (*inputBox, scan.inputItems);
    fill (*outputBox, scan.outputItems);
    fill (*productBox, scan.productItems);

    if (scan.slot < 0)
        return;

    // Select by position in each list; a position with no item leaves the box without a selection.
    productBox->setSelectedItemIndex (scan.slot, juce::dontSendNotification);
    inputBox->setSelectedItemIndex (scan.inputPosition, juce::dontSendNotification);
    outputBox->setSelectedItemIndex (scan.outputPosition, juce::dontSendNotification);
}
