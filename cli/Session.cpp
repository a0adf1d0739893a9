/*
 * Sets up the command line's session with the interfaces: interrupt handling that ends every wait,
 * the console's output mode, where results, notes and failures go, and one link per interface that
 * gathers what its MidiController reports. discoverInterfaces opens an InterfaceLink for each
 * product the port scan lists and waits for all of them to answer at once. chooseInterface then
 * keeps one of them, by --device or because it is the only one, and waitForSettings polls that
 * link's flags until the settings are read or it fails. Every wait goes through waitFor, which
 * runs the JUCE message loop between polls and returns early once the interrupt flag is set.
 * Failures become sentences in failureSentence and refusalSentence and are reported through
 * Console::fail, which returns the exit status to end with.
 */
#include "Session.h"

#include "device/SettingsFile.h"

#include <atomic>
#include <csignal>
#include <iostream>

#if JUCE_LINUX || JUCE_MAC
 #include <unistd.h>
#endif

#if JUCE_WINDOWS
 #include <windows.h>
 #undef interface   // a macro of <objbase.h>; a plain name here
#endif

namespace qxcli
{
    namespace
    {
        // Written by the signal or console handler and read by every wait; atomic, so the write
        // from the handler is seen without a lock. installInterruptHandler clears it.
        std::atomic<bool> interruptedFlag { false };

        // Only sets the flag, so the handler does no other work; a wait loop sees it at its next
        // check, within one slice of the message loop.
        void onInterrupt (int signalNumber)
        {
            interruptedFlag = true;
            // A second Ctrl-C is not asked twice.
            std::signal (signalNumber, SIG_DFL);
        }

       #if JUCE_WINDOWS
        // Windows ends the process when the handler of a closing console, a log-off or a shut-down returns, and at the
        // latest about 5 s after the event (for a closing console): the command must have stopped safely within this.
        constexpr DWORD closingGraceMs = 4500;

        // A manual-reset event, created unsignalled, which commandStopped sets and the console
        // handler waits on. If it could not be created it stays null, and the handler then gives
        // up at once.
        HANDLE stoppedEvent = nullptr;
        // The status commandStopped hands over, for ExitProcess in the console handler; it reads
        // as a failure until the command sets it.
        std::atomic<int> stoppedStatus { exitcode::failure };

        // Adapts the system's callback type. Returning FALSE passes the event on to the next
        // handler in the chain.
        BOOL WINAPI onConsoleEvent (DWORD event)
        {
            return handleConsoleEvent (event) ? TRUE : FALSE;
        }
       #endif

        // One clock for every deadline in this file, so the times in waitFor, findAgain and the
        // links' activity can be compared with each other.
        double nowMs()
        {
            return linkclock::nowMs();
        }

        // Matches the start of the link's texts for a failed settings transfer or ports that would
        // not open. Any other status line is only progress and is never kept as a failure.
        bool isSettingsError (const juce::String& status)
        {
            return status.startsWith ("Error while reading/writing settings") || status.startsWith ("Cannot open the MIDI ports");
        }
    }

    // Called before a command starts waiting: it clears a flag left over from before, then routes
    // both SIGINT and SIGTERM to onInterrupt. On Windows the event is created only on the first
    // call.
    void installInterruptHandler()
    {
        interruptedFlag = false;
        std::signal (SIGINT, onInterrupt);
        std::signal (SIGTERM, onInterrupt);

       #if JUCE_WINDOWS
        // Installed after the C runtime's own (which std::signal sets up), so it is asked first.
        if (stoppedEvent == nullptr)
            stoppedEvent = ::CreateEventW (nullptr, TRUE, FALSE, nullptr);

        ::SetConsoleCtrlHandler (onConsoleEvent, TRUE);
       #endif
    }

   #if JUCE_WINDOWS
    bool handleConsoleEvent (unsigned long event)
    {
        switch (event)
        {
            // The first one returns true, so the process goes on and the waits end on the flag.
            // exchange returns the previous value, so the second one sees true and ends the
            // process with the status the system's default handler would use.
            case CTRL_C_EVENT:
            case CTRL_BREAK_EVENT:
                // A second one ends the process at once, as the system's own handler would.
                if (interruptedFlag.exchange (true))
                    ::ExitProcess ((UINT) STATUS_CONTROL_C_EXIT);

                return true;

            // For these the system ends the process once the handler returns, so the handler holds
            // on until the command has signalled stoppedEvent, for at most closingGraceMs.
            case CTRL_CLOSE_EVENT:
            case CTRL_LOGOFF_EVENT:
            case CTRL_SHUTDOWN_EVENT:
            {
                interruptedFlag = true;
                // The deadline is taken before the wait so that the whole stay fits within the
                // grace: if the event comes after 1000 ms, the handler sleeps 3500 ms more and
                // then exits.
                const auto deadline = ::GetTickCount64() + closingGraceMs;

                // With no event, or none signalled in time, returning false lets the next handler
                // take the event.
                if (stoppedEvent == nullptr || ::WaitForSingleObject (stoppedEvent, closingGraceMs) != WAIT_OBJECT_0)
                    return false;

                // The command has said how it stopped: its own exit ends this thread with the rest, with its status.
                const auto now = ::GetTickCount64();
                ::Sleep (now < deadline ? (DWORD) (deadline - now) : 0);
                ::ExitProcess ((UINT) stoppedStatus.load());
            }

            // Any other event is left to the next handler.
            default:
                return false;
        }
    }
   #endif

    // The status is stored before the event is set, so the woken handler reads this status and not
    // the default. On other platforms this does nothing.
    void commandStopped (int exitStatus)
    {
       #if JUCE_WINDOWS
        stoppedStatus = exitStatus;

        if (stoppedEvent != nullptr)
            ::SetEvent (stoppedEvent);
       #else
        juce::ignoreUnused (exitStatus);
       #endif
    }

    bool wasInterrupted()
    {
        return interruptedFlag;
    }

    // Checks the condition, then the interrupt, then the deadline, running the message loop for up
    // to 5 ms between rounds. If the condition holds and an interrupt has come too, done wins. At
    // the deadline the condition is asked once more, so one that came true in the last slice still
    // counts as done.
    Wait waitFor (const std::function<bool()>& condition, int timeoutMs)
    {
        // The deadline is fixed once; a timeout of 0 or less still asks the condition twice before
        // it returns.
        const auto deadline = nowMs() + timeoutMs;

        for (;;)
        {
            if (condition())
                return Wait::done;

            if (interruptedFlag)
                return Wait::interrupted;

            if (nowMs() >= deadline)
                return condition() ? Wait::done : Wait::timedOut;

            // Lets pending messages and timers run, so that the links' callbacks can change what
            // the condition reads.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
    }

    // The condition never holds, so only the deadline or an interrupt ends the wait; reaching the
    // deadline is the expected end and is reported as done.
    Wait pause (int milliseconds)
    {
        const auto outcome = waitFor ([] { return false; }, milliseconds);
        return outcome == Wait::timedOut ? Wait::done : outcome;
    }

    //==============================================================================
    namespace
    {
        // Whether the console shown takes "erase to the end of the line"; a pipe or a file gets the bytes as elsewhere.
        std::atomic<bool> consoleLacksEscapes { false };
    }

    // Turns on UTF-8 and virtual-terminal processing for the console and remembers the old values.
    // A code page of 0 means none could be read, and then the code page is neither changed nor
    // restored.
    ScopedConsoleOutput::ScopedConsoleOutput()
    {
       #if JUCE_WINDOWS
        oldCodePage = ::GetConsoleOutputCP();

        if (oldCodePage != 0)
            ::SetConsoleOutputCP (CP_UTF8);

        const auto out = ::GetStdHandle (STD_OUTPUT_HANDLE);
        DWORD mode = 0;

        if (::GetConsoleMode (out, &mode))
        {
            oldMode = mode;
            // modeChanged is set only when the flag was off and turning it on worked; a mode that
            // already had it on leaves nothing to restore.
            modeChanged = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0
                            && ::SetConsoleMode (out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
            // True only for a console that lacks the flag and refused it. Output that is not a
            // console fails GetConsoleMode and leaves this false. When true, rewrite pads with
            // spaces instead.
            consoleLacksEscapes = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 && ! modeChanged;
        }
       #endif
    }

    // Flushes first, so that text still in the buffer is written under the mode and code page it
    // was written for; the old mode and code page are restored after that.
    ScopedConsoleOutput::~ScopedConsoleOutput()
    {
       #if JUCE_WINDOWS
        std::cout.flush();

        if (modeChanged)
            ::SetConsoleMode (::GetStdHandle (STD_OUTPUT_HANDLE), oldMode);

        if (oldCodePage != 0)
            ::SetConsoleOutputCP (oldCodePage);
       #endif
    }

    bool consoleTakesEscapes()
    {
        return ! consoleLacksEscapes;
    }

    bool stdoutIsTerminal()
    {
       #if JUCE_WINDOWS
        // A console answers GetConsoleMode; a pipe or a file, even one a terminal program reads, does not.
        DWORD mode = 0;
        return ::GetConsoleMode (::GetStdHandle (STD_OUTPUT_HANDLE), &mode) != 0;
       #else
        return isatty (STDOUT_FILENO) != 0;
       #endif
    }

    //==============================================================================
    Console::Console (const Options& options) : json (options.json), quiet (options.quiet), verbose (options.verbose)
    {
    }

    // Copies the three flags but replaces both receivers. rewrittenLength starts again at 0.
    Console::Console (const Console& other, FailureReceiver receive, LineReceiver lines)
        : json (other.json), quiet (other.quiet), verbose (other.verbose), receiver (std::move (receive)), lineReceiver (std::move (lines))
    {
    }

    // With a line receiver the json flag is passed on as toError; without one the line always goes
    // to standard output.
    void Console::out (const juce::String& text) const
    {
        // Several at once speak on standard error with --json, so that standard output holds only the one document.
        if (lineReceiver != nullptr)
            lineReceiver (text, json);
        else
            std::cout << text << std::endl;
    }

    // --quiet silences a note even for a line receiver. Otherwise, with --json it goes to standard
    // error, so that standard output holds only the JSON.
    void Console::note (const juce::String& text) const
    {
        if (quiet)
            return;

        if (lineReceiver != nullptr)
            lineReceiver (text, json);
        else if (json)
            std::cerr << text << std::endl;
        else
            std::cout << text << std::endl;
    }

    // Folds a multi-line text onto one line: "a\nb" is printed as "  [link] a | b".
    void Console::status (const juce::String& text) const
    {
        if (verbose)
            std::cerr << "  [link] " << text.replace ("\n", " | ") << std::endl;
    }

    // A line receiver always gets the warning as an error line, without the program-name prefix.
    void Console::warn (const juce::String& sentence) const
    {
        if (lineReceiver != nullptr)
        {
            lineReceiver ("warning: " + sentence, true);
            return;
        }

        std::cerr << "qxport: warning: " << sentence << std::endl;
    }

    // A receiver gets the sentence without the program-name prefix. Either way the status comes
    // back unchanged, so a caller can write return console.fail (...).
    int Console::fail (int exitStatus, const juce::String& sentence) const
    {
        if (receiver != nullptr)
        {
            receiver (exitStatus, sentence);
            return exitStatus;
        }

        std::cerr << "qxport: " << sentence << std::endl;
        return exitStatus;
    }

    // The leading carriage return makes each call overwrite the line written by the previous one.
    void Console::rewrite (const juce::String& text) const
    {
        if (consoleLacksEscapes)
        {
            // An older console: what is left of a longer line before is overwritten with spaces.
            const auto length = text.length();
            // If the previous text had 12 characters and this one has 9, 3 spaces cover what is
            // left; rewrittenLength is mutable so that this const method can remember the length.
            std::cout << "\r" << text << juce::String::repeatedString (" ", juce::jmax (0, rewrittenLength - length)) << std::flush;
            rewrittenLength = length;
            return;
        }

        std::cout << "\r" << text << "\x1b[K" << std::flush;
    }

    //==============================================================================
    InterfaceLink::InterfaceLink (int slotToUse, const Console& c) : slot (slotToUse), console (c)
    {
        // The listener is added here and removed in the destructor. lastActivityMs starts now, so
        // waitForSettings counts silence from the link's creation.
        link.addListener (this);
        lastActivityMs = nowMs();
    }

    InterfaceLink::~InterfaceLink()
    {
        link.removeListener (this);
    }

    // Restricts the search to this slot, then restarts it and runs one tick now instead of waiting
    // for its timer.
    void InterfaceLink::connect()
    {
        link.search().keepToChosenSlot (true);
        link.search().chooseSlot (slot);
        link.restartDeviceSearch();
        link.searchTick();
    }

    bool InterfaceLink::settingsRead() const
    {
        // The end heard is that of the latest transfer: the read, or a write begun since.
        return identified && ! bootloader && ! elsewhere && link.mode() == LinkMode::application && isKnownProduct() && link.firstPendingBlock() == 255
            && link.isLatestTransferDone (lastTransferEnd);
    }

    // Takes a new snapshot on each reply or transfer end once everything has been read, so
    // wholeSettings holds the latest whole read, and it is still there after the link is lost.
    void InterfaceLink::keepSettingsIfRead()
    {
        if (! settingsRead())
            return;

        const auto& t = link.tables();
        wholeSettings = settingsfile::fromTables (link.productKind(), link.serialNumber(), firmware(), t.routingTable(), t.channelFilter(),
                                                  t.messageFilter());
    }

    // Once an identity has been answered, it comes from that identity. Before that it is the
    // link's kind if that is a product, otherwise the kind last identified, which is noKind if
    // none was.
    int InterfaceLink::kind() const
    {
        // Once gone, the link knows no product any more: the one it identified is still the one meant.
        if (identified || busy)
            return answered.productKind;

        return products::isProduct (link.productKind()) ? link.productKind() : identifiedKind;
    }

    // A kind that is not a product, such as 7, gives "product 7 (unknown)".
    juce::String InterfaceLink::model() const
    {
        if (products::isProduct (kind()))
            return products::modelNameOfCode (products::codeOf (kind()));

        return "product " + juce::String (kind()) + " (unknown)";
    }

    // Empty until the interface has answered with its identity.
    juce::String InterfaceLink::firmware() const
    {
        return identified || busy ? answered.firmwareText() : juce::String();
    }

    juce::String InterfaceLink::serial() const
    {
        // Before an answer, the link's own serial number, formatted by settingsfile.
        return identified || busy ? answered.serialText() : settingsfile::serialText (link.serialNumber());
    }

    // Before any answer the slot is shown counting from 1: slot 2 reads "interface #3".
    juce::String InterfaceLink::describe() const
    {
        if (! isIdentified() && ! isBusy())
            return "interface #" + juce::String (slot + 1);

        return (bootloader ? "bootloader of the " : "") + model() + " " + serial();
    }

    void InterfaceLink::noteActivity()
    {
        lastActivityMs = nowMs();
    }

    // Only the first matching failure is kept; later ones, and any text after the link has moved
    // elsewhere, leave it as it is.
    void InterfaceLink::statusTextChanged (const juce::String& text)
    {
        noteActivity();
        console.status (text);

        // The first failure is what went wrong: the time-outs of what was still awaited follow from it. And what the link
        // says once it has come upon another interface is not about this one.
        if (isSettingsError (text) && failureText.isEmpty() && ! elsewhere)
            failureText = text;
    }

    void InterfaceLink::informationTextChanged (const juce::String& text)
    {
        noteActivity();
        console.status (text);
    }

    // Unlike a status text, any notice counts as a failure; line breaks are joined with ": " so
    // that it fits in one sentence.
    void InterfaceLink::noticeRaised (const juce::String& text)
    {
        noteActivity();
        console.status (text);

        if (failureText.isEmpty() && ! elsewhere)
            failureText = text.replace ("\n", ": ");
    }

    void InterfaceLink::deviceIdentified (const DeviceIdentity& identity)
    {
        // After the first identity, a different serial number means the link's slot now shows
        // another interface: it is marked elsewhere and lost, and the stored identity is kept. The
        // same serial number, in the bootloader or the application, updates it, and busy is
        // cleared.
        noteActivity();

        // Its own interface answers with its serial number whatever it runs; another one is not followed.
        if ((identified || busy) && identity.serialNumber != answered.serialNumber)
        {
            elsewhere = lost = true;
            return;
        }

        identified = true;
        busy = false;
        answered = identity;
        bootloader = identity.bootloader;
        identifiedKind = identity.productKind;
    }

    // Only writes are recorded, as (block, input) pairs; after the link has moved elsewhere
    // nothing more is recorded or kept.
    void InterfaceLink::settingsReplyApplied (int block, int input, bool read)
    {
        noteActivity();

        if (elsewhere)
            return;

        if (! read)
            acknowledged.insert ({ block, input });

        keepSettingsIfRead();
    }

    // Applies the same serial-number check as deviceIdentified. It marks the interface busy and
    // copies the link's refusal for refusalSentence.
    void InterfaceLink::interfaceBusy (const juce::String& holderText, const DeviceIdentity& identity)
    {
        // The link has shown the holder's line as its status already.
        juce::ignoreUnused (holderText);
        noteActivity();

        if ((identified || busy) && identity.serialNumber != answered.serialNumber)
        {
            elsewhere = lost = true;
            return;
        }

        busy = true;
        answered = identity;
        bootloader = identity.bootloader;
        refusalSeen = link.hold().refusal();
    }

    // Stored so that settingsRead compares against the latest transfer end; ignored once the link
    // has moved elsewhere.
    void InterfaceLink::transferEnded (const TransferEnd& end)
    {
        noteActivity();

        if (elsewhere)
            return;

        lastTransferEnd = end;
        keepSettingsIfRead();
    }

    // failedBeforeLoss is worked out only at the first loss, from the failure text at that moment.
    // A loss reported later, or one marked by the elsewhere check, does not change it.
    void InterfaceLink::deviceLost()
    {
        noteActivity();

        if (! lost)
            failedBeforeLoss = isSettingsError (failureText);

        lost = true;
    }

    void InterfaceLink::upgradeProgress (std::uint32_t done, std::uint32_t total)
    {
        noteActivity();

        if (onProgress != nullptr)
            onProgress (done, total);
    }

    void InterfaceLink::upgradeFinished (int code)
    {
        noteActivity();
        upgradeResult = code;
    }

    void InterfaceLink::upgradeRefused (const juce::String& reason)
    {
        noteActivity();
        upgradeRefusal = reason;
    }

    //==============================================================================
    std::vector<FoundInterface> discoverInterfaces (const Console& console, Wait& outcome)
    {
        // The port lists are read once and shared by the overall scan and each slot's scan, so
        // positions always refer to the same lists.
        auto& ports = MidiPortSystem::get();
        const auto inputs = ports.getInputs();
        const auto outputs = ports.getOutputs();
        const auto listed = portsearch::scan (inputs, outputs, -1);

        std::vector<FoundInterface> found;

        for (const auto& item : listed.productItems)
        {
            // Item ids count from 1 and slots from 0: id 1 is slot 0.
            const auto slot = item.id - 1;
            const auto pair = portsearch::scan (inputs, outputs, slot, false);

            FoundInterface f;
            f.number = (int) found.size() + 1;
            f.listedKind = pair.kind;
            // A position outside the list gives an empty port name.
            f.inputPort = pair.inputPosition < inputs.size() ? inputs.getReference (pair.inputPosition).name : juce::String();
            f.outputPort = pair.outputPosition < outputs.size() ? outputs.getReference (pair.outputPosition).name : juce::String();
            f.link = std::make_unique<InterfaceLink> (slot, console);
            found.push_back (std::move (f));
        }

        // All at once: each answers in a round trip, or its link gives up after its own time-out.
        for (auto& f : found)
            f.link->connect();

        // Each interface is settled once it has answered, failed or been lost; answerDeadlineMs
        // leaves the links time to give up on their own.
        outcome = waitFor ([&found]
        {
            return std::all_of (found.begin(), found.end(), [] (const FoundInterface& f)
            {
                return f.answered() || f.link->failure().isNotEmpty() || f.link->isLost();
            });
        }, answerDeadlineMs);

        // A time-out is not an error here: interfaces that did not answer are still returned, and
        // callers check answered().
        if (outcome == Wait::timedOut)
            outcome = Wait::done;

        return found;
    }

    namespace
    {
        // "3" and "12" are indexes; "123" is too long to be one.
        bool isIndex (const juce::String& text)
        {
            return text.isNotEmpty() && text.length() <= 2 && text.containsOnly ("0123456789");
        }

        // 4 to 24 hex digits, so "0007" and "3F41" pass. Since an index has at most 2 characters,
        // a string can never be both.
        bool isSerialPart (const juce::String& text)
        {
            return text.length() >= 4 && text.length() <= 24 && text.containsOnly ("0123456789abcdefABCDEF");
        }
    }

    int chooseInterface (const Options& options, const Console& console, FoundInterface& chosen)
    {
        const auto& wanted = options.device;

        // The form of --device is checked before any port is opened.
        if (wanted.isNotEmpty() && ! isIndex (wanted) && ! isSerialPart (wanted))
            return console.fail (exitcode::usage, "--device takes a serial number (or at least its last 4 digits) or the number "
                                                  "`qxport list` shows, not " + wanted.quoted() + ".");

        Wait outcome;
        auto found = discoverInterfaces (console, outcome);

        if (outcome == Wait::interrupted)
            return console.fail (exitcode::failure, "Interrupted before anything was changed.");

        if (found.empty())
            return console.fail (exitcode::noInterface, "No QxPORT interface found: plug one in, and check with `qxport list` that it is seen.");

        FoundInterface* pick = nullptr;

        if (wanted.isEmpty())
        {
            if (found.size() > 1)
                return console.fail (exitcode::severalInterfaces,
                                     juce::String ((int) found.size()) + " interfaces found: choose one with --device and its serial number "
                                     "or its number, as `qxport list` shows them.");

            pick = &found.front();
        }
        else if (isIndex (wanted))
        {
            // A leading zero is accepted: "07" gives 7.
            const auto index = wanted.getIntValue();

            if (index < 1 || index > (int) found.size())
                return console.fail (exitcode::noInterface, "There is no interface #" + wanted + " (" + juce::String ((int) found.size())
                                                            + " found): `qxport list` shows their numbers.");

            pick = &found[(size_t) index - 1];
        }
        else
        {
            std::vector<FoundInterface*> matches;

            // Matches the end of the serial number, ignoring case, and only among interfaces that
            // answered: "0007" matches a serial number ending in 0007.
            for (auto& f : found)
                if (f.answered() && f.link->serial().endsWithIgnoreCase (wanted))
                    matches.push_back (&f);

            if (matches.size() > 1)
                return console.fail (exitcode::severalInterfaces, "--device " + wanted + " matches " + juce::String ((int) matches.size())
                                                                  + " interfaces: give more digits of the serial number.");

            if (matches.empty())
                return console.fail (exitcode::noInterface, "No interface with serial number " + wanted.toUpperCase()
                                                            + " is plugged in: `qxport list` shows the ones found.");

            pick = matches.front();
        }

        // checkUsable reports the failure itself and returns its status.
        if (const auto refused = checkUsable (*pick, console); refused >= 0)
            return refused;

        // Moves the choice out; the rest of found, with their links, are destroyed when the
        // function returns.
        chosen = std::move (*pick);
        return -1;
    }

    // Returns -1 for go on; otherwise the failure has already been printed.
    int checkUsable (const FoundInterface& found, const Console& console)
    {
        if (! found.answered())
            return console.fail (exitcode::device, failureSentence (*found.link, "when asked who it is"));

        if (found.link->isBusy())
            return console.fail (exitcode::failure, refusalSentence (found.link->refusal()));

        return -1;
    }

    int waitForSettings (InterfaceLink& interface, const Console& console, const ReadingSettings& reading)
    {
        // Busy, unknown product and bootloader are all refused before any wait. The wait also ends
        // after answerDeadlineMs with no callback, and 10 minutes is only an outer bound.
        if (interface.isBusy())
            return console.fail (exitcode::failure, refusalSentence (interface.refusal()));

        if (! interface.isKnownProduct())
            return console.fail (exitcode::device, "The interface #" + juce::String (interface.slot + 1) + " answered as a product that "
                                                   "QxPORT Tools does not know: check that it is a Q2PORT, Q4PORT, Q6PORT or Q8PORT Pro.");

        if (interface.isBootloader())
            return console.fail (exitcode::failure, "The " + interface.model() + " " + interface.serial() + " runs its bootloader, "
                                                   "which holds no settings: finish its firmware with `qxport upgrade FILE` first.");

        // Each request has its own deadline in the link; this only catches a link that stops saying anything.
        const auto outcome = waitFor ([&interface]
        {
            return interface.settingsRead() || interface.failure().isNotEmpty() || interface.isLost()
                || linkclock::nowMs() - interface.lastActivityMs > answerDeadlineMs;
        }, 10 * 60 * 1000);

        if (outcome == Wait::interrupted)
            return console.fail (exitcode::failure, reading.interrupted);

        // Checked again after the wait, so a read that finished at the same time as a time-out or
        // a loss still counts as a success.
        if (interface.settingsRead())
        {
            interface.keepSettingsIfRead();
            return 0;
        }

        return console.fail (exitcode::device, failureSentence (interface, reading.during, reading.finish));
    }

    // Each round runs a full discovery with fresh links and keeps the one with that serial number
    // in the mode asked for. The deadline is checked only after a round, which can itself take up
    // to answerDeadlineMs.
    std::unique_ptr<InterfaceLink> findAgain (const juce::String& serial, bool bootloader, int timeoutMs, const Console& console, Wait& outcome)
    {
        const auto deadline = linkclock::nowMs() + timeoutMs;

        for (;;)
        {
            auto found = discoverInterfaces (console, outcome);

            if (outcome == Wait::interrupted)
                return nullptr;

            for (auto& f : found)
                if (f.answered() && f.link->serial() == serial && f.link->isBootloader() == bootloader)
                    return std::move (f.link);

            // The other links are destroyed before the pause. timedOut is set here because
            // discoverInterfaces turns its own time-out into done.
            found.clear();

            if (linkclock::nowMs() >= deadline)
            {
                outcome = Wait::timedOut;
                return nullptr;
            }

            if ((outcome = pause (500)) == Wait::interrupted)
                return nullptr;
        }
    }

    juce::String deviceOption (const Options& options, const InterfaceLink& interface)
    {
        // The serial number, rather than the index given, lets a later command find this same
        // interface even if the order of the interfaces changes.
        return options.device.isNotEmpty() ? " --device " + interface.serial() : juce::String();
    }

    // With finish, builds the plain sentence and swaps its closing advice for running that
    // command. Otherwise the cases are checked in this order: a loss not preceded by a settings
    // failure, ports that would not open, no answer, and any other reply.
    juce::String failureSentence (const InterfaceLink& link, const juce::String& during, const juce::String& finish)
    {
        if (finish.isNotEmpty())
            return failureSentence (link, during).replace ("run the command again", "run `" + finish + "` to finish");

        const auto& failure = link.failure();
        const auto who = "The " + link.describe();

        if (link.isLost() && ! link.failedBeforeItWent())
            return who + " went away " + during + ": plug it back in and run the command again.";

        if (failure.startsWith ("Cannot open"))
            return "The MIDI ports of " + link.describe() + " cannot be opened: close any other program that uses them "
                   "and run the command again.";

        if (failure.isEmpty() || failure.contains ("76h") || failure.startsWith ("Sysex Timeout"))
            return who + " did not answer " + during + ": check its USB cable, unplug it and plug it back in, then run the command again.";

        // The bracket shows the failure text after the first "settings ", or nothing if there is
        // no such word.
        return who + " sent a reply that makes no sense " + during + " (" + failure.fromFirstOccurrenceOf ("settings ", false, false)
             + "): unplug it and plug it back in, then run the command again.";
    }

    // The holder is named first if known, then the lock's problem, else a general sentence.
    juce::String refusalSentence (const InterfaceLock::Refusal& refusal)
    {
        if (refusal.holder.isNotEmpty())
            return refusal.holder + ": wait until it has finished, or close it, and run the command again.";

        if (refusal.problem.isNotEmpty())
            return refusal.problem;

        return "Another program is using the interface: close it, and run the command again.";
    }
}
