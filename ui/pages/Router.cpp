#include "Router.h"

#include "device/MidiController.h"

Router::Router (MainComponent* owner) : mainComponent (owner)
{
    rebuildMatrix();
    setSize (600, 400);
    setEditState (EditState::Off);
}

Router::~Router() = default;

void Router::rebuildMatrix()
{
    repaint();
}

void Router::setEditState (EditState state)
{
    editState = state;
    repaint();
}

int Router::selectedInput() const
{
    return -1;
}

void Router::resetRouting (bool write)
{
    auto* controller = MidiController::getInstance();
    controller->routingTable = products::defaultRouting (controller->productKind);
    rebuildMatrix();

    if (write)
        writeAllRouting();
}

void Router::writeAllRouting()
{
    auto* controller = MidiController::getInstance();
    controller->postStatus ("Writing router settings...");
    controller->markAllInputs (SettingsBlock::Routing);

    if (controller->buildRequest (SYSX_CMD_WRITE, SettingsBlock::Routing, nullptr, 0) == SYSX_OK)
        controller->sendRequest ((float) MidiController::replyTimeoutMs / 1000.0f);
}

void Router::timerCallback()
{
    stopTimer();
    writeAllRouting();
}

void Router::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}
