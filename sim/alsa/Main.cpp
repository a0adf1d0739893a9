/*
    qxport-sim: simulated Q2PORT/Q4PORT/Q6PORT/Q8PORT Pro interfaces on the ALSA sequencer, for trying qxport and
    QxPORT Tools without the hardware. Each interface is the project's SimulatedInterface, plugged into its own
    AlsaPortHost; this file is the command line, the signals and standard input around them.
*/
#include "sim/SimulatedInterface.h"
#include "sim/alsa/AlsaPortHost.h"
#include "sim/alsa/SimOptions.h"
#include "sim/alsa/SimState.h"
#include "device/SettingsFile.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
    std::mutex printLock;

    // Writes one line to standard output and flushes at once, so a program reading through a pipe
    // sees each line when it happens. The lock matters because the hosts are handed this function
    // as their log, and they call it from their own polling threads while the main loop also
    // prints.
    void say (const juce::String& line)
    {
        const std::lock_guard<std::mutex> lk (printLock);
        std::fputs ((line + "\n").toRawUTF8(), stdout);
        std::fflush (stdout);
    }

    // Prefixes the program name and goes to standard error. It shares the lock with `say`, so a
    // complaint never lands in the middle of another line.
    void complain (const juce::String& sentence)
    {
        const std::lock_guard<std::mutex> lk (printLock);
        std::fputs (("qxport-sim: " + sentence + "\n").toRawUTF8(), stderr);
        std::fflush (stderr);
    }

    // Major 1 and minor 4 give "1.4".
    juce::String versionOf (SimulatedInterface::Version version)
    {
        return juce::String (version.majorNumber) + "." + juce::String (version.minorNumber);
    }

    // Indexed by product kind minus 1, so kinds 1 to 4 give the four names in this order.
    const juce::StringArray modelNames { "Q2PORT Pro", "Q4PORT Pro", "Q6PORT Pro", "Q8PORT Pro" };

    /** One interface and where it plugs in; the interface goes first, while its host is still there. */
    struct Unit
    {
        juce::String label;
        std::unique_ptr<AlsaPortHost> host;
        std::unique_ptr<SimulatedInterface> device;
    };

    // Holds a reference to the options, so they must outlive it; in `main` both are locals and the
    // options are declared first.
    class Simulator
    {
    public:
        explicit Simulator (const qxsim::Options& o) : options (o) {}

        /** Makes the interfaces, from the state file when there is one; false when it cannot be read. */
        bool make()
        {
            std::vector<simstate::InterfaceState> states;
            const auto stateFile = stateFileOf();

            // With no state file, the command-line options describe the interfaces; with an empty
            // `stateFile` option, `stateFileOf` returns an empty `juce::File`, which is never an
            // existing file.
            if (stateFile.existsAsFile())
            {
                juce::String error;
                auto read = simstate::read (stateFile, error);

                if (! read.has_value())
                {
                    complain (error + ".");
                    return false;
                }

                states = std::move (*read);
                // One interface gives "1 interface", any other count "N interfaces".
                say ("qxport-sim: " + juce::String ((int) states.size()) + (states.size() == 1 ? " interface" : " interfaces")
                     + " loaded from " + stateFile.getFullPathName().quoted()
                     + (options.describesInterfaces ? " (--model, --serial, --firmware and --count are not used)" : ""));
            }

            // A state file overrides `--count`, so `states[n]` below stays in range.
            const auto count = states.empty() ? options.count : (int) states.size();

            for (int n = 0; n < count; ++n)
            {
                auto unit = std::make_unique<Unit>();
                // The label is also the number that commands and `forEach` use: unit n answers to
                // n + 1.
                unit->label = "#" + juce::String (n + 1);
                // The host is made before its device, because the device plugs into it.
                unit->host = std::make_unique<AlsaPortHost> (AlsaPortHost::Settings { unit->label, options.eventSize, options.verbose, say });

                if (states.empty())
                {
                    unit->device = std::make_unique<SimulatedInterface> (options.productKind);
                    unit->device->setSerialNumber (qxsim::serialOf (options, n));
                    unit->device->setFirmwareVersion (options.firmware);
                }
                else
                {
                    unit->device = std::make_unique<SimulatedInterface> (states[(std::size_t) n].productKind);
                    simstate::restore (*unit->device, states[(std::size_t) n]);
                }

                // These fault and timing settings come from the command line both for fresh
                // interfaces and for restored ones.
                auto& device = *unit->device;
                device.setRestartDelay (options.restartDelayMs);
                device.setSilent (options.silent);
                device.setReplyDelay (options.delayMs);
                device.dropNextReplies (options.drop);
                device.corruptNextReplies (options.corrupt);
                device.answerNextForOtherInput (options.otherInput);
                units.push_back (std::move (unit));
            }

            return true;
        }

        // `which` is 0 for every unit or a 1-based unit number. Units already plugged in are
        // skipped, so repeated SIGUSR2 signals do nothing more.
        void plug (int which, bool atStart)
        {
            forEach (which, [this, atStart] (Unit& unit)
            {
                auto& device = *unit.device;

                if (device.isPlugged())
                    return;

                // `--bootloader` applies only to the plug at start. Replugs from SIGUSR2, the plug
                // command or `--replug-after` pass false.
                const auto inBootloader = atStart && options.bootloader;
                say (unit.label + " " + modelNames[device.getProductKind() - 1] + " " + settingsfile::serialText (device.getSerialNumber())
                     + ", firmware " + versionOf (device.getFirmwareVersion()) + ": plugged in"
                     + (inBootloader || ! device.hasApplication() ? ", in its bootloader" : ""));
                device.plug (*unit.host, inBootloader);
            });
        }

        // The state file is rewritten only when at least one unit really went from plugged to
        // unplugged.
        void unplug (int which, const juce::String& why)
        {
            bool any = false;

            forEach (which, [&] (Unit& unit)
            {
                if (! unit.device->isPlugged())
                    return;

                say (unit.label + " unplugged (" + why + ")");
                unit.device->unplug();
                any = true;
            });

            if (any)
                writeState();
        }

        // Logs nothing and writes no state; `main` calls it at shutdown and writes the state
        // itself afterwards.
        void unplugAll()    { forEach (0, [] (Unit& unit) { unit.device->unplug(); }); }

        // Having no state file counts as success. Every unit is captured, plugged in or not, so
        // the file always lists all of them in label order.
        bool writeState()
        {
            const auto file = stateFileOf();

            if (file == juce::File())
                return true;

            std::vector<simstate::InterfaceState> states;

            for (auto& unit : units)
                states.push_back (simstate::capture (*unit->device));

            juce::String error;

            if (! simstate::write (file, states, error))
            {
                complain (error + ".");
                return false;
            }

            if (options.verbose)
                say ("qxport-sim: state written to " + file.getFullPathName().quoted());

            return true;
        }

        void status()
        {
            for (auto& unit : units)
            {
                auto& device = *unit->device;
                // -1 while unplugged, in which case the client part is left out of the line.
                const auto client = unit->host->getClientNumber();
                say (unit->label + " " + modelNames[device.getProductKind() - 1] + " " + settingsfile::serialText (device.getSerialNumber())
                     + ": " + (device.isPlugged() ? "plugged in" : "unplugged")
                     + ", " + (device.isInBootloader() ? "bootloader" : "application")
                     + (client >= 0 ? ", ALSA client " + juce::String (client) : juce::String())
                     + ", firmware " + versionOf (device.getFirmwareVersion())
                     + ", " + juce::String (device.getReceivedRequestCount()) + " requests, "
                     + juce::String ((int) device.getSentReplies().size()) + " replies");
            }
        }

        /** Carries out a line of standard input; false for quit. */
        bool obey (const juce::String& line)
        {
            juce::String error;
            const auto command = qxsim::parseCommand (line, (int) units.size(), error);

            if (! command.has_value())
            {
                // No command with an empty error means there is nothing to do and nothing to
                // report. A bad line is reported, and reading goes on.
                if (error.isNotEmpty())
                    complain (error + ".");

                return true;
            }

            using Kind = qxsim::Command::Kind;
            const auto which = command->interface;
            const auto value = command->value;

            switch (command->kind)
            {
                case Kind::plug:        plug (which, false); break;
                case Kind::unplug:      unplug (which, "command"); break;
                case Kind::drop:        forEach (which, [value] (Unit& u) { u.device->dropNextReplies (value); }); break;
                case Kind::corrupt:     forEach (which, [value] (Unit& u) { u.device->corruptNextReplies (value); }); break;
                case Kind::otherInput:  forEach (which, [value] (Unit& u) { u.device->answerNextForOtherInput (value); }); break;
                case Kind::delay:       forEach (which, [value] (Unit& u) { u.device->setReplyDelay (value); }); break;
                case Kind::silent:      forEach (which, [value] (Unit& u) { u.device->setSilent (value != 0); }); break;
                // Puts back every fault the other commands can set, to the values that mean normal
                // behaviour.
                case Kind::behave:
                    forEach (which, [] (Unit& u)
                    {
                        u.device->setSilent (false);
                        u.device->setReplyDelay (0);
                        u.device->dropNextReplies (0);
                        u.device->corruptNextReplies (0);
                        u.device->answerNextForOtherInput (0);
                    });
                    break;
                // Writes even when nothing changed since the last write.
                case Kind::state:       writeState(); break;
                case Kind::status:      status(); break;
                case Kind::quit:        return false;
                case Kind::help:        say (juce::String ("Commands:\n") + qxsim::commandHelpText); break;
            }

            return true;
        }

        int size() const    { return (int) units.size(); }

        /** Before the interfaces go: their threads must not outlive the hosts. */
        void clear()        { units.clear(); }

    private:
        // A relative name resolves against the working directory at the time of the call.
        juce::File stateFileOf() const
        {
            return options.stateFile.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (options.stateFile);
        }

        // A `which` outside 1..size (other than 0) matches no unit.
        template <typename Action>
        void forEach (int which, Action&& action)
        {
            for (int n = 0; n < (int) units.size(); ++n)
                if (which == 0 || which == n + 1)
                    action (*units[(std::size_t) n]);
        }

        const qxsim::Options& options;
        std::vector<std::unique_ptr<Unit>> units;
    };

    // A high-resolution millisecond counter; only differences and comparisons of its values are
    // used.
    double nowMs()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }
}

int main (int argc, char** argv)
{
    // The signals are read from a descriptor in the main loop; no thread started after this takes them.
    sigset_t handled;
    sigemptyset (&handled);

    for (auto s : { SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2 })
        sigaddset (&handled, s);

    // Blocked, the five signals stay pending until read from the signalfd below. Blocking them
    // here, before any host thread exists, lets those threads inherit the mask.
    pthread_sigmask (SIG_BLOCK, &handled, nullptr);
    // Without this, writing to a closed output pipe would kill the program instead of failing the
    // write.
    std::signal (SIGPIPE, SIG_IGN);
    std::signal (SIGTTIN, SIG_IGN);     // in the background, reading a terminal fails instead of stopping the program

    qxsim::Options options;
    const auto outcome = qxsim::parseOptions (argc, argv, options, std::cout, std::cerr);

    // Options that only print something, or that are wrong, end here with the status the parser
    // chose.
    if (! outcome.run)
        return outcome.exitStatus;

    juce::String whyNot;

    // Checked before any interface is made, so a missing sequencer ends with its own exit code and
    // nothing half built.
    if (! AlsaPortHost::sequencerIsThere (whyNot))
    {
        complain (whyNot);
        return qxsim::exitcode::noSequencer;
    }

    const auto signals = signalfd (-1, &handled, SFD_CLOEXEC);

    if (signals < 0)
    {
        complain ("the signals cannot be watched (signalfd failed).");
        return qxsim::exitcode::failure;
    }

    Simulator simulator (options);

    // An unreadable state file ends the program before anything is plugged in.
    if (! simulator.make())
        return qxsim::exitcode::badStateFile;

    simulator.plug (0, true);
    say ("qxport-sim " + qxsim::versionText() + ": " + juce::String (simulator.size())
         + (simulator.size() == 1 ? " interface" : " interfaces") + " plugged in; Ctrl-C ends, SIGUSR1 unplugs, SIGUSR2 plugs in, "
           "`help` on standard input lists the commands.");

    const auto start = nowMs();
    // -1 means "not scheduled": with `--unplug-after 5000`, the unplug falls due 5000 ms after
    // start.
    double unplugAt = options.unplugAfterMs >= 0 ? start + options.unplugAfterMs : -1.0;
    double replugAt = -1.0;
    // F_GETFD fails on a closed descriptor, so a program started with standard input closed never
    // polls it.
    bool readingInput = fcntl (STDIN_FILENO, F_GETFD) != -1;
    double inputRetryAt = -1.0;
    std::string pending;
    juce::String endedBy = "quit";

    for (bool running = true; running;)
    {
        auto now = nowMs();

        // Standard input was set aside after a background read failed; it is polled again once a
        // second has passed.
        if (! readingInput && inputRetryAt >= 0.0 && now >= inputRetryAt)
        {
            readingInput = true;
            inputRetryAt = -1.0;
        }

        double next = -1.0;

        // `next` becomes the earliest pending deadline, or stays -1 when none is scheduled.
        for (auto due : { unplugAt, replugAt, inputRetryAt })
            if (due >= 0.0 && (next < 0.0 || due < next))
                next = due;

        // A deadline 12.3 ms away waits 13 ms. Rounding up keeps poll from waking just before the
        // deadline and spinning. A deadline already past waits 0, and no deadline waits without
        // limit (-1).
        const auto timeout = next < 0.0 ? -1 : (int) juce::jlimit (0.0, 60000.0, std::ceil (next - now));
        // When input is not being read, only the signal descriptor is passed to poll.
        pollfd fds[] = { { signals, POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        ::poll (fds, readingInput ? 2 : 1, timeout);

        if ((fds[0].revents & POLLIN) != 0)
        {
            signalfd_siginfo info {};

            // A short read leaves the signal unhandled.
            if (::read (signals, &info, sizeof (info)) == (ssize_t) sizeof (info))
            {
                switch ((int) info.ssi_signo)
                {
                    case SIGUSR1:   simulator.unplug (0, "SIGUSR1"); break;
                    case SIGUSR2:   simulator.plug (0, false); break;
                    default:
                        // Only SIGINT, SIGTERM and SIGHUP can reach here, since those and the two
                        // user signals are all that are blocked and watched.
                        endedBy = info.ssi_signo == SIGINT ? "SIGINT" : info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGHUP";
                        running = false;
                        break;
                }
            }
        }

        // Hang-up and error count too, so that end of input or a read error is reached and
        // standard input is set aside.
        if (readingInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            char buffer[4096];
            const auto got = ::read (STDIN_FILENO, buffer, sizeof (buffer));

            if (got > 0)
            {
                // A read may end mid-line; the tail waits in `pending` for the rest.
                pending.append (buffer, (std::size_t) got);

                // After `quit`, later lines from the same read are left unobeyed.
                for (auto end = pending.find ('\n'); running && end != std::string::npos; end = pending.find ('\n'))
                {
                    const auto line = juce::String::fromUTF8 (pending.data(), (int) end);
                    pending.erase (0, end + 1);

                    if (! simulator.obey (line))
                        running = false;
                }

                if (pending.size() > 4096)
                    pending.clear();    // no line is that long
            }
            else if (got < 0 && (errno == EIO || errno == EAGAIN || errno == EINTR))
            {
                readingInput = false;   // a terminal we are in the background of: try again in a while
                inputRetryAt = nowMs() + 1000.0;
            }
            else
            {
                readingInput = false;   // the end of standard input ends nothing
            }
        }

        // Taken again because poll and the handlers above took time.
        now = nowMs();

        if (unplugAt >= 0.0 && now >= unplugAt)
        {
            unplugAt = -1.0;
            // Unplugging every unit also writes the state file if any was plugged.
            simulator.unplug (0, "--unplug-after");

            // The replug is timed from the moment of the unplug; a negative `--replug-after` means
            // it never happens.
            if (options.replugAfterMs >= 0)
                replugAt = nowMs() + options.replugAfterMs;
        }

        if (replugAt >= 0.0 && now >= replugAt)
        {
            replugAt = -1.0;
            // Not at start, so even with `--bootloader` the interfaces come back in their
            // application.
            simulator.plug (0, false);
        }
    }

    // Everything is unplugged first, so the state written below is taken with no interface plugged
    // in.
    simulator.unplugAll();
    const auto written = simulator.writeState();
    // The devices and hosts go here, with their threads, before `main` returns.
    simulator.clear();
    ::close (signals);
    // "state written" appears only when a state file was named and writing it succeeded.
    say ("qxport-sim: ended (" + endedBy + ")" + (options.stateFile.isNotEmpty() && written ? ", state written" : ""));
    // A failed final write ends with the state-file exit code, so a script can tell the state was
    // lost.
    return written ? qxsim::exitcode::ok : qxsim::exitcode::badStateFile;
}
