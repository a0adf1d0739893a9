#pragma once

#include "DeviceSearch.h"
#include "LinkTransport.h"
#include "EditState.h"
#include "LinkClock.h"
#include "LinkEvents.h"
#include "InterfaceLock.h"
#include "LinkLock.h"
#include "MidiPorts.h"
#include "PortSearch.h"
#include "Products.h"
#include "SettingsTables.h"
#include "ReplyMeaning.h"
#include "SysexCodec.h"
#include "UpgradeSequencer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

/**
    The link to one interface, a facade over the jobs it gives out: the search for the interface among the MIDI ports
    (DeviceSearch), its ports and requests in flight (LinkTransport), the device's settings (SettingsTables) and the
    firmware upgrade (whose steps an UpgradeSequencer decides, and the link carries out). What each reply means is
    decided once (replies::meaningOf), by the thread that takes it. It reports to its listeners and never calls a front
    end. Any number may exist at once. Everything runs on the message thread but what a reply does on its own thread (see LinkTransport).
*/
class MidiController : private DeviceSearch::Client,
                       private LinkTransport::Client
{
public:
    MidiController();
    ~MidiController() override;

    // The results of an upgrade besides SYSX_OK and the bootloader's statuses, as UpgradeSequencer describes them.
    static constexpr int upgradeCancelled = UpgradeSequencer::cancelled;
    static constexpr int bootloaderNotFound = UpgradeSequencer::bootloaderNotFound;
    static constexpr int finishUnconfirmed = UpgradeSequencer::finishUnconfirmed;

    /** How long an upgrade looks for the bootloader of the interface it restarted before it gives up. */
    static constexpr int bootloaderWaitMs = UpgradeSequencer::bootloaderWaitMs;

    /** What the link tells its front ends. Called on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** The text of the status line. */
        virtual void statusTextChanged (const juce::String& /*text*/) {}

        /** The device information: model, firmware version and serial number, or that none is connected. */
        virtual void informationTextChanged (const juce::String& /*text*/) {}

        /** Something the user must be told at once, such as a device that stopped answering. */
        virtual void noticeRaised (const juce::String& /*text*/) {}

        /** The search looked at the port lists. */
        virtual void portsScanned (const portsearch::Scan& /*scan*/) {}

        /**
            A device answered who it is, running its application or its bootloader, and the link took it. Told after the
            information text; for an application after its read of every setting has begun.
        */
        virtual void deviceIdentified (const DeviceIdentity& /*identity*/) {}

        /** The device that was connected is gone, or its link was given up. */
        virtual void deviceLost() {}

        /** The settings tables went back to the product's defaults: there is nothing known of the device's settings. */
        virtual void settingsReset() {}

        /** What the pages of the routing and of the filters may offer now. */
        virtual void editStateChanged (bool /*routing*/, bool /*filters*/, EditState /*state*/) {}

        /** A reply for one block of one input was applied: read from the device, or a write acknowledged. */
        virtual void settingsReplyApplied (int /*block*/, int /*input*/, bool /*read*/) {}

        /** A read or write of settings failed (no answer, or an error): what is shown may not be what the device holds. */
        virtual void settingsFailed (int /*code*/) {}

        /**
            A transfer of settings ended, once: all done, failed, or cut short. Told in order with the status texts, after
            the one that says so ("-" when all is done, the error when it failed) and after settingsFailed.
        */
        virtual void transferEnded (const TransferEnd& /*end*/) {}

        /** An upgrade began or ended, or the loaded image changed. */
        virtual void upgradeStateChanged() {}

        /** The running upgrade moved on to another stage. */
        virtual void upgradeStageChanged (UpgradeStage /*stage*/) {}

        /** Progress of the programming: bytes the bootloader has taken of the image's length. */
        virtual void upgradeProgress (std::uint32_t /*bytesDone*/, std::uint32_t /*bytesTotal*/) {}

        /** The upgrade ended: SYSX_OK, a bootloader status, a code of the tool, or upgradeCancelled. */
        virtual void upgradeFinished (int /*code*/) {}

        /** An upgrade could not start, for that reason ("Please select a firmware", ...). */
        virtual void upgradeRefused (const juce::String& /*reason*/) {}

        /** The device connected is one whose firmware may have a newer release: a good moment to look. */
        virtual void updateCheckWanted() {}

        /**
            Another program holds the interface that answered (holderText: its line, or why the lock cannot be had):
            nothing is read from it or sent to it, and its lock is tried again at the next looks at the ports.
        */
        virtual void interfaceBusy (const juce::String& /*holderText*/, const DeviceIdentity& /*identity*/) {}
    };

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    //==============================================================================
    // Who the interface that answered last said it is, once its answer is decoded.

    /** What the link is connected to: nothing yet (also while the first answer is awaited), a bootloader, an application. */
    LinkMode mode() const;
    /** The product kind (1..4) the interface's ports or its answer named; products::noKind for none. */
    int productKind() const;
    const std::array<std::uint32_t, 3>& serialNumber() const    { return deviceSerial; }
    /** The firmware version with one decimal of the minor (1.10 is 1.1): use firmwareVersionText for the whole one. */
    float firmwareVersion() const;
    /** The firmware version as the information text shows it: "1.4", "1.10". */
    juce::String firmwareVersionText() const     { return juce::String (deviceMajor) + "." + juce::String (deviceMinor); }
    /** Who the interface that answered last said it is. */
    DeviceIdentity identity() const;

    //==============================================================================
    // The ports and the requests.

    /** Guards the link's state: a front end that reads several values as one may hold it, briefly. Re-entrant. */
    LinkLock& linkLock() const                   { return transport.lock(); }

    /** Milliseconds on the link's clock, which never goes back; deadlines and waits are measured on it. */
    double now() const                           { return transport.now(); }
    /** Another clock, for tests. */
    void setClock (std::function<double()> clock)  { transport.setClock (std::move (clock)); }

    int openInput (const juce::String& identifier);
    int openOutput (const juce::String& identifier);
    void closeInput();
    void closeOutput();
    bool hasInput() const                        { return transport.hasInput(); }
    bool hasOutput() const                       { return transport.hasOutput(); }
    /** Whether both ports are open with these identifiers, and neither has left the system since it opened. */
    bool hasPortsOpen (const juce::String& inputIdentifier, const juce::String& outputIdentifier) const override;

    /** Builds a request to send next; SYSX_OK, or why it cannot be built. */
    int buildRequest (std::uint8_t command, std::uint8_t subCommand, const std::uint32_t* words, std::uint8_t wordCount);
    /** Sends the request built last, awaiting its reply for that long; not at all with 0. */
    void sendRequest (float timeoutSeconds);
    /** The request built last. */
    const juce::MidiMessage& lastRequest() const { return builtRequest; }

    /** Builds a request and, when that succeeded, sends it with the reply time-out; returns the build's result. */
    int buildAndSend (std::uint8_t command, std::uint8_t subCommand, const std::uint32_t* words = nullptr, std::uint8_t wordCount = 0);
    void requestDeviceInfo();

    /** Whether a request awaits its reply, or a reply waits to be heard. */
    bool isAwaitingReply() const override;

    /** Whether a request sent awaits its reply. */
    bool hasRequestsInFlight() const             { return transport.isAwaitingReply(); }

    /** Stops waiting for every request in flight: a reply that comes yet answers nothing. */
    void giveUpWaiting();

    /** Runs now the link's delayed calls whose time has come on its clock (an upgrade's waits): for a clock a test moves on. */
    void runDueCalls()                           { transport.runDueCalls(); }

    /** Looks at the requests' deadlines now, as the link's timer does: a request past its deadline times out. */
    void checkDeadlines()                        { transport.checkDeadlines(); }

    /** A message as if the input had delivered it, on the calling thread (the input's, or a test's). */
    void deliver (const juce::String& sourceIdentifier, const juce::MidiMessage& message)
    {
        transport.deliver (sourceIdentifier, message);
    }

    /** Applies the next reply queued for the message thread, as the message thread does once it is told of it. */
    void applyQueuedReply();

    //==============================================================================
    // The settings tables: the values, what is known of them and what is left to transfer.

    /**
        The tables, to read. Their values and what is known change only on the message thread, so it reads those as it
        likes; what is left to transfer also changes on a reply's thread (see settings), so read that through the calls
        below, which take the link.
    */
    const SettingsTables& tables() const        { return settings; }

    /** Clears one read or write entry; returns the block that transfer continues with, or 255 when it has nothing left. */
    int completePending (bool read, int block, int inputIndex);

    /** The first block with anything left to read or write, or 255. */
    int firstPendingBlock() const;
    /** The first block with anything left to write, or 255. */
    int firstWriteBlock() const;

    /** Marks one block of one input to be written, if it is known; returns whether it was marked. */
    bool markPending (int block, int inputIndex);

    /** Marks the block of every known input of the product to be written. */
    void markAllInputs (int block);
    /** The user has set the block of every input (a Reset): from now on those are values the device may be given. */
    void setByUser (int block);
    /** Marks every block of every input of the product to be read, and sends nothing: startReadAll sends the first read. */
    void markAllToRead();
    /** Marks every block of every input to be read and sends the first read. */
    void startReadAll();

    /** Shows a status text once the messages posted before it have been handled. */
    void postStatus (const juce::String& text);
    /** Raises a notice once the messages posted before it have been handled. */
    void postInfo (const juce::String& text);

    void resetLink();

    //==============================================================================
    // The search for the interface, once a second.

    /** Forgets the ports of the last device and looks for one from the next tick on. */
    void restartDeviceSearch();

    /** The search: its look at the ports, the interface it chose and how far the connection got. */
    DeviceSearch& search()                      { return deviceSearch; }
    const DeviceSearch& search() const          { return deviceSearch; }

    /**
        Lets go of the interface connected, whatever it was doing but an upgrade (a read or a write is cut short), and
        connects at once the one whose input has that identifier (one of the search's pairs), keeping to it from then
        on even when a bootloader is listed beside it. Refused (false), changing nothing, when that input is no longer
        listed, or while an upgrade runs: the front end asks the user and cancels it first.
    */
    bool chooseInterface (const juce::String& inputIdentifier);

    /** One look at the ports: connects a device that appeared, lets go of one that went. */
    void searchTick()                           { deviceSearch.tick(); }

    /** Changes whenever the link to a device ends or a new one begins. */
    int linkSerial() const                      { return linkCount; }

    /**
        How many transfers of settings have begun on this link, the one under way included: the number the end of the
        latest will carry (see Listener::transferEnded). A transfer begins with its first request, and requests sent
        while it runs belong to it.
    */
    int transfersBegun() const;

    /** Whether the end heard last (none: nothing heard yet) is that of the latest transfer this link began, all done. */
    bool isLatestTransferDone (const std::optional<TransferEnd>& heardLast) const
    {
        return heardLast.has_value() && heardLast->outcome == TransferEnd::Outcome::done && heardLast->number == transfersBegun();
    }

    /** The link's hold on its interface: held once it answered who it is, or refused because another program holds it. */
    const LinkHold& hold() const                { return interfaceHold; }

    //==============================================================================
    // The user's edits: only values read from the device, or set by the user, are edited.

    /** Sets the outputs an input is routed to; refused (false) for an input whose routing was never read. */
    bool editRouting (int input, std::uint8_t outputs);
    bool editChannelFilter (int input, std::uint16_t channels);
    bool editMessageFilter (int input, const std::array<std::uint8_t, sysex::messageFilterSlots>& statuses);

    /** Sends the whole routing table of the known inputs. */
    void writeRouting();

    /** Sends the first block of the edits not yet written; the transfer goes on from there. */
    void writeEdits();

    /** Reads every setting of the connected application again, after a failed transfer; false when it cannot now. */
    bool readAgain();

    /** The product's default routing; with write, set by the user and sent. */
    void resetRouting (bool write);

    /** No filters on any input; with write, set by the user and sent, both blocks of every input. */
    void resetFilters (bool write);

    //==============================================================================
    // The firmware image and the upgrade.

    /** Keeps a copy of an image to program, length 0 for none; refused while an upgrade runs. */
    bool loadImage (const std::array<std::uint8_t, products::imageCapacity>& image, std::uint32_t length);
    void unloadImage();

    /** The image loaded to program: the whole buffer loadImage was given, since the last chunk reads past the length. */
    const std::array<std::uint8_t, products::imageCapacity>& firmwareImage() const    { return loadedImage; }
    /** Bytes of the image loaded; 0 for none. */
    std::uint32_t imageLength() const           { return loadedLength; }

    /** The upgrade: its steps, its image, the product's flash, how far it got. Read it on the message thread. */
    const UpgradeSequencer& upgrade() const     { return sequencer; }

    /**
        Starts an upgrade of the loaded image, restarting the device into its bootloader first when it runs its
        application. Nothing happens while one runs; a refusal is reported to the listeners.
    */
    void startUpgrade();

    /** "FW upgrade finished with SUCCESS, ..." or the failure, for that result of an upgrade. */
    juce::String upgradeResultText (int code) const;


    /** The product whose ports were found: its settings go back to its defaults. */
    void setProduct (int kind);
    std::uint8_t productCode() const;
    int portCount() const;

    /** "Q4PORT Pro 0000012A00003F4100000007", for sentences. */
    static juce::String interfaceName (int kind, const std::array<std::uint32_t, 3>& serial);

    /** Ends the running upgrade with that result and reports it. */
    void finishUpgrade (int code);

    /** Reports a settings transfer's failure on the status line; nothing for "no error" and "nothing pending". */
    void reportSettingsError (int code);

    /**
        Stops the running upgrade at the user's demand: nothing more is sent, and the interface stays where the
        upgrade left it (restarting into its bootloader, or in it). Returns false when none ran.
    */
    bool cancelUpgrade();

    /** What the user is told when the interface goes while its bootloader is programmed. */
    static constexpr const char* lostUpgradeNotice = UpgradeSequencer::lostInterfaceNotice;

    /** The upgrade was cancelled or lost midway: the interface is in its bootloader and takes a new upgrade there. */
    static constexpr const char* unfinishedUpgradeAdvice = UpgradeSequencer::unfinishedAdvice;

    /** "Q4PORT Pro 0000012A00003F4100000007": the interface the running or last upgrade programs, empty before any. */
    const juce::String& upgradeTargetName() const       { return sequencer.targetName(); }

    /** The other interfaces' bootloaders that answered while the last upgrade looked for its own, left alone; or empty. */
    const juce::String& bootloadersPassedOver() const   { return sequencer.bootloadersPassedOver(); }

    /** How far the running or last upgrade got with the flash. */
    using FlashState = UpgradeSequencer::FlashState;

    FlashState flashState() const           { return sequencer.flashState(); }

    /** Whether an upgrade runs: from its restart request, or its START, until its result is reported. */
    bool isUpgrading() const                { return sequencer.isUpgrading(); }

    /** Whether the running upgrade has sent the device to its bootloader and waits for it to answer. */
    bool isAwaitingBootloader() const       { return sequencer.isAwaitingBootloader(); }

    /** Whether programming has begun: a step has been sent, or one waits for its delay. */
    bool isProgramming() const              { return sequencer.isProgramming(); }

    /** Replies queued by the MIDI thread and not yet processed. */
    int queuedReplyCount() const                { return transport.queuedReplyCount(); }

    /** Replies dropped because the queue was full. */
    int droppedReplyCount() const               { return transport.droppedReplyCount(); }

    static constexpr int maxQueuedReplies = LinkTransport::maxQueuedReplies;

    static constexpr int replyTimeoutMs = 4000;
    static constexpr float replyTimeoutSeconds = replyTimeoutMs / 1000.0f;

private:
    // What the transport tells the link.
    void replyArrived (LinkTransport::Arrival& arrival) override;
    void replyQueued() override                     { applyQueuedReply(); }
    void deadlinePassed() override;

    /** What a reply means to the link as it stands now. */
    ReplyMeaning meaningOf (const std::vector<std::uint8_t>& reply) const;
    /** Moves on what the reply answered: the request stops waiting, and its transfer or step goes on. */
    void moveOn (const ReplyMeaning& meaning, bool onArrival);
    /** Applies a reply on the message thread; one taken on arrival has moved its transfer on already. */
    void apply (const ReplyMeaning& meaning, const std::vector<std::uint8_t>& reply, bool takenOnArrival);
    void applyFailure (const ReplyMeaning& meaning);
    void applySettings (const ReplyMeaning& meaning, const std::vector<std::uint8_t>& reply, bool takenOnArrival);
    void handleInfoReply (const std::vector<std::uint8_t>& reply, bool readBegun);
    LinkMode decodeDeviceInfo (const std::vector<std::uint8_t>& reply);

    /** "-" on the status line once nothing is left to read or write. */
    void reportTransferDone();
    /** "Error while reading/writing settings errorCode: %Xh" */
    static juce::String settingsErrorText (int code);
    /** Shows a status text now. */
    void setStatus (const juce::String& text);

    /** Entering the bootloader: the application's settings go back to their defaults and nothing is left to transfer. */
    void forgetApplicationSettings();
    void resetSettingsModels();
    bool hasUnsentTransfers() const;
    void setPagesEditState (bool routing, bool filter, int state);
    void updateUpgraderButtons();
    void disconnect();
    bool openDevicePorts();

    // The upgrade as the link carries it out (the sequencer decides its steps): MidiControllerUpgrade.cpp.
    /** Begins an upgrade of the loaded image, which is all it programs; with restartFirst its restart request is built. */
    UpgradeSequencer::Actions beginUpgrade (bool restartFirst);
    /** The bootloader to program is connected: the pages are put away and the steps begin. */
    void startProgramming();
    /** Does what the sequencer answered, in order. */
    void carryOut (const UpgradeSequencer::Actions& actions);
    void restartIntoBootloader (int pauseMs);
    void leaveBootloaderAlone();
    /** The sequencer ended the upgrade with that result: the search, the lock's line and the listeners are told. */
    void upgradeEnded (int code, bool showResult);
    /** Ends the upgrade with no result. */
    void endUpgrade();
    /** What follows the end of an upgrade, with or without a result. */
    void afterUpgrade();

    // What the search asks of the link, and tells it.
    bool isTransferring() const override;
    bool isAwaitingOwnBootloader() const override   { return isAwaitingBootloader(); }
    void portsScanned (const portsearch::Scan& scan) override;
    void nothingFound() override;
    void interfaceFound (int kind) override;
    void interfaceGone() override;

    // The hold on the interface (MidiControllerHold.cpp).
    static juce::String serialInInfo (const std::uint8_t* reply);
    /** With the information reply decoded: takes the interface's lock, or lets go of the interface when another program holds it. */
    bool claimInterface();
    /** At a look at the ports: whether the interface found is the refused one and still held elsewhere. */
    bool stillRefused();
    /** The line of the lock follows what the link does: upgrading, writing settings, or using the interface. */
    void updateActivity();

    /** Tells the end of the transfer under way, if one is: after the status texts told before it. */
    void endTransfer (TransferEnd::Outcome outcome, int code);

    /**
        Calls every listener; one removed meanwhile is not called any more. Off the message thread (a reply's chain)
        the call is posted to it, once the chain's request has left; and while a reply is applied it waits until the
        link is let go: so it must hold its values, not refer to them.
    */
    template <typename Call>
    void notify (Call&& call)
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
        {
            transport.post ([this, later = std::decay_t<Call> (call)] { notify (later); });
            return;
        }

        if (heldNotices != nullptr)
        {
            heldNotices->push_back ([this, later = std::decay_t<Call> (call)] { notify (later); });
            return;
        }

        const auto toCall = listeners;

        for (auto* listener : toCall)
            if (std::find (listeners.begin(), listeners.end(), listener) != listeners.end())
                call (*listener);
    }

    // Declared first, so that it goes last: the search and the transport call back into what follows.
    std::vector<Listener*> listeners;
    std::vector<std::function<void()>>* heldNotices = nullptr;  // while a reply is applied: what the listeners are told after

    /** Guarded by the link's lock, like everything below but the listeners: a reply's chain reads and moves them on. */
    int deviceKind = products::noKind;
    LinkMode deviceMode = LinkMode::none;
    int deviceMajor = 0, deviceMinor = 0;
    std::array<std::uint32_t, 3> deviceSerial {};
    DeviceIdentity refusedIdentity;     // who the interface another program holds said it is
    int linkCount = 0;
    LinkHold interfaceHold;

    /**
        The message thread changes the values and what is known (edits, resets, replies applied); a reply's chain on a
        MIDI thread clears what it transferred and reads the values and marks of the next request it builds.
    */
    SettingsTables settings;
    juce::MidiMessage builtRequest;
    std::uint32_t builtMark = 0;        // the mark of the entry the last built write carries
    bool transferCutShort = false;      // a time-out dropped requests that were never sent; cleared by the next transfer
    bool transferUnderWay = false;      // a settings request was sent and the transfer's end has not been told yet
    int transferCount = 0;              // transfers begun; the number of the one under way, or of the last

    std::array<std::uint8_t, products::imageCapacity> loadedImage;
    std::uint32_t loadedLength = 0;

    LinkTransport transport { *this };
    /** The answers to ADDRESS and DATA move it on from a MIDI thread. */
    UpgradeSequencer sequencer { [this] { return transport.now(); } };
    DeviceSearch deviceSearch { *this };

    JUCE_DECLARE_WEAK_REFERENCEABLE (MidiController)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiController)
};
