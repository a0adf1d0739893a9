// The link's hold on its interface: one program per interface.
#include "MidiController.h"
#include "SettingsFile.h"

// Reads three 32-bit words from the reply at offsets 13, 18 and 23, five bytes apart, and formats
// them with the settings file's serial text.
juce::String MidiController::serialInInfo (const std::uint8_t* reply)
{
    std::array<std::uint32_t, 3> serial {};

    for (size_t w = 0; w < serial.size(); ++w)
        serial[w] = sysex::unpackWord32 (reply + 13 + 5 * w);

    return settingsfile::serialText (serial);
}

bool MidiController::claimInterface()
{
    const LinkLock::ScopedLockType link (linkLock());

    // Its own upgrade keeps the interface it restarted, whatever else answers meanwhile.
    if (interfaceHold.claim (settingsfile::serialText (deviceSerial), isUpgrading()))
    {
        updateActivity();
        return true;
    }

    // Nothing more is sent to it, nor read from it: its ports are closed until its lock is free.
    const auto text = interfaceHold.refusal().text();
    // Kept so that stillRefused can name the same identity to listeners later, after these ports
    // are closed.
    refusedIdentity = identity();
    // Does nothing when no transfer is under way; otherwise listeners hear that it was cut short.
    endTransfer (TransferEnd::Outcome::cutShort, SYSX_OK);
    deviceMode = LinkMode::none;
    transport.forget();
    closeInput();
    closeOutput();
    // Records the refused ports so stillRefused can check them on later searches.
    interfaceHold.refusedAt (deviceSearch.inputIdentifier, deviceSearch.outputIdentifier, refusedIdentity.bootloader);
    deviceSearch.connectionFailed();
    setPagesEditState (true, true, (int) EditState::Off);
    setStatus (text);
    notify ([text, identity = refusedIdentity] (Listener& l) { l.interfaceBusy (text, identity); });
    return false;
}

bool MidiController::stillRefused()
{
    const LinkLock::ScopedLockType link (linkLock());

    auto holderChanged = false;

    // holderChanged is set by the hold; status and listeners are told again only then, while the
    // search still fails this connection on every call.
    if (! interfaceHold.stillRefused (deviceSearch.inputIdentifier, deviceSearch.outputIdentifier, holderChanged))
        return false;

    deviceSearch.connectionFailed();

    if (holderChanged)
    {
        const auto text = interfaceHold.refusal().text();
        setStatus (text);
        notify ([text, identity = refusedIdentity] (Listener& l) { l.interfaceBusy (text, identity); });
    }

    return true;
}

void MidiController::updateActivity()
{
    const LinkLock::ScopedLockType link (linkLock());

    // Upgrading outranks writing; 255 means no block waits to be written.
    interfaceHold.setActivity (isUpgrading()            ? InterfaceLock::Activity::upgrading
                               : firstWriteBlock() != 255 ? InterfaceLock::Activity::writingSettings
                                                          : InterfaceLock::Activity::inUse);
}
