/*
 * The Settings page. It picks the interface and its MIDI ports, saves the link's settings to a
 * JSON file and loads them back, and offers after an upgrade the settings the interface held
 * before it. Saving, loading and restoring all go through askToWrite, which lists the differences
 * in a question box and, if the user agrees, calls writeDifferences. That edits the link's tables,
 * starts the write and records in writesAwaited which blocks must come back written; transferDone
 * checks them once the transfer ends. For an upgrade, upgradeStateChanged captures the settings
 * and saves them on disk. upgradeFinished, deviceIdentified and a finished read then move
 * afterUpgrade along until offerSettingsBeforeUpgrade asks to restore.
 */
#include "Settings.h"

#include "device/MidiController.h"
#include "device/UpgradeRecord.h"
#include "ui/QuestionBox.h"
#include "ui/Widgets.h"

namespace
{
    /** Whether the link holds every setting of the application it is connected to, with nothing left to transfer. */
    bool holdsEverySetting (const MidiController& link)
    {
        // A pending block of 255 is taken here as nothing left to transfer; anything else means a
        // transfer is still under way.
        if (link.mode() != LinkMode::application || link.firstPendingBlock() != 255)
            return false;

        // Every block of every port must be known, not just the one being saved or compared.
        for (int block = 0; block < SettingsBlock::count; ++block)
            for (int i = 0; i < link.portCount(); ++i)
                if (! link.tables().isKnown (block, i))
                    return false;

        return true;
    }

    settingsfile::Settings heldSettings (const MidiController& link)
    {
        // The firmware version is written with one decimal place.
        return settingsfile::fromTables (link.productKind(), link.serialNumber(), juce::String (link.firmwareVersion(), 1),
                                         link.tables().routingTable(), link.tables().channelFilter(), link.tables().messageFilter());
    }

    /** The changes, one a line; a long list ends with how many more there are. */
    juce::String changeList (const std::vector<settingsfile::Change>& changes)
    {
        // Example: 15 changes give 12 lines and then "... and 3 more".
        constexpr size_t shown = 12;
        juce::StringArray lines;

        for (size_t c = 0; c < changes.size() && c < shown; ++c)
            lines.add (changes[c].text);

        if (changes.size() > shown)
            lines.add ("... and " + juce::String ((int) (changes.size() - shown)) + " more");

        return lines.joinIntoString ("\n");
    }
}

Settings::Settings (MidiController& controller, StatusLine& statusLine) : link (controller), status (statusLine)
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
    // "Auto" shows while no product is selected.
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

    const auto makeButton = [this] (const juce::String& text, const juce::String& tip, juce::Rectangle<int> bounds)
    {
        auto button = std::make_unique<juce::TextButton> (text);
        button->setTooltip (tip);
        button->addListener (this);
        button->setBounds (bounds);
        addAndMakeVisible (*button);
        return button;
    };

    saveButton = makeButton ("Save settings...", "Save the routing and filters of the interface to a file", { 190, 256, 140, 24 });
    loadButton = makeButton ("Load settings...", "Load routing and filters from a file and write what differs to the interface",
                             { 344, 256, 140, 24 });

    link.addListener (this);
    setSize (600, 400);
}

Settings::~Settings()
{
    link.removeListener (this);
}

void Settings::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

void Settings::comboBoxChanged (juce::ComboBox* box)
{
    if (box != productBox.get())
        return;

    // The window shows the interface the user picks at once; alone, the page has it taken at the next look.
    if (onInterfaceChosen != nullptr && productBox->getSelectedId() > 0)
        onInterfaceChosen (productBox->getSelectedId() - 1);
    else
        link.search().chooseSlot (productBox->getSelectedItemIndex());
}

int Settings::detectProduct()
{
    // The chosen slot is applied before the scan, so the scan and the kind it returns are for that
    // slot.
    link.search().chooseSlot (productBox->getSelectedItemIndex());
    return link.search().scan().kind;
}

void Settings::portsScanned (const portsearch::Scan& scan)
{
    const auto fill = [] (juce::ComboBox& box, const std::vector<portsearch::ListItem>& items)
    {
        // Refilling without notification keeps comboBoxChanged from running while the lists are
        // rebuilt.
        box.clear (juce::dontSendNotification);

        for (auto& item : items)
            box.addItem (item.text, item.id);
    };

    fill (*inputBox, scan.inputItems);
    fill (*outputBox, scan.outputItems);
    fill (*productBox, scan.productItems);

    // A negative slot leaves all three boxes with nothing selected.
    if (scan.slot < 0)
        return;

    // Select by position in each list; a position with no item leaves the box without a selection.
    productBox->setSelectedItemIndex (scan.slot, juce::dontSendNotification);
    inputBox->setSelectedItemIndex (scan.inputPosition, juce::dontSendNotification);
    outputBox->setSelectedItemIndex (scan.outputPosition, juce::dontSendNotification);
}

//==============================================================================
void Settings::buttonClicked (juce::Button* button)
{
    // Only the save and load buttons are handled here.
    if (button != saveButton.get() && button != loadButton.get())
        return;

    const auto saving = button == saveButton.get();
    const auto folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    // When the application is connected, the file name is suggested from the model and serial, in
    // the documents folder; otherwise only that folder is offered.
    const auto suggested = link.mode() == LinkMode::application ? folder.getChildFile (juce::String (products::modelNameOfCode (link.productCode()))
                                                                     + " " + settingsfile::serialText (link.serialNumber()) + ".json")
                                              : folder;

    // The chooser is kept as a member so it stays alive while the dialog is open.
    chooser = std::make_unique<juce::FileChooser> (saving ? "Save the interface's settings" : "Load settings", suggested, "*.json");
    const auto chooserFlags = saving ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                    | juce::FileBrowserComponent::warnAboutOverwriting
                              : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    // The page may be destroyed while the dialog is open, and SafePointer then reads null.
    juce::Component::SafePointer<Settings> safe (this);
    chooser->launchAsync (chooserFlags, [safe, saving] (const juce::FileChooser& fc)
    {
        const auto file = fc.getResult();

        // Cancelling gives an empty File, which does nothing.
        if (safe == nullptr || file == juce::File())
            return;

        // A name without the extension gets it added: "band" is saved as "band.json".
        if (saving)
            safe->saveSettingsTo (file.hasFileExtension ("json") ? file : file.withFileExtension ("json"));
        else
            safe->loadSettingsFrom (file);
    });
}

void Settings::saveSettingsTo (const juce::File& file)
{
    // A file is written only from a complete set of settings read from the application, and never
    // during an upgrade.
    if (! holdsEverySetting (link) || link.isUpgrading())
    {
        status.showStatus ("Nothing saved: the settings can be saved once every one of them has been read from an interface");
        return;
    }

    const auto settings = heldSettings (link);
    const auto result = settingsfile::writeFile (file, settings);
    const auto leftOut = settingsfile::leftOut (settings);

    if (result.wasOk())
    {
        // What the file format leaves out is added to the status, separated by "; ".
        status.showStatus ("Settings saved to " + file.getFileName() + (leftOut.isEmpty() ? juce::String() : "; " + leftOut.joinIntoString ("; ")));
        return;
    }

    // The user chose this file a moment ago: a failure is said in a box, not only on the status line.
    const auto sentence = "The settings could not be saved: " + result.getErrorMessage();
    status.showStatus (sentence);
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Settings not saved")
                                      .withMessage (sentence + ".")
                                      .withButton ("OK"),
                                  nullptr);
}

void Settings::refuseFile (const juce::File& file, const juce::String& why)
{
    // Every refusal is shown both on the status line and in an information box that says nothing
    // reached the interface.
    const auto sentence = file.getFileName() + " was not loaded: " + why;
    status.showStatus (sentence);
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::InfoIcon)
                                      .withTitle ("Settings not loaded")
                                      .withMessage (sentence + ".\n\nNothing was written to the interface.")
                                      .withButton ("OK"),
                                  nullptr);
}

void Settings::loadSettingsFrom (const juce::File& file)
{
    // Loading also waits while a write is under way or a question is still open, so two writes or
    // two questions never overlap.
    if (! holdsEverySetting (link) || link.isUpgrading() || writing || question != nullptr)
    {
        status.showStatus ("Nothing loaded: settings can be loaded once every setting of an interface has been read and nothing is being written");
        return;
    }

    const auto read = settingsfile::readFile (file);

    // The check happens before anything else, so a file that cannot be read never reaches the
    // interface.
    if (! read.wasRead())
        return refuseFile (file, read.error);

    const auto fit = settingsfile::checkFit (read.settings, link.productKind(), link.serialNumber());

    // A refusal from checkFit stops the load. A warning only goes in front of the question.
    if (fit.refusal.isNotEmpty())
        return refuseFile (file, fit.refusal);

    const auto intro = fit.warning.isNotEmpty() ? file.getFileName() + ": " + fit.warning + ".\n\n" : juce::String();
    askToWrite (read.settings, "Load settings", intro + "Write these settings to the interface?", "Write", "Cancel",
                "Nothing was written: the interface keeps its settings");
}

void Settings::askToWrite (const settingsfile::Settings& wanted, const juce::String& title, const juce::String& text,
                           const juce::String& acting, const juce::String& keeping, const juce::String& keptStatus,
                           std::function<void()> kept)
{
    // The question lists only what differs between the link's tables and the wanted settings, so
    // identical settings raise no question.
    const auto changes = settingsfile::differences (heldSettings (link), wanted);

    if (changes.empty())
    {
        status.showStatus ("The interface already holds these settings: no difference, nothing to write");
        return;
    }

    // Only one question at a time. A second request while one is open is dropped without a word.
    if (question != nullptr)
        return;

    // The link's serial at asking time is kept, so the answer can tell whether the interface
    // changed meanwhile.
    const auto linkAsked = link.linkSerial();
    juce::Component::SafePointer<Settings> safe (this);

    question = QuestionBox::ask ({ juce::MessageBoxIconType::QuestionIcon, title, text + "\n\n" + changeList (changes), acting, keeping, true },
                                 [safe, wanted, linkAsked, keptStatus, kept] (bool acts)
                                 {
                                     if (safe == nullptr)
                                         return;

                                     if (! acts)
                                     {
                                         // kept runs before the status is shown; restoring uses it
                                         // to forget the record on disk.
                                         if (kept)
                                             kept();

                                         return safe->status.showStatus (keptStatus);
                                     }

                                     // The interface asked about must still be there, with its settings read.
                                     if (safe->link.linkSerial() != linkAsked || ! holdsEverySetting (safe->link) || safe->link.isUpgrading())
                                         return safe->status.showStatus ("Nothing was written: the interface changed while the question was open");

                                     safe->writeDifferences (wanted);
                                 });
}

bool Settings::writeDifferences (const settingsfile::Settings& wanted)
{
    // Computed again because the tables may have changed while the question was open. With no
    // difference left, nothing is written and the call counts as done.
    const auto changes = settingsfile::differences (heldSettings (link), wanted);

    if (changes.empty())
        return true;

    // Routing goes as the Routing page sends it, the whole table; the filters only for the inputs that change.
    const auto mask = settingsfile::outputMask (link.productKind());
    auto routing = false;
    // The list is built again for this write only.
    writesAwaited.clear();

    for (const auto& change : changes)
    {
        const auto i = (size_t) change.input;
        const auto& want = wanted.inputs[i];
        auto edited = false;

        if (change.block == SettingsBlock::Routing)
            edited = link.editRouting (change.input, (std::uint8_t) ((*want.routing & mask) | (link.tables().routingTable()[i] & ~mask)));
        else if (change.block == SettingsBlock::ChannelFilter)
            edited = link.editChannelFilter (change.input, *want.filteredChannels);
        else
            edited = link.editMessageFilter (change.input, settingsfile::slotsOf (*want.filteredMessages));

        // An input the link has not read refuses the edit, and the write stops there with false.
        if (! edited)
        {
            status.showStatus ("Nothing was written: a setting had not been read from the interface");
            return false;
        }

        if (change.block == SettingsBlock::Routing)
            routing = true;
        else
            writesAwaited.push_back ({ change.block, change.input });
    }

    // The whole routing table is written, so the routing block of every port is awaited.
    if (routing)
        for (int i = 0; i < link.portCount(); ++i)
            writesAwaited.push_back ({ SettingsBlock::Routing, i });

    // writing stays set until transferDone, transferEnded, settingsFailed or deviceLost clears it.
    writing = true;

    if (routing)
        link.writeRouting();
    else
        link.writeEdits();

    return true;
}

//==============================================================================
void Settings::transferEnded (const TransferEnd& end)
{
    // Told after the status line shows how it ended: what is said here follows that.
    if (end.outcome == TransferEnd::Outcome::done)
    {
        // A finished transfer matters here only while a write is awaited or while waiting for the
        // settings to be read after an upgrade.
        if (writing || afterUpgrade == AfterUpgrade::awaitingRead)
            transferDone();

        return;
    }

    // Failed or cut short: the write is not reported as done.
    writing = false;
    writesAwaited.clear();
}

void Settings::transferDone()
{
    // The check waits until no block is pending, then counts the write as done only if every
    // awaited block is marked written.
    if (writing && link.firstPendingBlock() == 255)
    {
        const auto allWritten = std::all_of (writesAwaited.begin(), writesAwaited.end(), [this] (const std::pair<int, int>& e)
        {
            return link.tables().knowledgeOf (e.first, e.second) == SettingsTables::Knowledge::written;
        });

        writing = false;
        writesAwaited.clear();

        if (allWritten)
        {
            status.showStatus ("Settings written");

            // The settings an upgrade owed the interface are back on it.
            if (owedBy.isNotEmpty())
                upgraderecord::forget (std::exchange (owedBy, {}));
        }
    }

    // After an upgrade, the offer waits until every setting has been read back from the
    // application.
    if (afterUpgrade == AfterUpgrade::awaitingRead && holdsEverySetting (link))
        offerSettingsBeforeUpgrade();
}

// The failure itself is reported by the link; here only the write is dropped.
void Settings::settingsFailed (int)
{
    // The link says what failed; the write is not reported as done.
    writing = false;
    writesAwaited.clear();
}

void Settings::deviceIdentified (const DeviceIdentity& identity)
{
    // The first identity of the application, not the bootloader, after a finished upgrade starts
    // the wait for its settings to be read.
    if (afterUpgrade == AfterUpgrade::awaitingApplication && ! identity.bootloader)
        afterUpgrade = AfterUpgrade::awaitingRead;
}

void Settings::deviceLost()
{
    // afterUpgrade is left as it is, so an offer still waits for the interface to come back after
    // a restart.
    writing = false;
    writesAwaited.clear();
}

void Settings::upgradeStateChanged()
{
    if (! link.isUpgrading())
    {
        // The flag resets when the upgrade ends, so the next upgrade captures the settings again.
        upgradeSeen = false;
        return;
    }

    // Only the first notice of an upgrade captures the settings; later notices leave them alone.
    if (upgradeSeen)
        return;

    // The upgrade begins: what the application holds now is what may be offered back afterwards, also from disk
    // should it be finished later from the bootloader, by the window or by the command line.
    upgradeSeen = true;
    // Anything left from an earlier upgrade is dropped before capturing.
    afterUpgrade = AfterUpgrade::nothing;
    beforeUpgrade.reset();
    owedBy = {};
    const auto serial = settingsfile::serialText (link.serialNumber());

    if (holdsEverySetting (link))
    {
        beforeUpgrade = heldSettings (link);
        const auto version = juce::String (link.firmwareVersion(), 1);
        // The record on disk lets a later finish, from the bootloader, the window or the command
        // line, still restore the settings.
        const auto saved = upgraderecord::saveSettings (serial, *beforeUpgrade, version, {});

        // If saving fails, the settings are kept only in beforeUpgrade, which lasts as long as the
        // page.
        if (saved.wasOk())
            upgraderecord::setStage (serial, upgraderecord::Stage::restarting, version, {});
        else
            status.showStatus ("The settings could not be saved on disk before the upgrade (" + saved.getErrorMessage()
                            + "); they are kept until the window closes");
    }
    else if (link.mode() == LinkMode::bootloader)
    {
        // Begun on the bootloader: settings an earlier upgrade of this interface saved are still owed to it.
        const auto record = upgraderecord::read (serial);

        // The record is used only when it was read and its product kind and serial match the
        // interface on the bootloader.
        if (record.hasSettings && record.settings.wasRead() && record.settings.settings.productKind == link.productKind()
            && record.settings.settings.serialNumber == link.serialNumber())
            beforeUpgrade = record.settings.settings;
    }
}

void Settings::upgradeFinished (int code)
{
    upgradeSeen = false;

    // How far it got, for whoever finishes it: settings saved before a flash that changed are owed to the interface.
    if (beforeUpgrade.has_value())
    {
        const auto serial = settingsfile::serialText (beforeUpgrade->serialNumber);
        const auto record = upgraderecord::read (serial);
        const auto flash = link.flashState();

        // The stage moves on only when the flash was touched, to programmed or programming by how
        // far it got, keeping the record's versions.
        if (record.hasSettings && flash != MidiController::FlashState::untouched)
            upgraderecord::setStage (serial, flash == MidiController::FlashState::programmed ? upgraderecord::Stage::programmed
                                                                                            : upgraderecord::Stage::programming,
                                     record.fromVersion, record.toVersion);
    }

    // A confirmed or unconfirmed finish with settings in hand waits for the application; any other
    // outcome drops them.
    if ((code == SYSX_OK || code == MidiController::finishUnconfirmed) && beforeUpgrade.has_value())
        afterUpgrade = AfterUpgrade::awaitingApplication;
    else
    {
        afterUpgrade = AfterUpgrade::nothing;
        beforeUpgrade.reset();
    }
}

void Settings::offerSettingsBeforeUpgrade()
{
    // Only the unit that was upgraded is offered its own settings. Another one the link took meanwhile (listed before
    // it while it restarted) is not: the offer waits until the window shows the upgraded one again.
    if (beforeUpgrade.has_value() && (beforeUpgrade->productKind != link.productKind() || beforeUpgrade->serialNumber != link.serialNumber()))
    {
        // Another unit is on the link, so the offer goes back to waiting for the upgraded one.
        afterUpgrade = AfterUpgrade::awaitingApplication;
        return;
    }

    afterUpgrade = AfterUpgrade::nothing;
    // Moving out of an optional leaves it holding a moved-from value, so the reset is needed to
    // empty it.
    const auto before = std::move (beforeUpgrade);
    beforeUpgrade.reset();

    if (! before.has_value())
        return;

    const auto serial = settingsfile::serialText (before->serialNumber);

    // Settings the upgrade left as they were need no word.
    if (settingsfile::differences (heldSettings (link), *before).empty())
    {
        // No difference: the record is forgotten and nothing is asked.
        upgraderecord::forget (serial);
        return;
    }

    // owedBy lets transferDone forget the record once the restore is written. Keeping the new
    // settings forgets it through the kept callback.
    owedBy = serial;
    askToWrite (*before, "Restore settings",
                "The interface was upgraded and now holds other settings than before the upgrade. "
                "Restore the settings it held before?",
                "Restore", "Keep new settings", "The interface keeps the settings it holds after the upgrade",
                [serial] { upgraderecord::forget (serial); });
}
