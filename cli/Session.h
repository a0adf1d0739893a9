#pragma once

#include "Cli.h"
#include "Options.h"

#include "device/MidiController.h"
#include "device/SettingsFile.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qxcli
{
    //==============================================================================
    /**
        Ctrl-C (and SIGTERM; on Windows Ctrl-Break, the console window closing, log-off and shut-down): the first one is
        noted and every wait ends; a second Ctrl-C ends the process at once. On Windows a closing console, a log-off or a
        shut-down ends the process as soon as the command has stopped (commandStopped), and after 4.5 s in any case.
    */
    void installInterruptHandler();
    bool wasInterrupted();

    /** The command has stopped and said how, with that exit status: the process may end now. */
    void commandStopped (int exitStatus);

   #if JUCE_WINDOWS
    /**
        What the system calls on a console event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT), on a thread of its own: true when
        handled. For a closing console, a log-off or a shut-down it holds until the command has stopped, then ends the process.
    */
    bool handleConsoleEvent (unsigned long event);
   #endif

    enum class Wait { done, timedOut, interrupted };

    /** Runs the message loop until the condition holds, the deadline passes or the user interrupts. */
    Wait waitFor (const std::function<bool()>& condition, int timeoutMs);

    /** Runs the message loop for that long, unless interrupted. */
    Wait pause (int milliseconds);

    //==============================================================================
    /**
        While it lives, a Windows console shows UTF-8 output and, where it can, the escape sequences of a progress bar;
        the console is left as it was found. Nothing elsewhere.
    */
    class ScopedConsoleOutput
    {
    public:
        ScopedConsoleOutput();
        ~ScopedConsoleOutput();

    private:
       #if JUCE_WINDOWS
        unsigned int oldCodePage = 0;
        unsigned long oldMode = 0;
        bool modeChanged = false;
       #endif

        JUCE_DECLARE_NON_COPYABLE (ScopedConsoleOutput)
    };

    /** Whether standard output is a terminal (on Windows a console, not a pipe or a file). */
    bool stdoutIsTerminal();

    /** Whether the terminal takes escape sequences that move the cursor (an older Windows console does not). */
    bool consoleTakesEscapes();

    //==============================================================================
    /** Where the command line speaks: results on standard output, errors and warnings on standard error. */
    class Console
    {
    public:
        explicit Console (const Options& options);

        /** What a failure told on the console is handed to instead of standard error. */
        using FailureReceiver = std::function<void (int exitStatus, const juce::String& sentence)>;

        /** What a line of the result, a note or a warning is handed to instead of the terminal, and whether it is one for standard error. */
        using LineReceiver = std::function<void (const juce::String& text, bool toError)>;

        /** The same console, whose failures go to `receive`: for a command on every interface, which names the interface in each. */
        Console (const Console& other, FailureReceiver receive, LineReceiver lines = {});

        /** A line of the result. */
        void out (const juce::String& text) const;

        /** A line about what is happening; not with --quiet, and on standard error with --json. */
        void note (const juce::String& text) const;

        /** A status text of the link, with --verbose. */
        void status (const juce::String& text) const;

        void warn (const juce::String& sentence) const;

        /** Prints the sentence as an error and returns the exit status given. */
        int fail (int exitStatus, const juce::String& sentence) const;

        /** Text without a line end, for a progress bar. */
        void rewrite (const juce::String& text) const;

        const bool json, quiet, verbose;

    private:
        mutable int rewrittenLength = 0;
        FailureReceiver receiver;
        LineReceiver lineReceiver;
    };

    //==============================================================================
    /** One interface's link, and what the command line hears of it. */
    class InterfaceLink final : private MidiController::Listener
    {
    public:
        InterfaceLink (int slot, const Console& console);
        ~InterfaceLink() override;

        /** Connects at once rather than at the search's next tick, and keeps to this interface's ports. */
        void connect();

        /** The interface said who it is and the link took it: running its application, or its bootloader. */
        bool isIdentified() const       { return identified; }
        bool isBootloader() const       { return bootloader; }

        /** Another program holds the interface: it said who it is, and nothing more was asked of it. */
        bool isBusy() const             { return busy; }

        /** Who holds it, or why its lock could not be had, as the link was refused. */
        const InterfaceLock::Refusal& refusal() const   { return refusalSeen; }
        bool isKnownProduct() const     { return products::isProduct (kind()); }

        /** The product (1..4, also for its bootloader) as the interface said, or as the link knows it before. */
        int kind() const;

        /** The application answered and every setting has been read, on this link and from this interface. */
        bool settingsRead() const;

        /** Every setting as the link last read it whole from this interface; kept when the link goes. */
        const std::optional<settingsfile::Settings>& settingsAsRead() const     { return wholeSettings; }

        /** Keeps every setting as settingsAsRead, once the link has read them all. */
        void keepSettingsIfRead();

        /** What went wrong first on the link (a time-out, a bad reply, the ports) since clearFailure, or empty. */
        const juce::String& failure() const     { return failureText; }
        bool isLost() const                     { return lost; }

        /** The settings failed on the link before it lost the interface: that failure, not the loss, is what went wrong. */
        bool failedBeforeItWent() const         { return failedBeforeLoss; }

        /** "Q4PORT Pro", also for its bootloader. */
        juce::String model() const;

        /** The firmware version as the interface reports it, "1.3" (of the bootloader while it runs). */
        juce::String firmware() const;

        juce::String serial() const;

        /** "the Q4PORT Pro 0000012A00003F4100000007", for sentences. */
        juce::String describe() const;

        /** Forgets a failure seen so far, before a new transfer. */
        void clearFailure()                     { failureText = {}; failedBeforeLoss = false; }

        /** Whether the interface acknowledged a write of that block of that input, on this link; kept when it goes. */
        bool acknowledgedWrite (int block, int input) const     { return acknowledged.count ({ block, input }) > 0; }

        MidiController link;
        const int slot;

        // The upgrade, as the link reports it.
        std::function<void (std::uint32_t, std::uint32_t)> onProgress;
        std::optional<int> upgradeResult;
        juce::String upgradeRefusal;
        double lastActivityMs = 0;

    private:
        void statusTextChanged (const juce::String& text) override;
        void informationTextChanged (const juce::String& text) override;
        void noticeRaised (const juce::String& text) override;
        void deviceIdentified (const DeviceIdentity& identity) override;
        void deviceLost() override;
        void settingsReplyApplied (int block, int input, bool read) override;
        void transferEnded (const TransferEnd& end) override;
        void upgradeProgress (std::uint32_t done, std::uint32_t total) override;
        void upgradeFinished (int code) override;
        void upgradeRefused (const juce::String& reason) override;
        void interfaceBusy (const juce::String& holderText, const DeviceIdentity& identity) override;

        void noteActivity();

        const Console& console;
        bool identified = false, bootloader = false, lost = false, busy = false, failedBeforeLoss = false;

        // The link came upon another interface where this one was: it keeps to a position in the port lists, which
        // shifts when an interface listed before it goes. That one is not this link's: this one counts as lost, and
        // the identity told stays its own.
        bool elsewhere = false;
        std::optional<settingsfile::Settings> wholeSettings;
        int identifiedKind = products::noKind;
        std::set<std::pair<int, int>> acknowledged;
        DeviceIdentity answered;                    // who the interface said it is
        std::optional<TransferEnd> lastTransferEnd;
        juce::String failureText;
        InterfaceLock::Refusal refusalSeen;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterfaceLink)
    };

    //==============================================================================
    /** An interface the port lists show, with its link once it is being identified. */
    struct FoundInterface
    {
        int number = 0;                 // 1.. as `qxport list` shows it
        int listedKind = products::noKind;
        juce::String inputPort, outputPort;
        std::unique_ptr<InterfaceLink> link;

        /** It said who it is: its link goes on, or another program holds it. */
        bool answered() const   { return link != nullptr && (link->isIdentified() || link->isBusy()); }
    };

    /** Finds every interface by its port names and identifies each on its own link, all at once. */
    std::vector<FoundInterface> discoverInterfaces (const Console& console, Wait& outcome);

    /** The longest a device may take to answer before the link gives up (its own time-out) and a little more. */
    constexpr int answerDeadlineMs = MidiController::replyTimeoutMs + 2000;

    /** Whether the command may go on with that interface: -1 when it answered and no other program holds it, else the exit status of a failure, already reported. */
    int checkUsable (const FoundInterface& found, const Console& console);

    /**
        Finds the interfaces, and the one the command works on: the only one, or the one --device names.
        Returns the exit status to end with, or -1 with the chosen one in `chosen` (the others closed).
    */
    int chooseInterface (const Options& options, const Console& console, FoundInterface& chosen);

    /** Where a command stands when it reads the settings, for the sentences of a failure meanwhile. */
    struct ReadingSettings
    {
        juce::String interrupted = "Interrupted before anything was changed.";   // the sentence for a Ctrl-C
        juce::String during = "while its settings were read";                   // "... did not answer <during>: ..."
        juce::String finish;                                                    // the command that finishes the job, if not this one
    };

    /** Waits until the link has read every setting; returns 0 or the exit status of a failure, already reported. */
    int waitForSettings (InterfaceLink& link, const Console& console, const ReadingSettings& reading = {});

    /** Looks again and again for the interface with that serial number until it answers in the mode asked for. */
    std::unique_ptr<InterfaceLink> findAgain (const juce::String& serial, bool bootloader, int timeoutMs, const Console& console, Wait& outcome);

    /** " --device SERIAL" when the command was given a --device, for a command that must find the same interface again. */
    juce::String deviceOption (const Options& options, const InterfaceLink& interface);

    /** The sentence of a link's failure, saying what to do: in the end to run `finish`, or the command again. */
    juce::String failureSentence (const InterfaceLink& link, const juce::String& during, const juce::String& finish = {});

    /** The sentence for an interface another program holds, or whose lock cannot be had: who or why, and what to do. */
    juce::String refusalSentence (const InterfaceLock::Refusal& refusal);
}
