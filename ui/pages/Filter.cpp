#include "Filter.h"

#include "device/MidiController.h"

Filter::Filter (MainComponent* owner) : mainComponent (owner)
{
    resetFilters (false);
    setSize (600, 400);
    setEditState (EditState::Off);
}

Filter::~Filter() = default;

void Filter::rebuildInputList()
{
    setEditState (EditState::Normal);
    showInput (selectedInput());
}

void Filter::showInput (int)
{
}

void Filter::setEditState (EditState state)
{
    editState = state;
}

void Filter::clearChannelButtons()
{
}

void Filter::clearMessageToggles()
{
}

int Filter::selectedInput() const
{
    return -1;
}

void Filter::resetFilters (bool write)
{
    auto* controller = MidiController::getInstance();
    controller->channelFilter.fill (0);

    for (auto& list : controller->messageFilter)
        list.fill (0);

    if (selectedInput() >= 0)
        showInput (selectedInput());

    if (! write)
        return;

    controller->postStatus ("Writing filter settings...");
    controller->markAllInputs (SettingsBlock::ChannelFilter);
    controller->markAllInputs (SettingsBlock::MessageFilter);

    if (controller->buildRequest (SYSX_CMD_WRITE, SettingsBlock::ChannelFilter, nullptr, 0) == SYSX_OK)
        controller->sendRequest ((float) MidiController::replyTimeoutMs / 1000.0f);
}

void Filter::timerCallback()
{
    stopTimer();
    auto* controller = MidiController::getInstance();
    const auto block = controller->firstPendingBlock();

    if (block == 255)
        return;

    if (controller->buildRequest (SYSX_CMD_WRITE, (std::uint8_t) block, nullptr, 0) == SYSX_OK)
        controller->sendRequest ((float) MidiController::replyTimeoutMs / 1000.0f);
}

void Filter::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}
