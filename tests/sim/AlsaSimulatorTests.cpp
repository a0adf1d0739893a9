/*
    qxport-sim's parts that need no sequencer: the byte stream its ports cut into messages and the events it cuts
    replies into, its names for the ports, the seam it plugs the simulated interface in through, its options and
    commands, its state file, and the program's answers where this machine has no sequencer. On the sequencer
    itself it runs in a virtual machine (tests/vm).
*/
#include "SimTestSupport.h"

#include "device/SettingsFile.h"
#include "sim/alsa/AlsaPortHost.h"
#include "sim/alsa/MidiStream.h"
#include "sim/alsa/SimOptions.h"
#include "sim/alsa/SimState.h"

#include <mutex>
#include <sstream>

using namespace sim_testing;
using testing_support::hex;

namespace
{
    using Messages = std::vector<Bytes>;

    // Formats each message as bracketed hex separated by spaces, the form the parser cases spell
    // out.
    juce::String hexList (const Messages& messages)
    {
        juce::StringArray texts;

        for (auto& m : messages)
            texts.add ("[" + hex (m) + "]");

        return texts.joinIntoString (" ");
    }

    /** A port host that notes what the interface does with it, in order. */
    class RecordingHost final : public PortHost
    {
    public:
        // One counter numbers sources and destinations alike, so every id differs: s1, s2, d3, and
        // so on.
        juce::String addSource (const juce::String& name) override
        {
            const std::lock_guard<std::mutex> lk (lock);
            const auto id = "s" + juce::String (++next);
            events.add ("source " + name);
            sources.add (id);
            return id;
        }

        // A destination without a handler is logged as silent; handlers stay in the order added,
        // so toDestination's index counts destinations only.
        juce::String addDestination (const juce::String& name, DestinationHandler handler) override
        {
            const std::lock_guard<std::mutex> lk (lock);
            const auto id = "d" + juce::String (++next);
            events.add (juce::String (handler != nullptr ? "destination " : "silent destination ") + name);
            handlers.push_back ({ id, std::move (handler) });
            return id;
        }

        // A removed destination keeps its entry with a null handler, so later destinations keep
        // their indexes.
        void removePort (const juce::String& identifier) override
        {
            const std::lock_guard<std::mutex> lk (lock);
            events.add ("remove");
            sources.removeString (identifier);

            for (auto& h : handlers)
                if (h.first == identifier)
                    h.second = nullptr;
        }

        // Records which source sent and the message's bytes.
        void sendFromSource (const juce::String& identifier, const juce::MidiMessage& message) override
        {
            const std::lock_guard<std::mutex> lk (lock);
            sent.push_back ({ identifier, testing_support::bytesOf (message) });
        }

        /** Hands a message to the first destination added after `skip` ones, as the tool's send would. */
        void toDestination (std::size_t index, const Bytes& bytes)
        {
            PortHost::DestinationHandler handler;

            {
                const std::lock_guard<std::mutex> lk (lock);
                // The handler is copied under the lock and called after it is released, so a
                // handler that calls back into this host does not block on the mutex it would find
                // held.
                handler = handlers.at (index).second;
            }

            // A removed or silent destination has no handler, and sending to it fails the test.
            ASSERT_NE (handler, nullptr);
            handler (toMidi (bytes));
        }

        // The getters return copies taken under the lock, so the test reads them while the
        // interface may still be acting.
        juce::StringArray eventsSoFar()
        {
            const std::lock_guard<std::mutex> lk (lock);
            return events;
        }

        std::vector<std::pair<juce::String, Bytes>> sentSoFar()
        {
            const std::lock_guard<std::mutex> lk (lock);
            return sent;
        }

        juce::StringArray currentSources()
        {
            const std::lock_guard<std::mutex> lk (lock);
            return sources;
        }

    private:
        // Guards every member, as the interface's calls and the test's reads can overlap while
        // pumpUntil waits.
        std::mutex lock;
        int next = 0;
        juce::StringArray events, sources;
        std::vector<std::pair<juce::String, PortHost::DestinationHandler>> handlers;
        std::vector<std::pair<juce::String, Bytes>> sent;
    };

    // The events expected when an interface plugs in: every source first, then every destination,
    // the first of each named after the product and only that destination answering. For the
    // Q4PORT Pro: "source Q4PORT Pro", "source MIDIIN2 (Q4PORT Pro)", "destination Q4PORT Pro",
    // "silent destination MIDIOUT2 (Q4PORT Pro)".
    juce::StringArray plugEvents (const juce::String& product, int jacks)
    {
        juce::StringArray events;

        for (int n = 1; n <= jacks; ++n)
            events.add ("source " + (n == 1 ? product : "MIDIIN" + juce::String (n) + " (" + product + ")"));

        for (int n = 1; n <= jacks; ++n)
            events.add ((n == 1 ? "destination " + product : "silent destination MIDIOUT" + juce::String (n) + " (" + product + ")"));

        return events;
    }
}

//==============================================================================
TEST (AlsaSimulatorStream, CutsAByteStreamIntoWholeMessages)
{
    // dropped counts SysEx cut short by a status byte or a new F0; stray data and F7 before any
    // status are ignored without counting.
    struct Case { const char* what; const char* bytes; const char* messages; int dropped; };
    const Case cases[] {
        { "a SysEx",                                "F0 00 20 63 F7",            "[F0 00 20 63 F7]", 0 },
        { "running status",                         "90 3C 40 3C 00 3E 7F",      "[90 3C 40] [90 3C 00] [90 3E 7F]", 0 },
        { "one data byte, running status",          "C1 05 06 D2 40",            "[C1 05] [C1 06] [D2 40]", 0 },
        { "real-time inside a SysEx passes at once", "F0 01 F8 02 FE F7",        "[F8] [FE] [F0 01 02 F7]", 0 },
        { "real-time inside a note",                "90 F8 3C 40",               "[F8] [90 3C 40]", 0 },
        { "a status byte cuts a SysEx short",       "F0 01 02 90 3C 40",         "[90 3C 40]", 1 },
        { "a new F0 cuts a SysEx short",            "F0 01 F0 02 F7",            "[F0 02 F7]", 1 },
        { "data before any status",                 "01 02 F7 90 3C 40",         "[90 3C 40]", 0 },
        { "system common with and without data",    "F2 01 02 F6 F1 05 F3 07",   "[F2 01 02] [F6] [F1 05] [F3 07]", 0 },
        { "system common ends running status",      "90 3C 40 F6 3C 40",         "[90 3C 40] [F6]", 0 },
        { "a SysEx ends running status",            "90 3C 40 F0 7D F7 3C 40",   "[90 3C 40] [F0 7D F7]", 0 },
        { "undefined bytes are nothing",            "F4 F5 F9 FD 90 3C 40",      "[90 3C 40]", 0 },
        { "an empty SysEx",                         "F0 F7",                     "[F0 F7]", 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        midistream::Parser parser;
        // A fresh parser per case, so no running status or drop count carries over.
        EXPECT_EQ (hexList (parser.feed (hexBytes (c.bytes))), c.messages);
        EXPECT_EQ (parser.getDroppedSysexCount(), c.dropped);
    }
}

TEST (AlsaSimulatorStream, ReassemblesWhateverTheEventsItCameIn)
{
    // The largest request of the protocol and a running-status stream around it, cut at every size.
    const auto data = icspData (std::vector<std::uint32_t> (sysex::dataWordsPerChunk, 0x12345678));
    // Running status before the SysEx and a real-time byte after it, so both are checked across
    // every cut.
    Bytes stream { 0x90, 0x3C, 0x40, 0x3C, 0x00 };
    stream.insert (stream.end(), data.begin(), data.end());
    stream.insert (stream.end(), { 0xF8, 0x80, 0x3C, 0x00 });
    const auto whole = "[90 3C 40] [90 3C 00] [" + hex (data) + "] [F8] [80 3C 00]";

    // Sizes 1 to 19 one by one, then in steps of 37: 19, 20, 57, 94 and on up to the stream's
    // length.
    for (std::size_t size = 1; size <= stream.size(); size += (size < 20 ? 1 : 37))
    {
        SCOPED_TRACE ("events of " + juce::String ((int) size) + " bytes");
        midistream::Parser parser;
        Messages messages;

        // Fed event by event into one parser and one message list, so a message cut across events
        // must be joined.
        for (auto& event : midistream::splitIntoEvents (stream, size))
            parser.feed (event.data(), event.size(), messages);

        EXPECT_EQ (hexList (messages), whole);
    }
}

TEST (AlsaSimulatorStream, GarbageGivesOnlyWellFormedMessagesHoweverItIsCut)
{
    // Whatever a peer sends, every message handed on is whole, and cutting the stream elsewhere changes nothing.
    juce::Random random (20261213);

    // A fixed seed makes every round repeat exactly; 200 streams of up to 399 bytes, about one
    // byte in four a status byte.
    for (int round = 0; round < 200; ++round)
    {
        Bytes stream ((std::size_t) random.nextInt (400));

        for (auto& b : stream)
            b = (std::uint8_t) (random.nextInt (4) == 0 ? 0x80 + random.nextInt (0x80) : random.nextInt (0x80));

        midistream::Parser whole, cut;
        const auto messages = whole.feed (stream);
        Messages pieces;

        for (std::size_t start = 0; start < stream.size();)
        {
            // Pieces of 1 to 7 bytes, the last one shortened to what is left.
            const auto length = std::min (stream.size() - start, (std::size_t) 1 + (std::size_t) random.nextInt (7));
            cut.feed (stream.data() + start, length, pieces);
            start += length;
        }

        // Cutting the stream into pieces must give the same messages as feeding it whole.
        ASSERT_EQ (pieces, messages) << hex (stream);

        for (auto& m : messages)
        {
            ASSERT_FALSE (m.empty());
            const auto status = m.front();
            // For a SysEx the final byte is left out, as it must be F7.
            const auto dataOnly = std::all_of (m.begin() + 1, m.end() - (status == 0xF0 ? 1 : 0), [] (std::uint8_t b) { return b < 0x80; });
            EXPECT_TRUE (status >= 0x80 && dataOnly) << hex (m);

            if (status == 0xF0)
                EXPECT_EQ (m.back(), 0xF7) << hex (m);
            else
                EXPECT_EQ ((int) m.size(), 1 + juce::jmax (0, midistream::dataLengthOf (status))) << hex (m);
        }
    }
}

TEST (AlsaSimulatorStream, DropsASysexTooLongToKeepAndTakesTheNext)
{
    midistream::Parser parser;
    Bytes huge { 0xF0 };
    // F0 followed by maxSysexLength + 9 data bytes, then F7: too long by ten bytes.
    huge.resize (midistream::maxSysexLength + 10, 0x11);
    huge.push_back (0xF7);
    Messages messages;
    parser.feed (huge.data(), huge.size(), messages);
    EXPECT_TRUE (messages.empty());
    EXPECT_EQ (parser.getDroppedSysexCount(), 1);

    // After the drop the parser takes the next SysEx as usual.
    EXPECT_EQ (hexList (parser.feed (hexBytes ("F0 01 F7"))), "[F0 01 F7]");

    // The longest kept: exactly maxSysexLength bytes, F0 and F7 included.
    Bytes longest (midistream::maxSysexLength, 0x22);
    longest.front() = 0xF0;
    longest.back() = 0xF7;
    EXPECT_EQ (parser.feed (longest), Messages { longest });
}

TEST (AlsaSimulatorStream, SplitsARepliesIntoEventsOfAtMostTheSize)
{
    struct Case { std::size_t length, size; std::vector<std::size_t> pieces; };
    // Events are at most size bytes, the last holding the rest: 331 bytes in events of 256 give
    // 256 and 75. An empty message gives no events.
    const Case cases[] {
        { 30, 256, { 30 } },                // every reply of the protocol fits the kernel's events whole
        { 331, 256, { 256, 75 } },
        { 30, 8, { 8, 8, 8, 6 } },
        { 16, 8, { 8, 8 } },
        { 3, 0, { 1, 1, 1 } },              // a size of 0 is taken as 1
        { 0, 8, {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String ((int) c.length) + " bytes in events of " + juce::String ((int) c.size));
        Bytes message (c.length);

        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = (std::uint8_t) i;

        const auto events = midistream::splitIntoEvents (message, c.size);
        std::vector<std::size_t> sizes;
        Bytes joined;

        for (auto& e : events)
        {
            sizes.push_back (e.size());
            joined.insert (joined.end(), e.begin(), e.end());
        }

        EXPECT_EQ (sizes, c.pieces);
        // Joined again, the pieces give back the message unchanged.
        EXPECT_EQ (joined, message);
    }

    EXPECT_EQ (midistream::kernelEventSize, 256u);
}

//==============================================================================
TEST (AlsaSimulatorPorts, AnInterfaceAddsItsPortsInTheOrderTheLinuxNamesFollow)
{
    // The ALSA host names the client after the first port and numbers the k-th source and destination as port k-1.
    struct Case { int kind; const char* product; juce::StringArray linuxNames; };
    // The kind numbers 1 to 4 give the products, and each product's jack count is the number of
    // names listed.
    const Case cases[] {
        { 1, "Q2PORT Pro", { "Q2PORT Pro MIDI 1" } },
        { 2, "Q4PORT Pro", { "Q4PORT Pro MIDI 1", "Q4PORT Pro MIDI 2" } },
        { 3, "Q6PORT Pro", { "Q6PORT Pro MIDI 1", "Q6PORT Pro MIDI 2", "Q6PORT Pro MIDI 3" } },
        { 4, "Q8PORT Pro", { "Q8PORT Pro MIDI 1", "Q8PORT Pro MIDI 2", "Q8PORT Pro MIDI 3", "Q8PORT Pro MIDI 4" } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.product);
        RecordingHost host;
        SimulatedInterface device (c.kind);
        device.setRestartDelay (0);
        device.plug (host);

        const auto jacks = c.linuxNames.size();
        EXPECT_EQ (host.eventsSoFar(), plugEvents (c.product, jacks));

        juce::StringArray names;

        // The j-th port, counted from 0, is named "<product> MIDI j+1".
        for (int j = 0; j < jacks; ++j)
            names.add (AlsaPortHost::portNameOf (c.product, j));

        EXPECT_EQ (names, c.linuxNames);

        // The reply leaves from the protocol port, the first source.
        host.toDestination (0, sysex::frame (device.getProductCode(), SYSX_CMD_INFO, 0));
        ASSERT_TRUE (testing_support::pumpUntil ([&] { return ! host.sentSoFar().empty(); }));
        EXPECT_EQ (host.sentSoFar()[0].first, host.currentSources()[0]);

        // The restart request: every port goes, then the bootloader's one pair comes, product name first.
        host.toDestination (0, sysex::frame (device.getProductCode(), SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER));
        // Sent the bootloader request, the interface removes all 2 × jacks ports, then adds one
        // source and one destination named QxPORT Upg.
        ASSERT_TRUE (testing_support::pumpUntil ([&] { return host.eventsSoFar().contains ("destination QxPORT Upg"); }));

        auto expected = plugEvents (c.product, jacks);

        for (int i = 0; i < 2 * jacks; ++i)
            expected.add ("remove");

        expected.addArray ({ "source QxPORT Upg", "destination QxPORT Upg" });
        EXPECT_EQ (host.eventsSoFar(), expected);
        EXPECT_EQ (AlsaPortHost::portNameOf ("QxPORT Upg", 0), "QxPORT Upg MIDI 1");
    }
}

TEST (AlsaSimulatorPorts, BootsIntoItsBootloaderWhenAskedOrWhenItsApplicationIsGone)
{
    struct Case { const char* what; bool inBootloader; bool hasApplication; const char* atPlug; const char* atReplug; };
    // A bootloader requested at plug lasts only until the next plug; with no application the
    // interface boots into its bootloader at every plug.
    const Case cases[] {
        { "as the restart request leaves it",     true,  true,  "QxPORT Upg", "Q4PORT Pro" },
        { "after an upgrade that did not finish", false, false, "QxPORT Upg", "QxPORT Upg" },
        { "an ordinary start",                    false, true,  "Q4PORT Pro", "Q4PORT Pro" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RecordingHost host;
        SimulatedInterface device (2);
        device.setHasApplication (c.hasApplication);
        // The second argument asks the interface to start in its bootloader.
        device.plug (host, c.inBootloader);
        EXPECT_EQ (host.eventsSoFar()[0], juce::String ("source ") + c.atPlug);
        EXPECT_EQ (device.isInBootloader(), juce::String (c.atPlug) == "QxPORT Upg");

        device.unplug();
        const auto before = host.eventsSoFar().size();
        device.plug (host);
        EXPECT_EQ (host.eventsSoFar()[before], juce::String ("source ") + c.atReplug);
        // Unplugging and plugging again leaves the application flag as it was set.
        EXPECT_EQ (device.hasApplication(), c.hasApplication);
    }
}

TEST (AlsaSimulatorPorts, FlashWrittenAtTheFactoryStopsAtItsEnd)
{
    SimulatedInterface device (1);
    const auto end = (std::uint32_t) device.getFlashSize();
    // Only the two bytes that fit before the flash end are written; the write 10 bytes past the
    // end changes nothing.
    device.writeFlash (end - 2, { 1, 2, 3, 4 });
    device.writeFlash (end + 10, { 5 });
    // Reading also stops at the end, so 10 bytes asked for from end - 3 give 3: the unwritten byte
    // reads FF.
    EXPECT_EQ (hex (device.readFlash (end - 3, 10)), "FF 01 02");
    EXPECT_EQ (device.getFirmwareVersion().majorNumber, 1) << "programming at the factory reads no version";
}

//==============================================================================
namespace
{
    struct Parsed
    {
        qxsim::ParseOutcome outcome;
        qxsim::Options options;
        juce::String out, err;
    };

    // Puts the program name in front as argv[0] and keeps what goes to each output stream.
    Parsed parse (std::vector<const char*> arguments)
    {
        arguments.insert (arguments.begin(), "qxport-sim");
        Parsed parsed;
        std::ostringstream out, err;
        parsed.outcome = qxsim::parseOptions ((int) arguments.size(), arguments.data(), parsed.options, out, err);
        parsed.out = out.str();
        parsed.err = err.str();
        return parsed;
    }
}

TEST (AlsaSimulatorOptions, ReadsWhatEachOptionSays)
{
    const auto defaults = parse ({});
    ASSERT_TRUE (defaults.outcome.run) << defaults.err;
    EXPECT_EQ (defaults.options.productKind, 2);
    EXPECT_EQ (settingsfile::serialText (defaults.options.serial), "0000012A00003F4100000007");
    // 0x13 is major 1 and minor 3, since minor stays below 16 (1.16 is refused below).
    EXPECT_EQ (defaults.options.firmware.majorNumber * 16 + defaults.options.firmware.minorNumber, 0x13);
    EXPECT_EQ (defaults.options.eventSize, 256);
    EXPECT_EQ (defaults.options.count, 1);
    EXPECT_EQ (defaults.options.unplugAfterMs, -1);
    EXPECT_FALSE (defaults.options.describesInterfaces);

    const auto all = parse ({ "--model", "Q8", "--serial", "00000001-00000002-000000FF", "--firmware", "2.15", "--count", "3",
                              "--bootloader", "--drop", "2", "--corrupt", "1", "--other-input", "4", "--delay", "300", "--silent",
                              "--unplug-after", "1500", "--replug-after", "700", "--restart-delay", "50", "--event-size", "8",
                              "--state", "s.json", "-v" });
    ASSERT_TRUE (all.outcome.run) << all.err;
    const auto& o = all.options;
    EXPECT_EQ (o.productKind, 4);
    // The serial for interface index 2 adds 2 to the last field: 0xFF + 2 = 0x101.
    EXPECT_EQ (settingsfile::serialText (qxsim::serialOf (o, 2)), "0000000100000002" "00000101");
    EXPECT_EQ (o.firmware.majorNumber, 2);
    EXPECT_EQ (o.firmware.minorNumber, 15);
    EXPECT_TRUE (o.bootloader && o.silent && o.verbose && o.describesInterfaces);
    EXPECT_EQ (std::vector<int> ({ o.count, o.drop, o.corrupt, o.otherInput, o.delayMs, o.unplugAfterMs, o.replugAfterMs,
                                   o.restartDelayMs, o.eventSize }),
               std::vector<int> ({ 3, 2, 1, 4, 300, 1500, 700, 50, 8 }));
    EXPECT_EQ (o.stateFile, "s.json");
}

TEST (AlsaSimulatorOptions, RefusesWhatItCannotUseInOneSentence)
{
    struct Case { std::vector<const char*> arguments; const char* says; };
    // Each refusal names what it could not use. A serial ending in FFFFFFFF cannot count up for a
    // second interface, and --version with a value points to --firmware.
    const Case cases[] {
        { { "--model", "q5" }, "--model" },
        { { "--serial", "12AB" }, "24 hexadecimal digits" },
        { { "--serial", "0000012A00003F410000000G" }, "24 hexadecimal digits" },
        { { "--serial", "0000012A00003F41FFFFFFFF", "--count", "2" }, "count up" },
        { { "--firmware", "1.16" }, "MAJOR.MINOR" },
        { { "--firmware", "v1" }, "MAJOR.MINOR" },
        { { "--version", "1.4" }, "--firmware MAJOR.MINOR" },
        { { "--version=1.4" }, "--firmware MAJOR.MINOR" },
        { { "--replug-after", "100" }, "--unplug-after" },
        { { "--count", "0" }, "--count" },
        { { "--event-size", "0" }, "--event-size" },
        { { "--delay", "-5" }, "--delay" },
        { { "--frobnicate" }, "--frobnicate" },
        { { "q4" }, "q4" },
    };

    for (auto& c : cases)
    {
        const auto parsed = parse (c.arguments);
        SCOPED_TRACE (juce::StringArray (c.arguments.data(), (int) c.arguments.size()).joinIntoString (" "));
        EXPECT_FALSE (parsed.outcome.run);
        EXPECT_EQ (parsed.outcome.exitStatus, qxsim::exitcode::usage);
        EXPECT_TRUE (parsed.err.startsWith ("qxport-sim: ")) << parsed.err;
        EXPECT_TRUE (parsed.err.contains (c.says)) << parsed.err;
        EXPECT_TRUE (parsed.err.trimEnd().endsWith ("run `qxport-sim --help` to see the options.")) << parsed.err;
        // One line only, once the closing newline is trimmed.
        EXPECT_EQ (parsed.err.trimEnd().indexOfChar ('\n'), -1) << "one line";
    }
}

TEST (AlsaSimulatorOptions, HelpAndVersionAnswerAndEnd)
{
    // Help and version print to standard output, exit with 0 and do not run the simulator.
    const auto help = parse ({ "--help" });
    EXPECT_FALSE (help.outcome.run);
    EXPECT_EQ (help.outcome.exitStatus, 0);

    for (auto* word : { "--model", "--serial", "--firmware", "--count", "--bootloader", "--drop", "--corrupt", "--other-input",
                        "--delay", "--silent", "--unplug-after", "--replug-after", "--restart-delay", "--event-size", "--state",
                        "--verbose", "SIGUSR1", "SIGUSR2", "unplug [I]", "FILE.flashI.bin", "Exit status" })
        EXPECT_TRUE (help.out.contains (word)) << word;

    const auto version = parse ({ "--version" });
    EXPECT_FALSE (version.outcome.run);
    EXPECT_EQ (version.outcome.exitStatus, 0);
    // The version line starts with the program's name and its versionText.
    EXPECT_TRUE (version.out.startsWith ("qxport-sim " + qxsim::versionText())) << version.out;
}

TEST (AlsaSimulatorOptions, CommandsOnStandardInput)
{
    using Kind = qxsim::Command::Kind;
    struct Case { const char* line; Kind kind; int value, interface; };
    // The 2 passed to parseCommand is the number of interfaces, so interface numbers run 1 to 2
    // and 0 means none given. Commands are matched with spaces trimmed and case ignored, "on" and
    // "off" give 1 and 0, and a # starts a comment. In "corrupt 1 2" the value is 1 and the
    // interface 2, while "plug 2" names only an interface.
    const Case good[] {
        { "unplug", Kind::unplug, 0, 0 },       { "plug 2", Kind::plug, 0, 2 },
        { "drop 3", Kind::drop, 3, 0 },         { "corrupt 1 2", Kind::corrupt, 1, 2 },
        { "other-input 2", Kind::otherInput, 2, 0 },
        { "delay 250", Kind::delay, 250, 0 },   { "  SILENT on  ", Kind::silent, 1, 0 },
        { "silent off 1", Kind::silent, 0, 1 }, { "behave", Kind::behave, 0, 0 },
        { "state", Kind::state, 0, 0 },         { "status # what now", Kind::status, 0, 0 },
        { "quit", Kind::quit, 0, 0 },           { "help", Kind::help, 0, 0 },
    };

    for (auto& c : good)
    {
        SCOPED_TRACE (c.line);
        juce::String error;
        const auto command = qxsim::parseCommand (c.line, 2, error);
        ASSERT_TRUE (command.has_value()) << error;
        EXPECT_EQ ((int) command->kind, (int) c.kind);
        EXPECT_EQ (command->value, c.value);
        EXPECT_EQ (command->interface, c.interface);
    }

    struct Bad { const char* line; const char* says; };
    // Faults name what was wrong, such as an interface outside 1 to 2 or an argument to a command
    // that takes none.
    const Bad bad[] {
        { "frobnicate", "no command" },     { "drop", "needs a number" },     { "drop x", "needs a number" },
        { "silent maybe", "on or off" },    { "unplug 3", "numbered 1 to 2" }, { "unplug 0", "numbered 1 to 2" },
        { "state 1", "takes nothing" },     { "plug 1 2", "takes nothing" },
    };

    for (auto& b : bad)
    {
        SCOPED_TRACE (b.line);
        juce::String error;
        EXPECT_FALSE (qxsim::parseCommand (b.line, 2, error).has_value());
        EXPECT_TRUE (error.contains (b.says)) << error;
    }

    for (auto* nothing : { "", "   ", "# a comment" })
    {
        juce::String error;
        // Blank lines and comments give no command and no error, so the caller can tell nothing to
        // do from a mistake.
        EXPECT_FALSE (qxsim::parseCommand (nothing, 2, error).has_value());
        EXPECT_TRUE (error.isEmpty()) << nothing;
    }
}

//==============================================================================
namespace
{
    class AlsaSimulatorStateFile : public ::testing::Test
    {
    protected:
        // Each test gets a new folder under the temporary directory, and the destructor deletes it
        // with everything in it.
        AlsaSimulatorStateFile()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qxsim-state", ""))
        {
            folder.createDirectory();
        }

        ~AlsaSimulatorStateFile() override   { folder.deleteRecursively(); }

        juce::File folder;
    };
}

// A state of two interfaces is written, checked as JSON and read back, and the first is restored
// into a new interface that must match in every setting and in every flash byte.
TEST_F (AlsaSimulatorStateFile, AnInterfaceComesBackAsItWasLeft)
{
    // A Q8PORT Pro in the middle of an upgrade: settings edited, the application erased, part of an image written.
    SimulatedInterface device (4);
    device.setSerialNumber ({ 0x1, 0x2, 0x3 });
    device.setFirmwareVersion ({ 1, 2 });
    auto routing = device.getRoutingTable();
    routing[7] = 0xA5;
    device.setRoutingTable (routing);
    device.setChannelFilters ({ 0x8001, 0, 0, 0, 0, 0, 0, 0xFFFF });
    auto messages = device.getMessageFilters();
    messages[3] = settingsfile::slotsOf ({ 0xF8, 0xFE, 0x90 });
    device.setMessageFilters (messages);
    // A write at the application's start and another on the last flash byte, so the flash file
    // must hold the whole flash to its end.
    device.writeFlash (SimulatedInterface::applicationStart, { 0xDE, 0xAD, 0xBE, 0xEF });
    device.writeFlash ((std::uint32_t) device.getFlashSize() - 1, { 0x42 });
    device.setHasApplication (false);

    const auto file = folder.getChildFile ("state.json");
    juce::String error;
    // A second interface of kind 1 with its defaults, so the file holds two entries and two flash
    // files.
    ASSERT_TRUE (simstate::write (file, { simstate::capture (device), simstate::capture (SimulatedInterface (1)) }, error)) << error;

    EXPECT_EQ (simstate::flashFileOf (file, 0).getSize(), (juce::int64) device.getFlashSize());
    // The flash file names count interfaces from 1: index 1 gives flash2.
    EXPECT_EQ (simstate::flashFileOf (file, 1).getFileName(), "state.json.flash2.bin");

    const auto json = juce::JSON::parse (file);
    const auto& first = json["interfaces"][0];
    EXPECT_EQ (first["model"].toString(), "Q8PORT Pro");
    EXPECT_EQ (first["firmware"].toString(), "1.2");
    EXPECT_FALSE ((bool) first["application"]);
    // The hash of the whole flash, written as 16 hex digits padded with zeros.
    EXPECT_EQ (first["flashHash"].toString(),
               juce::String::toHexString ((juce::int64) simstate::applicationHash (device.readFlash (0, device.getFlashSize()))).paddedLeft ('0', 16));
    EXPECT_NE (first["flashHash"], json["interfaces"][1]["flashHash"]);

    const auto read = simstate::read (file, error);
    ASSERT_TRUE (read.has_value()) << error;
    ASSERT_EQ (read->size(), 2u);

    // The restored interface is built with the kind that was read, then restore fills in the rest.
    SimulatedInterface again ((*read)[0].productKind);
    simstate::restore (again, (*read)[0]);
    EXPECT_EQ (again.getProductKind(), 4);
    EXPECT_EQ (settingsfile::serialText (again.getSerialNumber()), "000000010000000200000003");
    EXPECT_EQ (again.getFirmwareVersion().minorNumber, 2);
    EXPECT_EQ (again.getRoutingTable(), device.getRoutingTable());
    EXPECT_EQ (again.getChannelFilters(), device.getChannelFilters());
    EXPECT_EQ (again.getMessageFilters(), device.getMessageFilters());
    EXPECT_EQ (again.readFlash (0, again.getFlashSize()), device.readFlash (0, device.getFlashSize()));
    EXPECT_FALSE (again.hasApplication());
    EXPECT_EQ ((*read)[1].productKind, 1);
}

TEST_F (AlsaSimulatorStateFile, AFileThatIsNotAStateIsRefusedWithWhy)
{
    SimulatedInterface device (2);
    const auto file = folder.getChildFile ("s.json");
    juce::String error;
    ASSERT_TRUE (simstate::write (file, { simstate::capture (device) }, error)) << error;
    const auto good = file.loadFileAsString();

    struct Case { const char* what; std::function<void()> spoil; const char* says; };
    // Each case spoils one thing in a good file or its flash file; the error must say why and name
    // the state file.
    const Case cases[] {
        { "not JSON",         [&] { file.replaceWithText ("{ not json"); },                         "not a state file" },
        { "another format",   [&] { file.replaceWithText (good.replace ("qxport-sim state", "x")); }, "not a state file" },
        { "a newer version",  [&] { file.replaceWithText (good.replace ("\"formatVersion\": 1", "\"formatVersion\": 2")); }, "version 2" },
        { "an unknown model", [&] { file.replaceWithText (good.replace ("Q4PORT Pro", "Q5PORT Pro")); }, "no model" },
        { "a bad serial",     [&] { file.replaceWithText (good.replace ("0000012A00003F4100000007", "12")); }, "serial" },
        { "too many inputs",  [&] { file.replaceWithText (good.replace ("\"routing\": [", "\"routing\": [1, 1, 1, 1, ")); }, "routing" },
        { "no flash",         [&] { simstate::flashFileOf (file, 0).deleteFile(); },               "flash file of 131072 bytes" },
        { "a short flash",    [&] { simstate::flashFileOf (file, 0).replaceWithText ("FF"); },    "flash file of 131072 bytes" },
        { "no file",          [&] { file.deleteFile(); },                                         "cannot be read" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Written afresh each time, as the case before may have spoiled or deleted the file.
        ASSERT_TRUE (simstate::write (file, { simstate::capture (device) }, error)) << error;
        c.spoil();
        EXPECT_FALSE (simstate::read (file, error).has_value());
        EXPECT_TRUE (error.contains (c.says)) << error;
        EXPECT_TRUE (error.contains (file.getFullPathName())) << error;
    }
}

//==============================================================================
namespace
{
    struct Ran
    {
        // Stays -1 when the program could not start or did not end in time.
        int exitStatus = -1;
        juce::String out, err;
    };

    /** Runs the built qxport-sim with no standard input; its output and errors apart. */
    Ran runSimulator (const juce::StringArray& arguments)
    {
        juce::TemporaryFile out, err;
        // The shell takes the simulator's path as $0 and the two file paths as $1 and $2; shift 2
        // leaves only the options. exec replaces the shell, so the exit code is the simulator's
        // own, and standard input from /dev/null keeps it from waiting for commands.
        juce::StringArray command { "/bin/sh", "-c", "o=$1; e=$2; shift 2; exec \"$0\" \"$@\" >\"$o\" 2>\"$e\" </dev/null",
                                    QXPORT_SIM_ALSA, out.getFile().getFullPathName(), err.getFile().getFullPathName() };
        command.addArray (arguments);

        juce::ChildProcess process;
        Ran ran;

        // A process that fails to start or outlives the hang timeout is killed and reported with
        // exitStatus -1.
        if (! process.start (command, 0) || ! process.waitForProcessToFinish (testing_support::hangTimeoutMs))
        {
            process.kill();
            return ran;
        }

        ran.exitStatus = (int) process.getExitCode();
        ran.out = out.getFile().loadFileAsString();
        ran.err = err.getFile().loadFileAsString();

        // A debug build of JUCE names itself on the error stream as it starts.
        if (ran.err.startsWith ("JUCE v"))
            ran.err = ran.err.fromFirstOccurrenceOf ("\n", false, false);

        return ran;
    }
}

TEST (AlsaSimulatorProgram, AnswersWithoutTouchingTheSequencer)
{
    const auto help = runSimulator ({ "--help" });
    EXPECT_EQ (help.exitStatus, 0);
    EXPECT_TRUE (help.out.contains ("--event-size")) << help.out;

    const auto version = runSimulator ({ "--version" });
    EXPECT_EQ (version.exitStatus, 0);
    EXPECT_TRUE (version.out.startsWith ("qxport-sim ")) << version.out;

    const auto bad = runSimulator ({ "--model", "q5" });
    // An unusable option ends with status 2, nothing on standard output and a line on the error
    // stream.
    EXPECT_EQ (bad.exitStatus, 2);
    EXPECT_TRUE (bad.out.isEmpty());
    EXPECT_TRUE (bad.err.startsWith ("qxport-sim: ")) << bad.err;
}

TEST (AlsaSimulatorProgram, WithoutASequencerSaysSoInOneSentence)
{
    // Skipped where /dev/snd/seq exists, since the simulator would then start instead of refusing.
    if (juce::File ("/dev/snd/seq").exists())
        GTEST_SKIP() << "this machine has a sequencer: qxport-sim would run on it (tests/vm tries it there)";

    const auto ran = runSimulator ({ "--model", "q2" });
    EXPECT_EQ (ran.exitStatus, qxsim::exitcode::noSequencer);
    EXPECT_TRUE (ran.out.isEmpty()) << ran.out;
    // The whole error stream is compared, so the message must be this one sentence and its
    // newline.
    EXPECT_EQ (ran.err, "qxport-sim: This computer has no ALSA sequencer (no /dev/snd/seq) to plug a simulated interface into: "
                        "load it with `sudo modprobe snd-seq` and start qxport-sim again.\n");
}
