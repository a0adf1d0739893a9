// Per-operation costs: building every request kind, validating every reply kind, parsing the largest HEX file,
// one device-search tick.
#include "BenchSupport.h"
#include "FirmwareImage.h"
#include "device/MidiController.h"
#include "firmware/HexFileParser.h"
#include "sim/VirtualMidiPorts.h"
#include "ui/MainComponent.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>

namespace
{
    // The product number passed to setProduct for the rig.
    constexpr int q8port = 4;
    // The input count that checkReply validates replies against.
    constexpr int q8portInputs = 8;

    // The reply is validated once before timing; an invalid reply marks the benchmark as errored
    // instead of timing a rejection.
    void checkReply (benchmark::State& state, const sysex::Bytes& reply)
    {
        if (sysex::checkReply (reply.data(), reply.size(), q8portInputs).result != SYSX_OK)
            state.SkipWithError ("reply not valid");

        for (auto _ : state)
            benchmark::DoNotOptimize (sysex::checkReply (reply.data(), reply.size(), q8portInputs));

        state.SetLabel (std::to_string (reply.size()) + " B");
    }

    // Builds an INFO reply: three leading bytes, the product code packed with packByte, then three
    // 32-bit words packed with packWord32, framed with the reply flag.
    sysex::Bytes infoReply()
    {
        sysex::Bytes payload { 0x00, 7, 3 };
        const auto code = sysex::packByte (firmware_image::q8portCode);
        payload.insert (payload.end(), code.begin(), code.end());

        for (std::uint32_t word : { 0x0000012Au, 0x00003F41u, 0x00000007u })
        {
            const auto packed = sysex::packWord32 (word);
            payload.insert (payload.end(), packed.begin(), packed.end());
        }

        return sysex::frame (firmware_image::q8portCode, SYSX_REPLY_FLAG | SYSX_CMD_INFO, 0, payload);
    }

    sysex::Bytes readReply (int block)
    {
        const std::uint8_t slots[sysex::messageFilterSlots] = { 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF8 };
        // Routing and ChannelFilter each get their own payload; every other block gets the
        // message-filter payload built from the eight slot bytes.
        const auto data = block == SettingsBlock::Routing       ? sysex::routingPayload (0x21)
                        : block == SettingsBlock::ChannelFilter ? sysex::channelFilterPayload (0xA5A5)
                                                                : sysex::messageFilterPayload (slots);
        return sysex::frame (firmware_image::q8portCode, SYSX_REPLY_FLAG | SYSX_CMD_READ, (std::uint8_t) block,
                             sysex::settingsPayload (block, 5, data));
    }

    sysex::Bytes writeAck (int block)
    {
        // A write is acknowledged with the block's settings payload and no data.
        return sysex::frame (firmware_image::q8portCode, SYSX_REPLY_FLAG | SYSX_CMD_WRITE, (std::uint8_t) block,
                             sysex::settingsPayload (block, 5));
    }

    sysex::Bytes icspReply (std::uint8_t subCommand)
    {
        // The ICSP reply carries one zero byte as its payload.
        return sysex::frame (0x00, SYSX_REPLY_FLAG | SYSX_CMD_ICSP, subCommand, { 0x00 });
    }

    //==============================================================================
    /** The main component over virtual ports with nothing plugged, a Q8PORT Pro selected, and the HEX file on disk. */
    struct HexRig
    {
        // The ports are installed before the main component is built, and the destructor reverses
        // both steps in the opposite order.
        HexRig()
        {
            MidiPortSystem::install (ports);
            ports->addUnrelatedPorts();
            main = std::make_unique<MainComponent>();
            // The search is stopped here, so it runs only when the search-tick benchmark calls
            // searchTick; that benchmark stops it again when it finishes.
            main->getLink().search().stop();
            main->catalogueUrl = {};
            controller.setProduct (q8port);

            // Every block of every input to read and, as if the user had set them, to write.
            for (int block = 0; block < SettingsBlock::count; ++block)
            {
                controller.setByUser (block);
                controller.markAllInputs (block);
            }

            // Every block is marked to write and every input to read, so the request builders have
            // the fullest state to work from.
            controller.markAllToRead();

            image = firmware_image::makeQ8portImage();
            text = firmware_image::toIntelHex (image);

            // The same file goes to the independent readers afterwards; the binary is what they must produce.
            const auto folder = juce::File::getCurrentWorkingDirectory();
            hexFile = folder.getChildFile ("q8port-largest.hex");
            // The binary is written beside the HEX file so other readers can compare their output
            // with it.
            hexFile.replaceWithText (text, false, false, nullptr);
            folder.getChildFile ("q8port-largest.bin").replaceWithData (image.data(), image.size());
            std::cerr << "HEX file: " << hexFile.getFullPathName() << " (" << hexFile.getSize() << " bytes)" << std::endl;
        }

        ~HexRig()
        {
            main.reset();
            MidiPortSystem::install (nullptr);
        }

        std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
        std::unique_ptr<MainComponent> main;
        MidiController controller;      // the requests' and the parser's, with no window listening
        // Allocated once on the heap and reused for every parse.
        std::unique_ptr<hexfile::Image> parsed = std::make_unique<hexfile::Image>();    // where the parser writes, as the Firmware page's own
        std::vector<std::uint8_t> image;
        juce::File hexFile;
        juce::String text;
    };

    // Set by main for the rig's lifetime; the benchmark functions reach the shared state through
    // it.
    HexRig* hexRig = nullptr;

    void buildRequest (benchmark::State& state, std::uint8_t command, std::uint8_t subCommand, std::uint8_t wordCount)
    {
        // The codec alone: a link with no window listening.
        auto& controller = hexRig->controller;

        std::array<std::uint32_t, sysex::dataWordsPerChunk> words;

        for (std::size_t k = 0; k < words.size(); ++k)
            words[k] = 0x2800u + 0x01010101u * (std::uint32_t) k;

        // With no words a null pointer is passed.
        const auto* wordData = wordCount > 0 ? words.data() : nullptr;

        // The request is built once before timing; a failure marks the benchmark as errored.
        if (controller.buildRequest (command, subCommand, wordData, wordCount) != SYSX_OK)
            state.SkipWithError ("request not built");

        for (auto _ : state)
        {
            benchmark::DoNotOptimize (controller.buildRequest (command, subCommand, wordData, wordCount));
            benchmark::DoNotOptimize (controller.lastRequest().getRawData());
        }

        state.SetLabel (std::to_string (controller.lastRequest().getRawDataSize()) + " B");
    }

    void parseHex (benchmark::State& state, bool fromFile)
    {
        auto& controller = hexRig->controller;
        const auto path = hexRig->hexFile.getFullPathName();
        // The flash geometry is taken from the product set on the controller, as the Firmware page
        // uses it.
        const hexfile::FlashGeometry geometry { controller.upgrade().flashEnd(), controller.upgrade().appSize() };
        auto& image = *hexRig->parsed;

        // The parse the Firmware page runs for the connected product.
        const auto parse = [&]
        {
            return fromFile ? hexfile::parseFile (path, geometry, controller.productCode(), image)
                            : hexfile::parseText (hexRig->text, geometry, controller.productCode(), image);
        };

        const auto& expected = hexRig->image;
        const auto first = parse();

        // The first parse must load exactly the written image, in length and in bytes, or the
        // timings are not reported as valid.
        if (! first.isLoaded() || first.length != expected.size()
             || ! std::equal (expected.begin(), expected.end(), image.begin()))
            state.SkipWithError ("the image did not load as written");

        for (auto _ : state)
            benchmark::DoNotOptimize (parse());

        // Throughput is counted from the text's UTF-8 size, for the file and the text variants
        // alike.
        state.SetBytesProcessed ((std::int64_t) state.iterations() * (std::int64_t) hexRig->text.getNumBytesAsUTF8());
    }

    /** One tick of the once-a-second device search with no interface attached. */
    void searchTick (benchmark::State& state)
    {
        auto& controller = hexRig->main->getLink();
        // After a reset, one tick must show the searching status; otherwise the timed ticks would
        // not measure a search.
        controller.resetLink();
        controller.searchTick();

        if (hexRig->main->getStatusText() != "Searching connected device...")
            state.SkipWithError ("not searching");

        for (auto _ : state)
            controller.searchTick();

        controller.search().stop();
    }

    void registerAll()
    {
        using namespace benchmark;

        const struct { const char* name; std::uint8_t command, subCommand, words; } requests[] = {
            { "build restart request",              SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER, 0 },
            { "build INFO request",                 SYSX_CMD_INFO,   0, 0 },
            { "build READ Routing request",         SYSX_CMD_READ,   SettingsBlock::Routing, 0 },
            { "build READ ChannelFilter request",   SYSX_CMD_READ,   SettingsBlock::ChannelFilter, 0 },
            { "build READ MessageFilter request",   SYSX_CMD_READ,   SettingsBlock::MessageFilter, 0 },
            { "build WRITE Routing request",        SYSX_CMD_WRITE,  SettingsBlock::Routing, 0 },
            { "build WRITE ChannelFilter request",  SYSX_CMD_WRITE,  SettingsBlock::ChannelFilter, 0 },
            { "build WRITE MessageFilter request",  SYSX_CMD_WRITE,  SettingsBlock::MessageFilter, 0 },
            { "build ICSP START request",           SYSX_CMD_ICSP,   SYSX_CMD_ICSP_START, 0 },
            { "build ICSP CONFIRM request",         SYSX_CMD_ICSP,   SYSX_CMD_ICSP_CONFIRM, 0 },
            { "build ICSP ADDRESS request",         SYSX_CMD_ICSP,   SYSX_CMD_ICSP_ADDRESS, 1 },
            { "build ICSP DATA request, 64 words",  SYSX_CMD_ICSP,   SYSX_CMD_ICSP_DATA, 64 },
            { "build ICSP FINISH_SUCCESS request",  SYSX_CMD_ICSP,   SYSX_CMD_ICSP_FINISH_SUCCESS, 0 },
        };

        // Each table row becomes one request benchmark; its words value is the word count passed
        // to buildRequest.
        for (auto& r : requests)
            RegisterBenchmark (r.name, buildRequest, r.command, r.subCommand, r.words);

        // The replies are built once, at registration, and the same copy is checked on every
        // iteration.
        RegisterBenchmark ("check INFO reply", checkReply, infoReply());
        RegisterBenchmark ("check READ Routing reply", checkReply, readReply (SettingsBlock::Routing));
        RegisterBenchmark ("check READ ChannelFilter reply", checkReply, readReply (SettingsBlock::ChannelFilter));
        RegisterBenchmark ("check READ MessageFilter reply", checkReply, readReply (SettingsBlock::MessageFilter));
        RegisterBenchmark ("check WRITE acknowledgement", checkReply, writeAck (SettingsBlock::MessageFilter));
        RegisterBenchmark ("check ICSP reply", checkReply, icspReply (SYSX_CMD_ICSP_DATA));

        // Parsing is reported in milliseconds and the search tick in microseconds; the others use
        // the library's default unit.
        RegisterBenchmark ("HEX parseFile", parseHex, true)->Unit (kMillisecond);
        RegisterBenchmark ("HEX parseText", parseHex, false)->Unit (kMillisecond);
        RegisterBenchmark ("search tick, no device", searchTick)->Unit (kMicrosecond);
    }
}

int main (int argc, char** argv)
{
    // The session is created first and destroyed last, so JUCE stays up while the rig and the
    // benchmarks use it.
    bench::JuceSession session;
    int result = 0;

    {
        // The rig lives in an inner scope so that it is destroyed before the session shuts JUCE
        // down.
        HexRig rig;
        hexRig = &rig;

        // Registration happens before Initialize, so filter arguments can select among the
        // registered benchmarks.
        registerAll();
        benchmark::Initialize (&argc, argv);

        // An unrecognised argument skips the run and makes the exit code 1.
        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            result = 1;
        else
            benchmark::RunSpecifiedBenchmarks();

        benchmark::Shutdown();
        // Cleared before the rig goes out of scope, so the pointer never outlives it.
        hexRig = nullptr;
    }

    return result;
}
