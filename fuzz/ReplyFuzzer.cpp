// Reply processing fed arbitrary messages as if they came from the MIDI input, through the link alone (no window):
// for every product, while idle, while identifying, during a read-all and during an upgrade, each reached as the
// interface's own answers reach it. Besides the sanitizers it checks that no reply touches the firmware image and
// that every programming word sent is the image's.
//
// Input: byte 0 = product (bits 0-1) and phase (bits 2-3); byte 1 = upgrade step, chunk and image choice;
// then messages, each a flags byte (bit 0: 256 longer, bit 1: from another input, bit 2: a short
// non-SysEx message), a length byte and that many bytes (the SysEx data between F0 and F7).
#include "FuzzSupport.h"
#include "device/MidiController.h"
#include "sim/VirtualMidiPorts.h"

#include <algorithm>

#include <unistd.h>

namespace
{
    enum Phase { idle, identifying, readAll, upgrade };

    constexpr std::uint32_t imageBytes = 1000;      // four chunks, the last one partly filled

    using fuzz::check;

    struct Harness
    {
        Harness()
        {
            fuzz::startJuce();
            ports = std::make_shared<VirtualMidiPorts>();
            MidiPortSystem::install (ports);
            source = ports->addSource ("Q4PORT Pro");
            ports->addDestination ("Q4PORT Pro", [this] (const juce::MidiMessage& m) { checkSent (m); });

            link = std::make_unique<MidiController>();
            link->search().stop();
            link->search().scan();      // the ports above, for the upgrade to find

            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = (std::uint8_t) (i * 7 + (i >> 8));

            const std::uint8_t marker[] = { 0xC0, 0xDE, 0xFA, 0xCE, 0x15, 1, 4, 0x56, 0xC0, 0xDE, 0xFA, 0xCE };
            std::copy (std::begin (marker), std::end (marker), image.begin() + 16);

            loaded->fill (0xFF);
            std::copy (image.begin(), image.end(), loaded->begin());

            // The link's clock, moved on past a step's delay when an upgrade is set up.
            controller().setClock ([this] { return linkclock::nowMs() + skippedMs; });
        }

        MidiController& controller() const      { return *link; }

        /** Every programming word on the wire is the image's word for its address, and lies within the image. */
        void checkSent (const juce::MidiMessage& message)
        {
            const auto* r = message.getRawData();
            const auto n = (std::size_t) message.getRawDataSize();

            if (n < 10 || r[6] != SYSX_CMD_ICSP)
                return;

            if (r[7] == SYSX_CMD_ICSP_ADDRESS)
                address = sysex::unpackWord32 (r + 8);

            if (r[7] != SYSX_CMD_ICSP_DATA)
                return;

            const auto& c = controller();
            check (address >= products::applicationStart && address - products::applicationStart < c.imageLength());
            check (n == 5 * (std::size_t) r[8] + 11);

            for (std::uint32_t k = 0; k < r[8]; ++k)
            {
                const auto offset = address + 4 * k - products::applicationStart;
                auto expected = 0xFFFFFFFFu;

                if (offset < c.upgrade().appSize())
                    expected = (std::uint32_t) image[offset] | (std::uint32_t) image[offset + 1] << 8
                             | (std::uint32_t) image[offset + 2] << 16 | (std::uint32_t) image[offset + 3] << 24;

                check (sysex::unpackWord32 (r + 9 + 5 * k) == expected);
            }
        }

        /** Hands a message to the link as the MIDI thread would, then lets the message thread apply it. */
        void answer (const sysex::Bytes& reply)
        {
            auto& c = controller();
            c.deliver (source, juce::MidiMessage (reply.data(), (int) reply.size()));

            while (c.queuedReplyCount() > 0)
                c.applyQueuedReply();
        }

        /** The interface's answer to who it is: its application of that kind, or its bootloader. */
        static sysex::Bytes infoReply (int kind, bool bootloader)
        {
            const auto code = products::codeOf (kind);
            sysex::Bytes payload { 0x00, 4, 1 };
            const auto codeBytes = sysex::packByte (bootloader ? (std::uint8_t) kind : code);
            payload.insert (payload.end(), codeBytes.begin(), codeBytes.end());

            // A serial number of this process's own: the interface's lock is not shared with any other program.
            for (const auto word : { 0xF022u, (std::uint32_t) ::getpid(), 0x1u })
            {
                const auto packed = sysex::packWord32 (word);
                payload.insert (payload.end(), packed.begin(), packed.end());
            }

            return sysex::frame (bootloader ? 0x00 : code, SYSX_CMD_INFO | SYSX_REPLY_FLAG, 0, payload);
        }

        /** The interface's good answer to the request the link sent last: a read's values, a write's or a step's acknowledgement. */
        sysex::Bytes answerToLastRequest() const
        {
            const auto& request = controller().lastRequest();
            const auto* r = request.getRawData();
            const auto command = r[6] & 0x0F;
            const auto block = r[7];

            if (command == SYSX_CMD_ICSP)
                return sysex::frame (r[5], SYSX_CMD_ICSP | SYSX_REPLY_FLAG, block, { 0x00 });

            const auto input = r[9];
            const std::uint8_t noStatuses[sysex::messageFilterSlots] {};
            const auto data = block == SettingsBlock::Routing       ? sysex::routingPayload ((std::uint8_t) (1u << (input % 8)))
                            : block == SettingsBlock::ChannelFilter ? sysex::channelFilterPayload ((std::uint16_t) input)
                                                                    : sysex::messageFilterPayload (noStatuses);
            return sysex::frame (r[5], (std::uint8_t) (command | SYSX_REPLY_FLAG), block,
                                 sysex::settingsPayload (block, input, command == SYSX_CMD_READ ? data : sysex::Bytes()));
        }

        /** Moves the link's clock past any wait of the upgrade and runs what waited. */
        void passTheWait()
        {
            skippedMs += UpgradeSequencer::startDelayMs + 1.0;
            controller().runDueCalls();
        }

        /** Starts from a connected device of that kind in that phase, with the request of the phase in flight. */
        void prepare (int kind, Phase phase, std::uint8_t detail)
        {
            auto& c = controller();

            // Whatever the last input left running ends: the upgrade is stopped, the link forgets its interface.
            c.cancelUpgrade();
            c.resetLink();
            c.setProduct (kind);
            check (c.loadImage (*loaded, imageBytes));
            check (c.openInput (c.search().inputIdentifier) > 0 && c.openOutput (c.search().outputIdentifier) > 0);

            // With an image loaded, a bootloader's answer starts the upgrade.
            if (phase != upgrade && (phase != identifying || (detail & 1) == 0))
                c.unloadImage();

            c.requestDeviceInfo();

            switch (phase)
            {
                case identifying:
                    break;

                case idle:
                    // Its read of every setting, answered to the end.
                    answer (infoReply (kind, false));

                    for (int reads = 0; reads < 3 * products::maxInputs && c.hasRequestsInFlight(); ++reads)
                        answer (answerToLastRequest());

                    check (c.mode() == LinkMode::application && c.firstPendingBlock() == 255);
                    break;

                case readAll:
                    answer (infoReply (kind, false));
                    check (c.mode() == LinkMode::application && c.firstPendingBlock() != 255);
                    break;

                case upgrade:
                    answer (infoReply (kind, true));
                    reachStep (detail % 4, (detail >> 2) % 4);
                    break;
            }
        }

        /**
            Answers the upgrade's steps as the bootloader would, up to that step (an UpgradeStep) at that chunk, whose
            request is then in flight.
        */
        void reachStep (int step, int chunk)
        {
            auto& c = controller();
            check (c.mode() == LinkMode::bootloader && c.isProgramming());

            passTheWait();                              // START goes out after its delay

            if (step >= UpgradeStep::Confirm)
            {
                answer (answerToLastRequest());
                passTheWait();                          // and CONFIRM after its own
            }

            if (step >= UpgradeStep::Address)
            {
                answer (answerToLastRequest());         // CONFIRM answered: the first ADDRESS

                for (int k = 0; k < 2 * chunk; ++k)     // ADDRESS and DATA of each chunk before
                    answer (answerToLastRequest());
            }

            if (step >= UpgradeStep::Data)
                answer (answerToLastRequest());

            check (c.upgrade().step() == step && c.hasRequestsInFlight());
        }

        /** What no reply may do, whatever it holds. */
        void checkState() const
        {
            const auto& c = controller();
            check (c.upgrade().step() >= UpgradeStep::Start && c.upgrade().step() <= UpgradeStep::Finish);
            check (c.queuedReplyCount() == 0);
            check (std::equal (image.begin(), image.end(), c.firmwareImage().begin()));

            // Nothing is left to transfer for an input the product does not have.
            for (int block = 0; block < SettingsBlock::count; ++block)
                for (int input = c.portCount(); input < products::maxInputs; ++input)
                    check (! c.tables().writePending (block, input) && ! c.tables().readPending (block, input));
        }

        /** Delivers what was posted: status texts, device information, the ends of transfers. */
        void drain()
        {
            juce::MessageManager::callAsync ([] {});
            juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
        }

        std::shared_ptr<VirtualMidiPorts> ports;
        juce::String source;
        std::unique_ptr<MidiController> link;
        std::array<std::uint8_t, 4096> image {};
        std::unique_ptr<std::array<std::uint8_t, products::imageCapacity>> loaded = std::make_unique<std::array<std::uint8_t, products::imageCapacity>>();
        double skippedMs = 0.0;
        std::uint32_t address = 0;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static auto* harness = new Harness();     // lives for the run: JUCE stays up between inputs

    if (size < 2)
        return 0;

    auto& c = harness->controller();
    harness->prepare (1 + (data[0] & 3), (Phase) ((data[0] >> 2) & 3), data[1]);

    for (std::size_t pos = 2; pos + 2 <= size;)
    {
        const auto flags = data[pos];
        auto length = (std::size_t) data[pos + 1] + ((flags & 1) != 0 ? 256 : 0);
        pos += 2;
        length = std::min (length, size - pos);

        const auto* bytes = data + pos;
        pos += length;

        const auto from = (flags & 2) != 0 ? juce::String ("another input") : harness->source;
        const auto shortMessage = (flags & 4) != 0 && length >= 1 && length <= 3;
        const auto message = shortMessage ? juce::MidiMessage (bytes, (int) length)
                                          : juce::MidiMessage::createSysExMessage (bytes, (int) length);

        // As the MIDI thread would hand it over, then as the message thread would process it.
        c.deliver (from, message);
        c.applyQueuedReply();
        harness->checkState();
    }

    harness->drain();
    return 0;
}
