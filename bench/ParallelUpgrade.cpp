// Several interfaces upgraded at once, one link each and no window, as `qxport upgrade --all` does:
//   qx_bench_parallel [--count=N] [--rate=B/s]     (QX_BENCH_TRACE=1: every status text of every link on stderr)
// N simulated Q4PORT Pros (serial numbers 1..N), each on its own link, each paced at the given rate like its own USB
// cable; every upgrade starts at the same moment. Prints the wall time from the starts to the last result, each
// link's own time and whether every flash holds the image, as key=value lines.
#include "BenchSupport.h"
#include "FirmwareImage.h"
#include "device/MidiController.h"
#include "sim/SimulatedInterface.h"

#include <algorithm>
#include <iostream>
#include <optional>

namespace
{
    constexpr int q4port = 2;
    constexpr int watchdogMs = 180000;

    struct Options
    {
        int count = 1;
        double wireRate = 0.0;
    };

    /** One interface and its link: what the link told of it. */
    struct Upgraded final : MidiController::Listener
    {
        Upgraded (VirtualMidiPorts& ports, int number, double wireRate) : index (number)
        {
            device.setSerialNumber ({ 0, 0, (std::uint32_t) number });
            device.setWireRate (wireRate);
            device.plug (ports);
            link.addListener (this);
        }

        ~Upgraded() override
        {
            link.removeListener (this);
        }

        void transferEnded (const TransferEnd& end) override
        {
            if (link.isLatestTransferDone (end) && link.mode() == LinkMode::application)
                readDone = true;
        }

        void statusTextChanged (const juce::String& text) override
        {
            // Looked up once: the status texts come during the upgrades timed.
            static const auto tracing = juce::SystemStats::getEnvironmentVariable ("QX_BENCH_TRACE", {}).isNotEmpty();

            if (tracing)
                std::cerr << (bench::nowNs() / 1000000) % 100000 << " link " << index << ": " << text << std::endl;
        }

        void upgradeFinished (int code) override
        {
            result = code;
            endNs = bench::nowNs();
        }

        const int index;
        SimulatedInterface device { q4port };
        MidiController link;
        bool readDone = false;
        std::optional<int> result;
        std::int64_t endNs = 0;
    };

    Options parseOptions (int argc, char** argv)
    {
        Options o;

        for (int i = 1; i < argc; ++i)
        {
            const juce::String arg (argv[i]);

            if (arg.startsWith ("--count="))
                o.count = juce::jlimit (1, 16, arg.fromFirstOccurrenceOf ("=", false, false).getIntValue());
            else if (arg.startsWith ("--rate="))
                o.wireRate = arg.fromFirstOccurrenceOf ("=", false, false).getDoubleValue();
        }

        return o;
    }
}

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);
    bench::JuceSession session;

    auto ports = std::make_shared<VirtualMidiPorts>();
    MidiPortSystem::install (ports);
    ports->addUnrelatedPorts();

    const auto image = firmware_image::makeImage (firmware_image::q4portCode, firmware_image::q4portImageSize);
    auto loaded = std::make_unique<std::array<std::uint8_t, products::imageCapacity>>();
    loaded->fill (0xFF);
    std::copy (image.begin(), image.end(), loaded->begin());

    const auto before = bench::threadIds();
    std::vector<std::unique_ptr<Upgraded>> interfaces;

    for (int i = 0; i < options.count; ++i)
        interfaces.push_back (std::make_unique<Upgraded> (*ports, i + 1, options.wireRate));

    // The simulated interfaces' threads stand in for hardware, as in the link benchmark.
    auto deviceRealtime = false;

    for (auto id : bench::threadIds())
        if (std::find (before.begin(), before.end(), id) == before.end())
            deviceRealtime = bench::makeThreadRealtime (id) || deviceRealtime;

    const auto deadline = bench::nowNs() + (std::int64_t) watchdogMs * 1'000'000;
    auto ok = true;
    juce::String failure;

    // Each link keeps to its own interface, as the command line's links do.
    for (int i = 0; i < options.count; ++i)
    {
        auto& link = interfaces[(size_t) i]->link;
        link.search().chooseSlot (i);
        link.search().keepToChosenSlot (true);
        link.restartDeviceSearch();
    }

    if (! bench::pumpUntil ([&] { return std::all_of (interfaces.begin(), interfaces.end(), [] (auto& u) { return u->readDone; }); }, deadline, 5))
    {
        ok = false;
        failure = "not every interface was connected and read";
    }

    std::int64_t startNs = 0;

    if (ok)
    {
        for (auto& u : interfaces)
            ok = u->link.loadImage (*loaded, (std::uint32_t) image.size()) && ok;

        startNs = bench::nowNs();

        for (auto& u : interfaces)
            u->link.startUpgrade();

        if (! bench::pumpUntil ([&] { return std::all_of (interfaces.begin(), interfaces.end(), [] (auto& u) { return u->result.has_value(); }); }, deadline, 5))
        {
            ok = false;
            failure = "not every upgrade ended within " + juce::String (watchdogMs / 1000) + " s";
        }
    }

    std::int64_t endNs = startNs;
    auto flashVerified = ok;

    for (auto& u : interfaces)
    {
        endNs = std::max (endNs, u->endNs);

        if (u->result.value_or (-1) != SYSX_OK)
        {
            ok = false;
            failure = failure.isNotEmpty() ? failure : "an upgrade ended with " + juce::String (u->result.value_or (-1));
        }

        flashVerified = flashVerified && u->device.readFlash (firmware_image::applicationStart, image.size()) == image;
    }

    ok = ok && flashVerified;

    std::cout << "count=" << options.count << "\n"
              << "wire_rate=" << options.wireRate << "\n"
              << "image_bytes=" << image.size() << "\n"
              << "ok=" << (ok ? "yes" : "no") << "\n"
              << "device_thread_realtime=" << (deviceRealtime ? "yes" : "no") << "\n"
              << "flash_verified=" << (flashVerified ? "yes" : "no") << "\n"
              << "wall_ms=" << (double) (endNs - startNs) / 1.0e6 << "\n";

    for (size_t i = 0; i < interfaces.size(); ++i)
        std::cout << "link" << (i + 1) << "_ms=" << (double) (interfaces[i]->endNs - startNs) / 1.0e6 << "\n"
                  << "link" << (i + 1) << "_result=" << interfaces[i]->result.value_or (-1) << "\n";

    if (! ok)
        std::cout << "failure=" << failure << "\n";

    interfaces.clear();
    MidiPortSystem::install (nullptr);
    return ok ? 0 : 1;
}
