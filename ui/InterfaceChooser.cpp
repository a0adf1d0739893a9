/*
 * A combo box listing the interfaces the roster holds, rebuilt whenever the roster's onChange
 * fires. A pick goes to choose, which may first ask the user and then switches the controller to
 * the chosen interface's input. Item ids are slots plus one, because a ComboBox id of 0 means no
 * selection. After a pick, a refusal or an answer, showShown selects the interface actually shown
 * again, so the box does not keep a choice that was not taken.
 */
#include "InterfaceChooser.h"

#include "QuestionBox.h"

#include <algorithm>

InterfaceChooser::InterfaceChooser (MidiController& l) : link (l), interfaces (l)
{
    list.setEditableText (false);
    list.setJustificationType (juce::Justification::centredLeft);
    list.setTextWhenNoChoicesAvailable ("No interface found");
    list.setTitle ("Interfaces");
    list.setTooltip ("Every interface plugged in: choose the one the pages show");
    // Ids are slot + 1, so id 0 (nothing selected) is ignored and id 3 means slot 2.
    list.onChange = [this]
    {
        if (const auto id = list.getSelectedId(); id > 0)
            choose (id - 1);
    };
    addAndMakeVisible (list);

    interfaces.onChange = [this] { showList(); };
    showList();
}

InterfaceChooser::~InterfaceChooser()
{
    // Clears the roster callback that captures this before the members are destroyed.
    interfaces.onChange = nullptr;
}

void InterfaceChooser::showList()
{
    // Cleared without notification so that the rebuild does not reach onChange and choose.
    list.clear (juce::dontSendNotification);
    list.setTextWhenNothingSelected (interfaces.entries().empty() ? "No interface found" : "Choose an interface");

    for (const auto& entry : interfaces.entries())
        list.addItem (entry.text(), entry.pair.slot + 1);

    showShown();
}

void InterfaceChooser::showShown()
{
    // The shown slot plus one is its item id. Setting it without notification keeps it from
    // calling choose again.
    list.setSelectedId (interfaces.shownSlot() + 1, juce::dontSendNotification);
}

void InterfaceChooser::choose (int slot)
{
    const auto& entries = interfaces.entries();
    const auto chosen = std::find_if (entries.begin(), entries.end(), [slot] (const InterfaceRoster::Entry& e) { return e.pair.slot == slot; });

    // A slot no longer listed, the interface already shown, or a question still open all just put
    // the list back on the shown interface.
    if (chosen == entries.end() || chosen->shown || question != nullptr)
        return showShown();

    // Taken by its ports: the slots move when an interface listed before it goes, as one restarting does.
    const auto input = chosen->pair.inputIdentifier;

    // When the link has an interface, the questions name it by kind and serial number.
    const auto who = link.mode() != LinkMode::none ? "the " + MidiController::interfaceName (link.productKind(), link.serialNumber())
                                                   : juce::String ("the interface shown");

    if (link.isUpgrading())
    {
        // The answer arrives later, so the callback checks that the chooser still exists and
        // switches by the input identifier taken above, not by the slot.
        question = QuestionBox::ask ({ juce::MessageBoxIconType::WarningIcon, "Upgrade in progress",
                                       "The firmware of " + who + " is being upgraded. Showing another interface stops the upgrade and "
                                       "leaves it in its bootloader. Stop the upgrade all the same?",
                                       "Keep upgrading", "Stop and show the other", false },
                                     [safe = juce::Component::SafePointer<InterfaceChooser> (this), input] (bool stop)
                                     {
                                         if (safe == nullptr)
                                             return;

                                         if (! stop)
                                             return safe->showShown();

                                         // It may have ended while the question was open: then there is nothing to tell.
                                         if (safe->link.cancelUpgrade())
                                             juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                                                               .withIconType (juce::MessageBoxIconType::InfoIcon)
                                                                               .withTitle ("Upgrade stopped")
                                                                               .withMessage (MidiController::unfinishedUpgradeAdvice)
                                                                               .withButton ("OK"),
                                                                           nullptr);

                                         safe->switchTo (input);
                                     });
        return;
    }

    // 255 means no block is waiting to be written. Any other value asks before a switch that would
    // stop the write.
    if (link.firstWriteBlock() != 255)
    {
        question = QuestionBox::ask ({ juce::MessageBoxIconType::WarningIcon, "Settings being written",
                                       "Settings are being written to " + who + ". Showing another interface now stops the writing, "
                                       "and it may keep only some of them. Stop writing all the same?",
                                       "Keep writing", "Stop and show the other", false },
                                     [safe = juce::Component::SafePointer<InterfaceChooser> (this), input] (bool stop)
                                     {
                                         if (safe != nullptr)
                                             stop ? safe->switchTo (input) : safe->showShown();
                                     });
        return;
    }

    // Nothing is running on the shown interface, so the switch happens at once without asking.
    switchTo (input);
}

void InterfaceChooser::switchTo (const juce::String& input)
{
    // Refused only while an upgrade runs, which the question above stopped; one begun since keeps the interface.
    interfaces.userChose();
    // The controller gets the input identifier, and showShown then selects whatever interface it
    // actually shows.
    link.chooseInterface (input);
    showShown();
}
