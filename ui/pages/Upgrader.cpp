#include "Upgrader.h"

Upgrader::Upgrader (MainComponent* owner) : mainComponent (owner)
{
    loadFirmwareButton = std::make_unique<juce::TextButton> ("loadFirmwareButton");
    loadFirmwareButton->setEnabled (false);
    setSize (600, 400);
}

Upgrader::~Upgrader() = default;

void Upgrader::updateButtons()
{
}

void Upgrader::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}
