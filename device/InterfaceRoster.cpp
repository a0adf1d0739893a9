/*
 * Keeps one entry for each port pair the link's latest scan lists, and carries each entry's state
 * and identity across scans by the key of its input and output identifiers. The entry the link
 * shows learns who it is from the link's own reports. Every other entry still asking gets an
 * InterfaceProbe, held in probes under the same key, and the probe's answer sets that entry's
 * state. After an accepted upgrade the roster keeps the link's serial number and, once the link is
 * neither upgrading nor writing, moves the link to a non-shown entry that answered as that
 * serial's application. changed() calls onChange only when the list's texts differ from the last
 * ones it told.
 */
#include "InterfaceRoster.h"

#include <algorithm>

juce::String InterfaceRoster::Entry::text() const
{
    // Slots count from 0 but the list counts from 1: slot 1 shows as "#2 ".
    const auto number = "#" + juce::String (pair.slot + 1) + " ";

    if (state == State::answered)
        return number + identity.model() + ", V" + identity.firmwareText() + ", " + (identity.bootloader ? "bootloader" : "application")
             + ", " + identity.serialText() + (inUse ? " (in use)" : "");

    // Until it answers, what its ports say.
    const auto named = pair.kind == products::bootloaderKind ? juce::String ("QxPORT bootloader")
                                                               : juce::String (products::modelNameOfCode (products::codeOf (pair.kind)));
    return number + named + (state == State::asking     ? ", asking who it is..."
                            : state == State::noAnswer ? ", did not answer"
                                                       : ", its ports cannot be opened (another program may have them)");
}

InterfaceRoster::InterfaceRoster (MidiController& l) : link (l)
{
    link.addListener (this);
    // Starts from the scan the link already made, so the list is filled before the next scan
    // arrives.
    portsScanned (link.search().lastScan());
}

InterfaceRoster::~InterfaceRoster()
{
    link.removeListener (this);
}

int InterfaceRoster::shownSlot() const
{
    // The first entry whose shown flag portsScanned set wins.
    const auto shown = std::find_if (listed.begin(), listed.end(), [] (const Entry& e) { return e.shown; });
    return shown != listed.end() ? shown->pair.slot : -1;
}

void InterfaceRoster::portsScanned (const portsearch::Scan& scan)
{
    std::vector<Entry> now;

    for (const auto& pair : scan.pairs)
    {
        const auto key = keyOf (pair);
        const auto before = std::find_if (listed.begin(), listed.end(), [&key] (const Entry& e) { return keyOf (e.pair) == key; });
        // A carried-over entry keeps its state and identity, so a pair that already answered is
        // not probed again; a new pair starts as asking.
        Entry entry = before != listed.end() ? *before : Entry();
        entry.pair = pair;
        // A scan with an empty input identifier marks no entry as shown.
        entry.shown = scan.inputIdentifier.isNotEmpty() && pair.inputIdentifier == scan.inputIdentifier
                   && pair.outputIdentifier == scan.outputIdentifier;

        // Who holds another program's interface is told only to the link connected to it.
        entry.inUse = entry.inUse && entry.shown;
        now.push_back (entry);
    }

    listed = std::move (now);

    // A probe goes once it is done, or when its ports went or became the link's: the link opens them next.
    for (auto probe = probes.begin(); probe != probes.end();)
    {
        const auto entry = std::find_if (listed.begin(), listed.end(), [&probe] (const Entry& e) { return keyOf (e.pair) == probe->first; });
        const auto keep = entry != listed.end() && ! entry->shown && ! probe->second->isDone();
        // erase returns the next iterator. A probe whose entry became shown goes, because the link
        // opens those ports itself.
        probe = keep ? std::next (probe) : probes.erase (probe);
    }

    for (const auto& entry : listed)
    {
        const auto key = keyOf (entry.pair);

        // Only entries still asking and without a probe get one. An entry left at noAnswer or
        // portsHeld keeps that state while it stays listed and is not asked again.
        if (! entry.shown && entry.state == Entry::State::asking && probes.count (key) == 0)
            probes[key] = std::make_unique<InterfaceProbe> (entry.pair.inputIdentifier, entry.pair.outputIdentifier, entry.pair.kind,
                                                            probeTimeoutMs, [this, key] (const std::optional<DeviceIdentity>& identity)
                                                            {
                                                                probeAnswered (key, identity);
                                                            });
    }

    changed();
}

void InterfaceRoster::deviceIdentified (const DeviceIdentity& identity)
{
    shownAnswered (identity, false);
}

void InterfaceRoster::interfaceBusy (const juce::String&, const DeviceIdentity& identity)
{
    shownAnswered (identity, true);
}

void InterfaceRoster::upgradeFinished (int code)
{
    // Other codes leave any serial remembered from an earlier upgrade as it is.
    if (code != SYSX_OK && code != MidiController::finishUnconfirmed)
        return;

    // Its application may have answered a probe already.
    upgraded = link.serialNumber();
    followUpgradedLater();
}

void InterfaceRoster::transferEnded (const TransferEnd&)
{
    // A write to the interface the link took meanwhile held it there.
    if (upgraded.has_value())
        followUpgradedLater();
}

void InterfaceRoster::followUpgradedLater()
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<InterfaceRoster> (this)]
    {
        if (weak != nullptr)
            weak->followUpgraded();
    });
}

void InterfaceRoster::followUpgraded()
{
    // What the user writes to the interface shown is not cut short for it.
    if (! upgraded.has_value() || link.isUpgrading() || link.firstWriteBlock() != 255)
        return;

    for (const auto& entry : listed)
    {
        if (entry.state != Entry::State::answered || entry.identity.bootloader || entry.identity.serialNumber != *upgraded)
            continue;

        // Cleared on the first match whether or not the link moves: when the matching entry is
        // already shown, nothing is chosen.
        upgraded.reset();

        if (! entry.shown)
            link.chooseInterface (entry.pair.inputIdentifier);

        return;
    }
}

void InterfaceRoster::shownAnswered (const DeviceIdentity& identity, bool inUse)
{
    const auto& search = link.search();

    // The shown entry answering as the upgraded application means the link is already back on it,
    // so there is nothing left to follow.
    if (upgraded.has_value() && ! identity.bootloader && identity.serialNumber == *upgraded)
        upgraded.reset();

    for (auto& entry : listed)
        if (entry.pair.inputIdentifier == search.inputIdentifier && entry.pair.outputIdentifier == search.outputIdentifier)
        {
            entry.state = Entry::State::answered;
            entry.identity = identity;
            entry.inUse = inUse;
        }

    changed();
}

void InterfaceRoster::probeAnswered (const juce::String& key, const std::optional<DeviceIdentity>& identity)
{
    // The probe stays until the next look at the ports: it is still telling this.
    const auto probe = probes.find (key);
    // A probe already erased counts as unopened, so an empty identity then gives portsHeld.
    const auto opened = probe != probes.end() && probe->second->openedPorts();

    for (auto& entry : listed)
        if (keyOf (entry.pair) == key && ! entry.shown)
        {
            // For example, a probe that opened its ports and then timed out gives noAnswer, while
            // one refused its ports gives portsHeld.
            entry.state = identity.has_value() ? Entry::State::answered : opened ? Entry::State::noAnswer : Entry::State::portsHeld;
            entry.identity = identity.value_or (DeviceIdentity());
        }

    changed();

    // Not from inside the probe's answer: the link's next look at the ports lets go of the probes done.
    if (upgraded.has_value())
        followUpgradedLater();
}

void InterfaceRoster::changed()
{
    juce::StringArray texts;

    for (const auto& entry : listed)
        texts.add (entry.text() + (entry.shown ? "*" : ""));

    if (texts == lastTexts)
        return;

    lastTexts = texts;

    if (onChange != nullptr)
        onChange();
}
