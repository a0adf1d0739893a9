// Reply processing fed arbitrary messages as if they came from the MIDI input, through the real main
// component and pages: for every product, while idle, while identifying, during a read-all and during an
// upgrade. Besides the sanitizers it checks that no reply touches the firmware image and that every
// programming word sent is the image's.
//
// Input: byte 0 = product (bits 0-1) and phase (bits 2-3); byte 1 = upgrade step, chunk and image choice;
// then messages, each a flags byte (bit 0: 256 longer, bit 1: from another input, bit 2: a short
// non-SysEx message), a length byte and that many bytes (the SysEx data between F0 and F7).
#include "FuzzSupport.h"
#include "device/MidiController.h"
#include "sim/VirtualMidiPorts.h"
#include "ui/MainComponent.h"

#include <algorithm>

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

            main = std::make_unique<MainComponent>();   // its search has found the ports above
            main->getLink().search().stop();
            main->catalogueUrl = {};

            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = (std::uint8_t) (i * 7 + (i >> 8));

            const std::uint8_t marker[] = { 0xC0, 0xDE, 0xFA, 0xCE, 0x15, 1, 4, 0x56, 0xC0, 0xDE, 0xFA, 0xCE };
            std::copy (std::begin (marker), std::end (marker), image.begin() + 16);

            loaded->fill (0xFF);
            std::copy (image.begin(), image.end(), loaded->begin());

            // The link's clock, moved on past a step's delay when an upgrade is set up.
            controller().setClock ([this] { return linkclock::nowMs() + skippedMs; });
        }

        MidiController& controller() const      { return main->getLink(); }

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

        /** Starts from a connected device of that kind in that phase, with the request of the phase in flight. */
        void prepare (int kind, Phase phase, std::uint8_t detail)
        {
            auto& c = controller();
            c.resetLink();
            c.stopTimer();
            c.upgradeForTesting().end();
            c.setProduct (kind);
            check (c.loadImage (*loaded, imageBytes));
            check (c.openInput (c.search().inputIdentifier) > 0 && c.openOutput (c.search().outputIdentifier) > 0);

            switch (phase)
            {
                case idle:
                    c.linkMode = 1;
                    c.unloadImage();
                    break;

                case identifying:
                    // With an image loaded, a bootloader's answer starts the upgrade.
                    if ((detail & 1) == 0)
                        c.unloadImage();

                    c.requestDeviceInfo();
                    break;

                case readAll:
                    c.linkMode = 1;
                    c.unloadImage();
                    c.startReadAll();
                    break;

                case upgrade:
                {
                    c.linkMode = 0;
                    const auto request = programmingRequest (detail % 4, (detail >> 2) % 4);
                    check (request.kind == UpgradeSequencer::Action::Kind::send);
                    address = c.upgrade().programAddress();

                    check (c.buildRequest (SYSX_CMD_ICSP, request.subCommand, request.wordCount > 0 ? request.words.data() : nullptr,
                                           request.wordCount) == SYSX_OK);
                    c.sendRequest ((float) MidiController::replyTimeoutMs / 1000.0f);
                    break;
                }
            }
        }

        /**
            Sets the link's upgrade up as the bootloader's answers would have moved it, up to that step (an UpgradeStep)
            at that chunk; returns the request of the step, which the link has not sent.
        */
        UpgradeSequencer::Action programmingRequest (int step, int chunk)
        {
            auto& c = controller();
            auto& sequencer = c.upgradeForTesting();
            using Kind = UpgradeSequencer::Action::Kind;

            const auto lastSent = [] (const UpgradeSequencer::Actions& actions)
            {
                UpgradeSequencer::Action sent;

                for (auto& a : actions)
                    if (a.kind == Kind::send || a.kind == Kind::wait)
                        sent = a;

                return sent;
            };

            // A step waiting for its delay goes out once the clock has passed it.
            const auto afterItsDelay = [&] (const UpgradeSequencer::Action& waiting)
            {
                if (waiting.kind != Kind::wait)
                    return waiting;

                // A millisecond past it: the clock's sum, rounded, could otherwise fall a hair short of the due time,
                // and the step would wait on.
                skippedMs += std::max (0.0, waiting.dueMs - c.now()) + 1.0;
                return lastSent (sequencer.waitElapsed (waiting.waitId));
            };

            sequencer.begin (c.firmwareImage().data(), c.firmwareImage().size(), c.imageLength(), c.serialNumber(), "interface", false);
            auto request = afterItsDelay (lastSent (sequencer.startProgramming()));

            if (step >= UpgradeStep::Confirm)
                request = afterItsDelay (lastSent (sequencer.stepAnswered (SYSX_CMD_ICSP_START)));

            if (step >= UpgradeStep::Address)
            {
                request = lastSent (sequencer.stepAnswered (SYSX_CMD_ICSP_CONFIRM));

                for (int k = 0; k < chunk; ++k)
                {
                    sequencer.stepAnswered (SYSX_CMD_ICSP_ADDRESS);
                    request = lastSent (sequencer.stepAnswered (SYSX_CMD_ICSP_DATA));
                }
            }

            if (step >= UpgradeStep::Data)
                request = lastSent (sequencer.stepAnswered (SYSX_CMD_ICSP_ADDRESS));

            check (sequencer.step() == step);
            return request;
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

        /** Delivers what was posted (status texts, device information), and closes any box a step opened. */
        void drain()
        {
            juce::MessageManager::callAsync ([] {});
            juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        }

        std::shared_ptr<VirtualMidiPorts> ports;
        juce::String source;
        std::unique_ptr<MainComponent> main;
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
        c.handleIncomingMidiMessage (from, message);
        c.handleMessage (AsyncMessage (ASYNC_REPLY, {}));
        harness->checkState();
    }

    harness->drain();
    return 0;
}
