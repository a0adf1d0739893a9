// Round trips over the virtual ports, with the real main window on screen:
//   qx_bench_link latency [--chains=N]            reply-to-next-request latency of the settings read
//   qx_bench_link upgrade [--rate=B/s] [--probe]  a full upgrade of the largest image, paced or not
// Prints its figures as key=value lines.
#include "BenchSupport.h"
#include "FirmwareImage.h"
#include "TimedPorts.h"
#include "app/Application.h"
#include "device/MidiController.h"
#include "sim/SimulatedInterface.h"
#include "ui/MainComponent.h"
#include "ui/pages/Upgrader.h"

#include <algorithm>
#include <atomic>
#include <iostream>

namespace
{
    constexpr int q8port = 4;
    // Armed in begin. If no result arrives within 180 s, timerCallback ends the run as failed.
    constexpr int watchdogMs = 180000;

    // mode is the last bare argument. A wireRate of 0 leaves the device unpaced: wireMs then
    // returns 0 and the late/tool split is not printed.
    struct Options
    {
        juce::String mode;
        double wireRate = 0.0;
        bool probe = false;
        int chains = 100;
    };

    //==============================================================================
    /** Posts a message every millisecond and notes how long each one waited for the message thread. */
    class StallProbe final : private juce::Thread
    {
    public:
        StallProbe() : juce::Thread ("stall probe") {}
        ~StallProbe() override      { stop(); }

        void start()                { startThread (juce::Thread::Priority::normal); }
        // Waits up to one second for run to return before JUCE gives up on the thread.
        void stop()                 { stopThread (1000); }

        struct Stats
        {
            std::atomic<bool> counting { true };
            std::int64_t longestNs = 0, longestAtNs = 0;    // written on the message thread only
            int handled = 0, overFrame = 0;
        };

        // Each posted lambda holds its own copy of this pointer, so messages still queued after
        // the probe is destroyed write into live Stats.
        std::shared_ptr<Stats> stats = std::make_shared<Stats>();

    private:
        void run() override
        {
            while (! threadShouldExit())
            {
                const auto posted = bench::nowNs();

                juce::MessageManager::callAsync ([s = stats, posted]
                {
                    // finish clears counting before stopping the thread, so messages already
                    // queued by then add nothing to the figures.
                    if (! s->counting)
                        return;

                    const auto now = bench::nowNs();
                    const auto waited = now - posted;
                    ++s->handled;

                    // Waits over 16 ms are counted apart and printed as stall_over_16ms.
                    if (waited > 16'000'000)
                        ++s->overFrame;

                    if (waited > s->longestNs)
                    {
                        s->longestNs = waited;
                        s->longestAtNs = now;
                    }
                });

                wait (1);
            }
        }
    };

    //==============================================================================
    /** The tool's main window over timed virtual ports, with a simulated Q8PORT Pro plugged in. */
    class LinkRun final : private juce::Timer
    {
    public:
        explicit LinkRun (const Options& o)
            : options (o),
              virtualPorts (std::make_shared<VirtualMidiPorts>()),
              ports (std::make_shared<TimedPorts> (virtualPorts))
        {
            // Thread ids before the device exists: any id seen afterwards but not here is taken as
            // one the simulated interface started. The call comes before || so every such thread
            // is tried, and deviceRealtime ends true if any one succeeded.
            const auto before = bench::threadIds();
            device = std::make_unique<SimulatedInterface> (q8port);

            // The simulated interface's thread stands in for hardware, which does not wait for the computer's cores to be
            // free, and delivers its replies as the tool's input thread would, which runs at the lowest real-time
            // priority where the system allows it.
            for (auto id : bench::threadIds())
                if (std::find (before.begin(), before.end(), id) == before.end())
                    deviceRealtime = bench::makeThreadRealtime (id) || deviceRealtime;

            // The port system is the timestamping wrapper around the virtual ports, installed
            // before the window exists; report reads its event log.
            MidiPortSystem::install (ports);
            virtualPorts->addUnrelatedPorts();
            // Set before plugging in; 0 means no pacing.
            device->setWireRate (options.wireRate);
            device->plug (*virtualPorts);

            window = std::make_unique<velaHostAppApplication::MainWindow> ("QxPORT Tools");
            main = dynamic_cast<MainComponent*> (window->getContentComponent());
            // Every status text the window shows drives the stage machine in statusShown.
            main->onStatusText = [this] (const juce::String& text) { statusShown (text); };
            main->catalogueUrl = {};

            // Only the upgrade mode needs an image: 251904 bytes, written as HEX to a temporary
            // file that loadFirmware later opens by path and the destructor deletes.
            if (options.mode == "upgrade")
            {
                image = firmware_image::makeQ8portImage();
                hexFile = juce::File::createTempFile (".hex");
                hexFile.replaceWithText (firmware_image::toIntelHex (image), false, false, nullptr);
            }
        }

        ~LinkRun() override
        {
            // Teardown runs in this order so that nothing can reach a half-destroyed run. The
            // watchdog is stopped first, then the probe thread, and the status callback is cleared
            // before the window goes. The device is unplugged only after the window is gone.
            stopTimer();
            probe.reset();
            main->onStatusText = nullptr;
            window.reset();
            device->unplug();
            MidiPortSystem::install (nullptr);
            hexFile.deleteFile();
        }

        /** On the message thread: one device-search tick, which finds the interface and asks who it is. */
        void begin()
        {
            // The watchdog starts here, not in the constructor, so the one-second delay before the
            // first tick is not charged to it.
            startTimer (watchdogMs);
            connectStartNs = bench::nowNs();
            main->getLink().searchTick();
        }

        bool succeeded() const     { return ok; }

        void report (std::ostream& out) const
        {
            const auto events = ports->getEvents();
            out << "mode=" << options.mode << "\n"
                << "wire_rate=" << options.wireRate << "\n"
                << "ok=" << (ok ? "yes" : "no") << "\n"
                << "device_thread_realtime=" << (deviceRealtime ? "yes" : "no") << "\n";

            if (! ok)
                out << "failure=" << failure << "\n";

            // The connection begins with the question of who the device is, which the window's own search may have
            // asked a moment before the first tick here.
            auto connectFromNs = connectStartNs;

            // Takes the last INFO request at or before the connection's end, so an earlier
            // question from the window's own search moves the start forward.
            for (auto& e : events)
                if (e.toDevice && e.command == SYSX_CMD_INFO && e.ns <= connectEndNs)
                    connectFromNs = e.ns;

            const auto connection = totalsBetween (events, connectFromNs, connectEndNs);
            out << "connect_ms=" << ms (connectEndNs - connectFromNs) << "\n"
                << "connect_wire_ms=" << wireMs (connection.bytes) << "\n"
                << "connect_round_trips=" << connection.requests << "\n";

            if (options.mode == "latency")
            {
                // Only requests between the connection's end and the finish are counted. The chain
                // starts keep the first request of each chain from counting as a reply's effect.
                printSpread (out, "latency_read", latencies (events, connectEndNs, finishedNs, SYSX_CMD_READ, chainStarts));
                out << "chains=" << options.chains << "\n";
            }
            else
            {
                reportUpgrade (out, events);
            }
        }

    private:
        struct Totals
        {
            std::size_t bytes = 0;
            int requests = 0, replies = 0;
        };

        static double ms (std::int64_t ns)          { return (double) ns / 1.0e6; }
        // For example, at --rate=3125 a 100-byte exchange takes 1000 * 100 / 3125 = 32 ms of wire
        // time.
        double wireMs (std::size_t bytes) const     { return options.wireRate > 0.0 ? 1000.0 * (double) bytes / options.wireRate : 0.0; }

        // Both bounds are inclusive. Events sent to the device count as requests and all others as
        // replies, and bytes sum over both.
        static Totals totalsBetween (const std::vector<TimedPorts::Event>& events, std::int64_t from, std::int64_t to)
        {
            Totals t;

            for (auto& e : events)
            {
                if (e.ns < from || e.ns > to)
                    continue;

                t.bytes += e.length;
                ++(e.toDevice ? t.requests : t.replies);
            }

            return t;
        }

        /**
            Reply arriving to the request it causes leaving, for chains of that command, in microseconds.
            A request sent after one of the starts was not caused by the reply before it.
        */
        static std::vector<double> latencies (const std::vector<TimedPorts::Event>& events, std::int64_t from, std::int64_t to,
                                              int command, const std::vector<std::int64_t>& starts = {})
        {
            // Walks the events in time order, holding the latest reply until the next request. For
            // example, a reply at 5,000,000 ns and a READ request at 5,120,000 ns give 120 µs,
            // unless a chain start lies between them.
            std::vector<double> values;
            const TimedPorts::Event* reply = nullptr;
            auto nextStart = starts.begin();

            for (auto& e : events)
            {
                if (e.ns < from || e.ns > to)
                    continue;

                if (! e.toDevice)
                {
                    reply = &e;
                    continue;
                }

                // Moves past every start up to this request. A start at or after the held reply
                // means this request began a new chain, so that reply is dropped.
                for (; nextStart != starts.end() && *nextStart <= e.ns; ++nextStart)
                    if (reply != nullptr && *nextStart >= reply->ns)
                        reply = nullptr;

                // Programming chains continue from ADDRESS and DATA replies; START and CONFIRM follow fixed waits.
                const auto continues = reply != nullptr && (reply->command & 0x0F) == command && e.command == command
                                        && (command != SYSX_CMD_ICSP || reply->subCommand == SYSX_CMD_ICSP_ADDRESS
                                                                     || reply->subCommand == SYSX_CMD_ICSP_DATA);
                // The reply's command is compared only on its low four bits, while the request's
                // command must match exactly.
                if (continues)
                    values.push_back ((double) (e.ns - reply->ns) / 1000.0);

                // Only the first request after a reply is measured; later requests find no reply
                // held.
                reply = nullptr;
            }

            return values;
        }

        static void printSpread (std::ostream& out, const char* name, const std::vector<double>& values)
        {
            const auto s = bench::spreadOf (values);
            out << name << "_count=" << s.count << "\n"
                << name << "_median_us=" << s.median << "\n"
                << name << "_p99_us=" << s.p99 << "\n"
                << name << "_max_us=" << s.max << "\n";
        }

        /** Time of the first event after from that matches, or -1. */
        static std::int64_t firstEvent (const std::vector<TimedPorts::Event>& events, std::int64_t from,
                                        bool toDevice, int command, int subCommand)
        {
            // The from bound is inclusive, and a negative subCommand matches any sub-command.
            for (auto& e : events)
                if (e.ns >= from && e.toDevice == toDevice && e.command == command && (subCommand < 0 || e.subCommand == subCommand))
                    return e.ns;

            return -1;
        }

        void reportUpgrade (std::ostream& out, const std::vector<TimedPorts::Event>& events) const
        {
            const auto total = totalsBetween (events, upgradeStartNs, upgradeEndNs);
            const auto totalNs = upgradeEndNs - upgradeStartNs;

            // The fixed waits: restart and the search tick that finds the bootloader, then before START and before CONFIRM.
            const auto infoRequest = firstEvent (events, upgradeStartNs, true, SYSX_CMD_INFO, -1);
            const auto infoReply = firstEvent (events, infoRequest, false, SYSX_REPLY_FLAG | SYSX_CMD_INFO, -1);
            const auto startRequest = firstEvent (events, infoReply, true, SYSX_CMD_ICSP, SYSX_CMD_ICSP_START);
            const auto startReply = firstEvent (events, startRequest, false, SYSX_REPLY_FLAG | SYSX_CMD_ICSP, SYSX_CMD_ICSP_START);
            const auto confirmRequest = firstEvent (events, startReply, true, SYSX_CMD_ICSP, SYSX_CMD_ICSP_CONFIRM);
            const auto waitRestart = infoRequest - upgradeStartNs;
            const auto waitStart = startRequest - infoReply;
            const auto waitConfirm = confirmRequest - startReply;
            // What remains once the three fixed waits are removed. For example, 60000 ms in total
            // less waits of 1200, 500 and 300 ms leaves 58000 ms of transfer.
            const auto transferNs = totalNs - waitRestart - waitStart - waitConfirm;

            out << "upgrade_total_ms=" << ms (totalNs) << "\n"
                << "wait_restart_ms=" << ms (waitRestart) << "\n"
                << "wait_start_ms=" << ms (waitStart) << "\n"
                << "wait_confirm_ms=" << ms (waitConfirm) << "\n"
                << "transfer_ms=" << ms (transferNs) << "\n"
                << "upgrade_bytes=" << total.bytes << "\n"
                << "upgrade_requests=" << total.requests << "\n"
                << "upgrade_replies=" << total.replies << "\n"
                << "upgrade_wire_ms=" << wireMs (total.bytes) << "\n";

            if (options.wireRate > 0.0)
            {
                // The ratio of transfer time to bare wire time: 1.25 means the transfer took a
                // quarter longer than its bytes alone need at this rate.
                out << "transfer_to_wire=" << ms (transferNs) / wireMs (total.bytes) << "\n";

                // Where the time beyond the wire went: the device's answers arriving late, or the tool.
                double lateMs = 0.0, toolMs = 0.0;
                const TimedPorts::Event* request = nullptr;
                const TimedPorts::Event* reply = nullptr;

                // From CONFIRM onward, pairs each request with the next reply. The time beyond
                // both messages' wire time counts as late; for example, 10 + 20 bytes at 3000 B/s
                // need 10 ms, so a reply after 12 ms is 2 ms late. The gap from a reply to the
                // next request counts as tool time, and a reply with no pending request is
                // ignored.
                for (auto& e : events)
                {
                    if (e.ns < confirmRequest || e.ns > upgradeEndNs)
                        continue;

                    if (e.toDevice)
                    {
                        if (reply != nullptr)
                            toolMs += ms (e.ns - reply->ns);

                        request = &e;
                        reply = nullptr;
                    }
                    else if (request != nullptr)
                    {
                        lateMs += ms (e.ns - request->ns) - wireMs (request->length + e.length);
                        reply = &e;
                        request = nullptr;
                    }
                }

                out << "programming_link_late_ms=" << lateMs << "\n"
                    << "programming_tool_ms=" << toolMs << "\n";
            }

            // No chain starts are given here, so every ICSP request that follows an ADDRESS or
            // DATA reply counts.
            printSpread (out, "latency_program", latencies (events, upgradeStartNs, upgradeEndNs, SYSX_CMD_ICSP));
            out << "flash_verified=" << (flashVerified ? "yes" : "no") << "\n";

            // Present only with --probe.
            if (probeStats != nullptr)
                out << "stall_probes=" << probeStats->handled << "\n"
                    << "stall_max_ms=" << ms (probeStats->longestNs) << "\n"
                    << "stall_max_at_ms=" << ms (probeStats->longestAtNs - upgradeStartNs) << "\n"
                    << "stall_over_16ms=" << probeStats->overFrame << "\n";
        }

        //==============================================================================
        void statusShown (const juce::String& text)
        {
            // Once the run is done, later texts change nothing.
            if (stage == Stage::done)
                return;

            if (text.contains ("errorCode") || text.startsWith ("Error"))
                return finish (false, text);

            auto* controller = &main->getLink();

            switch (stage)
            {
                case Stage::connecting:
                    if (text == "-" && controller->mode() == LinkMode::application)
                    {
                        connectEndNs = bench::nowNs();
                        stage = options.mode == "latency" ? Stage::reading : Stage::loading;
                        // Deferred so that the next step starts after this status notification has
                        // returned, not inside it.
                        juce::MessageManager::callAsync ([this] { stage == Stage::reading ? startChain() : loadFirmware(); });
                    }
                    break;

                case Stage::reading:
                    if (text != "-")
                        break;

                    // One chain is started on connecting and each "-" ends one. With chains=100,
                    // the hundredth "-" brings the count to 0 and finishes the run after exactly
                    // 100 chains.
                    if (--chainsLeft > 0)
                        juce::MessageManager::callAsync ([this] { startChain(); });
                    else
                        finish (true, {});
                    break;

                case Stage::loading:
                    if (text == "Firmware file successfully loaded")
                        juce::MessageManager::callAsync ([this] { startUpgrade(); });
                    break;

                case Stage::upgrading:
                    if (text.startsWith ("FW upgrade finished with SUCCESS"))
                    {
                        upgradeEndNs = bench::nowNs();
                        // Success counts only if the simulated flash from applicationStart holds
                        // exactly the image bytes.
                        flashVerified = device->readFlash (firmware_image::applicationStart, image.size()) == image;
                        finish (flashVerified, flashVerified ? juce::String() : "flash differs from the image");
                    }
                    break;

                case Stage::done:
                    break;
            }
        }

        void startChain()
        {
            // Recorded before the read starts, so every request of this chain comes at or after
            // its start.
            chainStarts.push_back (bench::nowNs());
            main->getLink().startReadAll();
        }

        void loadFirmware()
        {
            main->getUpgrader()->loadFirmwareFile (hexFile.getFullPathName());
        }

        void startUpgrade()
        {
            // Set before the upgrade starts, so its status texts are matched in the upgrading
            // stage.
            stage = Stage::upgrading;

            if (options.probe)
            {
                probe = std::make_unique<StallProbe>();
                probeStats = probe->stats;
                probe->start();
            }

            // What the Start upgrade button does.
            upgradeStartNs = bench::nowNs();
            main->getLink().startUpgrade();
        }

        void finish (bool success, const juce::String& why)
        {
            finishedNs = bench::nowNs();
            stage = Stage::done;
            ok = success;
            failure = why;

            if (probe != nullptr)
            {
                probeStats->counting = false;
                probe->stop();
            }

            // This makes runDispatchLoop in main return, and main then prints the report.
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }

        void timerCallback() override
        {
            finish (false, "no result within " + juce::String (watchdogMs / 1000) + " s");
        }

        enum class Stage { connecting, reading, loading, upgrading, done };

        const Options options;
        std::shared_ptr<VirtualMidiPorts> virtualPorts;
        std::shared_ptr<TimedPorts> ports;
        std::unique_ptr<SimulatedInterface> device;
        std::unique_ptr<velaHostAppApplication::MainWindow> window;
        MainComponent* main = nullptr;

        Stage stage = Stage::connecting;
        // Initialised from options, which is declared earlier and so is already set.
        int chainsLeft = options.chains;
        std::vector<std::uint8_t> image;
        juce::File hexFile;
        std::vector<std::int64_t> chainStarts;
        std::unique_ptr<StallProbe> probe;
        std::shared_ptr<StallProbe::Stats> probeStats;

        std::int64_t connectStartNs = 0, connectEndNs = 0, upgradeStartNs = 0, upgradeEndNs = 0, finishedNs = 0;
        bool ok = false, flashVerified = false, deviceRealtime = false;
        juce::String failure;
    };

    // Any argument that is not one of the options becomes the mode, so the last such argument
    // wins. A non-numeric rate reads as 0, and chains is kept at 1 or more.
    Options parseOptions (int argc, char** argv)
    {
        Options o;

        for (int i = 1; i < argc; ++i)
        {
            const juce::String arg (argv[i]);

            if (arg.startsWith ("--rate="))
                o.wireRate = arg.fromFirstOccurrenceOf ("=", false, false).getDoubleValue();
            else if (arg.startsWith ("--chains="))
                o.chains = juce::jmax (1, arg.fromFirstOccurrenceOf ("=", false, false).getIntValue());
            else if (arg == "--probe")
                o.probe = true;
            else
                o.mode = arg;
        }

        return o;
    }
}

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);

    if (options.mode != "latency" && options.mode != "upgrade")
    {
        std::cerr << "usage: qx_bench_link latency [--chains=N] | upgrade [--rate=bytesPerSecond] [--probe]" << std::endl;
        // Exit code 2 marks a usage error, apart from a failed run's 1.
        return 2;
    }

    bench::JuceSession session;
    bool ok = false;

    {
        // Scoped so the window, device and ports are torn down before the session ends.
        LinkRun run (options);

        // As in the tool, the first search tick comes a second after the window opened and painted.
        juce::Timer::callAfterDelay (1000, [&run] { run.begin(); });
        // Blocks until finish stops the loop, either on a result or from the watchdog.
        juce::MessageManager::getInstance()->runDispatchLoop();
        run.report (std::cout);
        ok = run.succeeded();
    }

    return ok ? 0 : 1;
}
