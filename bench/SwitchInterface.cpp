// The window's choice of another interface, with no window: the link and the list of interfaces the window keeps.
//   qx_bench_switch [--rate=B/s] [--switches=N]
// Two simulated Q8PORT Pros (the most settings to read), each paced at the given rate like its own USB cable. One
// link shows one of them; each switch chooses the other, and lasts until the link holds every setting of it. Prints
// the median and the longest switch, and the wire time of what a switch sends and hears, as key=value lines.
#include "BenchSupport.h"
#include "device/InterfaceRoster.h"
#include "device/MidiController.h"
#include "sim/SimulatedInterface.h"

#include <algorithm>
#include <iostream>

namespace
{
    constexpr int q8port = 4;
    constexpr int watchdogMs = 60000;

    /** Whether the link holds every setting of the interface with that serial number, with nothing left to transfer. */
    struct Watch final : MidiController::Listener
    {
        explicit Watch (MidiController& l) : link (l)   { link.addListener (this); }
        ~Watch() override                                { link.removeListener (this); }

        void transferEnded (const TransferEnd& end) override
        {
            if (link.isLatestTransferDone (end) && link.mode() == LinkMode::application)
                readSerial = link.serialNumber()[2];
        }

        void deviceLost() override                       { readSerial = 0; }

        MidiController& link;
        std::uint32_t readSerial = 0;
    };
}

int main (int argc, char** argv)
{
    double wireRate = 0.0;
    int switches = 20;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);

        if (arg.startsWith ("--rate="))
            wireRate = arg.fromFirstOccurrenceOf ("=", false, false).getDoubleValue();
        else if (arg.startsWith ("--switches="))
            switches = juce::jlimit (1, 1000, arg.fromFirstOccurrenceOf ("=", false, false).getIntValue());
    }

    bench::JuceSession session;
    auto ports = std::make_shared<VirtualMidiPorts>();
    MidiPortSystem::install (ports);
    ports->addUnrelatedPorts();

    const auto before = bench::threadIds();
    SimulatedInterface first (q8port), second (q8port);
    first.setSerialNumber ({ 0, 0, 1 });
    second.setSerialNumber ({ 0, 0, 2 });

    for (auto* device : { &first, &second })
    {
        device->setWireRate (wireRate);
        device->plug (*ports);
    }

    // The simulated interfaces' threads stand in for hardware, as in the link benchmark.
    auto deviceRealtime = false;

    for (auto id : bench::threadIds())
        if (std::find (before.begin(), before.end(), id) == before.end())
            deviceRealtime = bench::makeThreadRealtime (id) || deviceRealtime;

    MidiController link;
    Watch watch (link);
    InterfaceRoster roster (link);
    link.restartDeviceSearch();
    link.searchTick();

    const auto deadline = bench::nowNs() + (std::int64_t) watchdogMs * 1'000'000;
    const auto bothListed = [&]
    {
        const auto& entries = roster.entries();
        return entries.size() == 2 && std::all_of (entries.begin(), entries.end(), [] (auto& e) { return e.state == InterfaceRoster::Entry::State::answered; });
    };

    auto ok = bench::pumpUntil ([&] { return watch.readSerial == 1 && bothListed(); }, deadline, 1);
    std::vector<double> times;
    const auto requestsBefore = first.getReceivedRequestCount() + second.getReceivedRequestCount();

    for (int s = 0; ok && s < switches; ++s)
    {
        const auto& target = s % 2 == 0 ? second : first;
        const auto wanted = target.getSerialNumber()[2];
        const auto startNs = bench::nowNs();
        ok = link.chooseInterface (target.getProtocolInputIdentifier())
          && bench::pumpUntil ([&] { return watch.readSerial == wanted; }, deadline, 1);
        times.push_back ((double) (bench::nowNs() - startNs) / 1.0e6);
    }

    // What one switch sends and hears: the question of who it is, every read, and their answers.
    const auto requestsPerSwitch = (double) (first.getReceivedRequestCount() + second.getReceivedRequestCount() - requestsBefore) / switches;
    // On the second's cable: its probe's question and answer first, then one connection every other switch.
    const auto requests = second.getReceivedRequests();
    const auto replies = second.getSentReplies();
    std::size_t wireBytes = 0;

    for (size_t i = 1; i < requests.size(); ++i)
        wireBytes += requests[i].size();

    for (size_t i = 1; i < replies.size(); ++i)
        wireBytes += replies[i].size();

    const auto connections = (double) (switches + 1) / 2;
    const auto wireMs = wireRate > 0.0 ? 1000.0 * (double) wireBytes / connections / wireRate : 0.0;
    const auto spread = bench::spreadOf (times);

    std::cout << "ok=" << (ok ? "yes" : "no") << "\n"
              << "wire_rate=" << wireRate << "\n"
              << "switches=" << times.size() << "\n"
              << "device_thread_realtime=" << (deviceRealtime ? "yes" : "no") << "\n"
              << "requests_per_switch=" << requestsPerSwitch << "\n"
              << "switch_wire_ms=" << wireMs << "\n"
              << "switch_median_ms=" << spread.median << "\n"
              << "switch_max_ms=" << spread.max << "\n";

    first.unplug();
    second.unplug();
    MidiPortSystem::install (nullptr);
    return ok ? 0 : 1;
}
