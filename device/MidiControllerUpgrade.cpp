// The firmware image and the upgrade, as the link carries it out: the sequencer decides its steps.
#include "MidiController.h"

bool MidiController::loadImage (const std::array<std::uint8_t, products::imageCapacity>& image, std::uint32_t length)
{
    const LinkLock::ScopedLockType link (linkLock());

    // The running upgrade programs its own copy; nothing loaded meanwhile replaces it.
    if (isUpgrading())
        return false;

    if (length > 0)
        loadedImage = image;

    loadedLength = length;
    return true;
}

void MidiController::unloadImage()
{
    const LinkLock::ScopedLockType link (linkLock());

    if (! isUpgrading())
        loadedLength = 0;
}

//==============================================================================
void MidiController::startUpgrade()
{
    const LinkLock::ScopedLockType link (linkLock());

    // One upgrade at a time: a second start would restart the bootloader's sequence under the running one.
    if (isUpgrading())
        return;

    const auto refuse = [this] (const juce::String& reason)
    {
        notify ([reason] (Listener& l) { l.upgradeRefused (reason); });
    };

    if (deviceKind == products::noKind)
        return refuse ("Please select a product");

    const auto& scan = deviceSearch.lastScan();

    if (deviceSearch.inputDeviceIndex < 0 || deviceSearch.inputDeviceIndex >= (int) scan.inputItems.size())
        return refuse ("Please select MIDI input");

    if (deviceSearch.outputDeviceIndex < 0 || deviceSearch.outputDeviceIndex >= (int) scan.outputItems.size())
        return refuse ("Please select MIDI output");

    if (loadedLength == 0)
        return refuse ("Please select a firmware");

    if (! interfaceHold.isHeld())
        return refuse (interfaceHold.isRefused() ? interfaceHold.refusal().text() : juce::String ("Please wait until the interface has answered"));

    if (openInput (deviceSearch.inputIdentifier) < 0 || openOutput (deviceSearch.outputIdentifier) < 0)
        return;

    if (deviceMode != LinkMode::bootloader)
    {
        // Built before the upgrade begins: one whose restart cannot be sent does not begin.
        if (buildRequest (SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER, nullptr, 0) != SYSX_OK)
            return;

        carryOut (beginUpgrade (true));
        return;
    }

    carryOut (beginUpgrade (false));
    startProgramming();
}

UpgradeSequencer::Actions MidiController::beginUpgrade (bool restartFirst)
{
    const LinkLock::ScopedLockType link (linkLock());

    // Its own copy: nothing loaded while it runs reaches the device.
    auto actions = sequencer.begin (loadedImage.data(), loadedImage.size(), loadedLength,
                                    deviceSerial, interfaceName (deviceKind, deviceSerial), restartFirst);
    updateActivity();
    updateUpgraderButtons();
    return actions;
}

void MidiController::startProgramming()
{
    const LinkLock::ScopedLockType link (linkLock());

    const auto actions = sequencer.startProgramming();
    setPagesEditState (true, true, (int) EditState::Off);
    carryOut (actions);
}

void MidiController::carryOut (const UpgradeSequencer::Actions& actions)
{
    const LinkLock::ScopedLockType link (linkLock());

    using Kind = UpgradeSequencer::Action::Kind;

    for (const auto& action : actions)
    {
        switch (action.kind)
        {
            case Kind::showStatus:
                postStatus (action.text);
                break;

            case Kind::enterStage:
                notify ([stage = action.stage] (Listener& l) { l.upgradeStageChanged (stage); });
                break;

            case Kind::reportProgress:
                notify ([done = action.bytesDone, total = action.bytesTotal] (Listener& l) { l.upgradeProgress (done, total); });
                break;

            case Kind::restart:
                restartIntoBootloader (action.delayMs);
                break;

            case Kind::send:
                buildAndSend (SYSX_CMD_ICSP, action.subCommand, action.wordCount > 0 ? action.words.data() : nullptr, action.wordCount);
                break;

            case Kind::wait:
                transport.callAt (action.dueMs, [this, id = action.waitId] { carryOut (sequencer.waitElapsed (id)); });
                break;

            case Kind::lookForBootloader:
                deviceSearch.tick();
                break;

            case Kind::leaveAlone:
                leaveBootloaderAlone();
                break;

            case Kind::warn:
                notify ([text = action.text] (Listener& l) { l.noticeRaised (text); });
                break;

            case Kind::finish:
                upgradeEnded (action.code, action.showResult);
                break;
        }
    }
}

void MidiController::restartIntoBootloader (int pauseMs)
{
    forgetApplicationSettings();
    sendRequest (0.0f);

    // A bootloader listed now is not the one this interface becomes: nothing is sent to it.
    deviceSearch.passOver (portsearch::bootloaderInputs (MidiPortSystem::get().getInputs()));

    // The application's ports go with the restart; the bootloader's are opened when the search finds them.
    closeInput();
    closeOutput();

    // Paused meanwhile: the search would take the vanishing ports for an unplug and forget the image.
    deviceSearch.stop();
    transport.callAfterAtLeast (pauseMs, [this]
    {
        restartDeviceSearch();
        carryOut (sequencer.restartPauseOver());
    });
}

void MidiController::upgradeEnded (int code, bool showResult)
{
    // The image was meant for the interface restarted: no other bootloader found later may take it.
    if (code == bootloaderNotFound)
        loadedLength = 0;

    afterUpgrade();

    if (showResult)
        setStatus (upgradeResultText (code));

    notify ([code] (Listener& l) { l.upgradeFinished (code); });
}

void MidiController::endUpgrade()
{
    const LinkLock::ScopedLockType link (linkLock());

    sequencer.end();
    afterUpgrade();
}

void MidiController::afterUpgrade()
{
    deviceSearch.passOver (juce::StringArray());
    updateActivity();
    updateUpgraderButtons();
}

void MidiController::updateUpgraderButtons()
{
    notify ([] (Listener& l) { l.upgradeStateChanged(); });
}

bool MidiController::cancelUpgrade()
{
    const LinkLock::ScopedLockType link (linkLock());

    if (! isUpgrading())
        return false;

    // Nothing that was sent is awaited any more, and nothing waiting for its delay goes out.
    transport.forget();
    carryOut (sequencer.cancel());
    return true;
}

void MidiController::finishUpgrade (int code)
{
    const LinkLock::ScopedLockType link (linkLock());

    carryOut (sequencer.finish (code));
}

juce::String MidiController::upgradeResultText (int code) const
{
    return sequencer.resultText (code, deviceMode == LinkMode::bootloader);
}

void MidiController::leaveBootloaderAlone()
{
    // Its ports are let go without ending the upgrade, which waits on for its own bootloader.
    deviceSearch.passOver (deviceSearch.inputIdentifier);
    transport.forget();
    closeInput();
    closeOutput();
    deviceMode = LinkMode::none;
    ++linkCount;
    deviceSearch.connectionEnded();
    notify ([] (Listener& l) { l.informationTextChanged ("Information: No device connected"); });

    // Its own may be listed already, as when several interfaces restart at once: the next look comes as soon as
    // a look for a bootloader does, not a second later.
    deviceSearch.start (DeviceSearch::bootloaderLookMs);
}

