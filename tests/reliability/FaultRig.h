#pragma once

#include "firmware/FirmwareTestSupport.h"
#include "support/PageWidgets.h"
#include "ui/pages/Filter.h"

#include <atomic>
#include <functional>

/**
    A connected tool and simulated interface for fault scenarios: distinctive settings in the device,
    faults armed on the reply to one chosen request, and the checks every scenario ends with.
*/
namespace reliability
{
    using Bytes = sysex::Bytes;

    constexpr int kind = 2;                  // a Q4PORT Pro: four inputs, so a transfer has a first, a middle and a last request
    constexpr std::uint8_t productCode = 0x15;
    constexpr int timeoutWaitMs = MidiController::replyTimeoutMs + testing_support::hangTimeoutMs;

    const juce::String settingsTimeout ("Error while reading/writing settings errorCode: 76h");
    const juce::String upgradeTimeout ("FW upgrade finished errorCode: 76h, please disconnect the device");
    const juce::String upgradeSuccess ("FW upgrade finished with SUCCESS, please disconnect the device");
    const juce::String timeoutAlert ("Info. Sysex Timeout\nNo answer received from the connected device");
    const juce::String lostUpgradeAlert ("Info. " + juce::String (MidiController::lostUpgradeNotice));

    enum class Fault { drop, delay, duplicate, corrupt, wrongInput };

    inline const char* nameOf (Fault fault)
    {
        switch (fault)
        {
            case Fault::drop:       return "Dropped";
            case Fault::delay:      return "Late";
            case Fault::duplicate:  return "Doubled";
            case Fault::corrupt:    return "Corrupted";
            case Fault::wrongInput: return "ForAnotherInput";
        }

        return "";
    }

    inline void PrintTo (Fault fault, std::ostream* os)   { *os << nameOf (fault); }

    /** Which request a reply answers: command, sub-command and, for settings, the input. */
    struct RequestKey
    {
        int command = -1, subCommand = -1, input = -1;

        static RequestKey of (const Bytes& r)
        {
            if (r.size() < 10)
                return {};

            const auto settings = r[6] == SYSX_CMD_READ || r[6] == SYSX_CMD_WRITE;
            return { r[6], r[7], settings ? (int) r[9] : -1 };
        }

        bool operator== (const RequestKey& other) const
        {
            return command == other.command && subCommand == other.subCommand && input == other.input;
        }
    };

    /**
        Runs an action (by default a fault on its reply) when the tool sends the n-th request (from 0) of a key
        from now on. The tool's sends are seen before the device handles them, so a fault always hits that reply.

        A late reply is held back on another port until the test releases it once the tool has given up: late
        on any machine, however the threads are scheduled.
    */
    class FaultInjector : private MidiPortReceiver
    {
    public:
        explicit FaultInjector (DeviceRig& r) : rig (r)
        {
            rig.ports->setSendObserver ([this] (const juce::String&, const juce::MidiMessage& m) { observe (m); });
        }

        ~FaultInjector() override
        {
            rig.ports->setSendObserver (nullptr);
            holdingInput.reset();
        }

        void arm (RequestKey key, int occurrence, std::function<void()> toRun)
        {
            // The tool may be sending from a reply's chain on another thread meanwhile.
            const juce::ScopedLock sl (armLock);
            target = key;
            remaining = occurrence;
            action = std::move (toRun);
        }

        void arm (Fault fault, RequestKey key, int occurrence = 0)
        {
            auto& device = rig.device;

            if (fault == Fault::delay && holdingInput == nullptr)
            {
                holdingInput = rig.ports->openInput (rig.unrelated.input, *this);
                holdingInput->start();
            }

            arm (key, occurrence, [this, fault, key, &device]
            {
                switch (fault)
                {
                    case Fault::drop:       device.dropNextReplies (1); break;
                    case Fault::delay:      device.divertNextReplies (1, rig.unrelated.input); break;
                    case Fault::duplicate:  device.duplicateNextReplies (1); break;
                    case Fault::corrupt:    device.corruptNextReplies (1); break;

                    case Fault::wrongInput:
                        // A settings reply names another input; anything else comes in on another port.
                        if (key.command == SYSX_CMD_READ || key.command == SYSX_CMD_WRITE)
                            device.answerNextForOtherInput (1);
                        else
                            device.divertNextReplies (1, rig.unrelated.input);
                        break;
                }
            });
        }

        bool hasFired() const   { return fired.load(); }

        /**
            Hands the held-back reply to the input the tool has open, as late as it now is. Straight to its
            receiver: after a FINISH the device has restarted meanwhile, and its old port is gone.
        */
        bool releaseLateReply()
        {
            if (! testing_support::pumpUntil ([this] { const juce::ScopedLock sl (heldLock); return ! held.empty(); }))
                return false;

            Bytes reply;

            {
                const juce::ScopedLock sl (heldLock);
                reply = held.front();
                held.clear();
            }

            auto& controller = rig.controller();
            controller.deliver (controller.search().inputIdentifier, juce::MidiMessage (reply.data(), (int) reply.size()));
            return true;
        }

    private:
        void observe (const juce::MidiMessage& message)
        {
            const juce::ScopedLock sl (armLock);

            if (fired || action == nullptr || ! (RequestKey::of (testing_support::bytesOf (message)) == target) || remaining-- > 0)
                return;

            fired = true;
            action();
        }

        void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage& message) override
        {
            const juce::ScopedLock sl (heldLock);
            held.push_back (testing_support::bytesOf (message));
        }

        DeviceRig& rig;
        juce::CriticalSection armLock;      // guards the three below
        RequestKey target;
        int remaining = 0;
        std::function<void()> action;
        std::atomic<bool> fired { false };

        std::unique_ptr<MidiInputPort> holdingInput;
        juce::CriticalSection heldLock;
        std::vector<Bytes> held;
    };

    //==============================================================================
    /** Settings a fresh device would never hold, so a table read or written shows where it came from. */
    inline void giveDistinctiveSettings (SimulatedInterface& device)
    {
        device.setRoutingTable ({ 0x11, 0x22, 0x33, 0x44, 0x0F, 0xF0, 0, 0 });
        device.setChannelFilters ({ 0x0001, 0x0300, 0x7000, 0x8001, 0, 0, 0, 0 });
        auto lists = device.getMessageFilters();

        for (std::size_t i = 0; i < 4; ++i)
            lists[i][i] = (std::uint8_t) (0xF8 + i);

        device.setMessageFilters (lists);
    }

    /** Whether the tool's tables hold exactly what the device holds, for every input of the product. */
    inline bool toolShowsWhatTheDeviceHolds (DeviceRig& rig)
    {
        const auto& tables = rig.controller().tables();
        const auto routing = rig.device.getRoutingTable();
        const auto masks = rig.device.getChannelFilters();
        const auto lists = rig.device.getMessageFilters();

        for (std::size_t i = 0; i < (std::size_t) rig.device.getPortCount(); ++i)
            if (tables.routingTable()[i] != routing[i] || tables.channelFilter()[i] != masks[i] || tables.messageFilter()[i] != lists[i])
                return false;

        return true;
    }

    /** The status line shows an error code. */
    inline bool showsAnError (DeviceRig& rig)
    {
        return rig.status().contains ("errorCode") || rig.status().startsWith ("Error");
    }

    /** The promise of every settings scenario: what the tool shows is what the device holds, or an error says otherwise. */
    inline void expectNoFalseSettings (DeviceRig& rig)
    {
        EXPECT_TRUE (showsAnError (rig) || toolShowsWhatTheDeviceHolds (rig))
            << "status \"" << rig.status() << "\" but the device holds other settings";
    }

    //==============================================================================
    /** The firmware image of the scenarios: four chunks, the last one partly filled. */
    inline Bytes upgradeImage()
    {
        return fw::image (1000, productCode);
    }

    /** Every DATA request on the wire carries the image's words for the address sent before it. */
    inline ::testing::AssertionResult everyDataWordIsTheImage (const SimulatedInterface& device, const Bytes& image)
    {
        std::uint32_t address = 0;

        for (auto& r : device.getReceivedRequests())
        {
            if (r.size() < 10 || r[6] != SYSX_CMD_ICSP)
                continue;

            if (r[7] == SYSX_CMD_ICSP_ADDRESS)
                address = sysex::unpackWord32 (r.data() + 8);

            if (r[7] != SYSX_CMD_ICSP_DATA)
                continue;

            for (std::size_t k = 0; k < r[8]; ++k)
            {
                const auto offset = address + 4 * k - fw::applicationStart;
                std::uint32_t expected = 0;

                for (std::size_t b = 0; b < 4; ++b)
                    expected |= (std::uint32_t) (offset + b < image.size() ? image[offset + b] : 0xFF) << (8 * b);

                const auto sent = sysex::unpackWord32 (r.data() + 9 + 5 * k);

                if (sent != expected)
                    return ::testing::AssertionFailure() << "word " << k << " of the chunk at " << address << " is "
                                                         << sent << ", the image holds " << expected;
            }
        }

        return ::testing::AssertionSuccess();
    }

    /** The device's application flash: the image, then erased to the end. */
    inline Bytes flashHolding (const Bytes& image, const SimulatedInterface& device)
    {
        auto expected = image;
        expected.resize (device.getFlashSize() - fw::applicationStart, 0xFF);
        return expected;
    }

    inline bool flashHoldsTheImage (const SimulatedInterface& device, const Bytes& image)
    {
        return device.readFlash (fw::applicationStart, device.getFlashSize()) == flashHolding (image, device);
    }

    //==============================================================================
    /** Ticks the device search until it connects (application or bootloader); the deadline is a hang's. */
    inline bool reconnect (DeviceRig& rig, int timeoutMs = timeoutWaitMs)
    {
        return testing_support::pumpUntil ([&]
        {
            rig.tick();
            testing_support::drainMessages();
            return (rig.controller().mode() == LinkMode::application && rig.status() == "-" && rig.controller().firstPendingBlock() == 255)
                || (rig.controller().mode() == LinkMode::bootloader && rig.status() == "Bootloader connected");
        }, timeoutMs);
    }

    /** Unplugs the device, lets the tool notice, plugs it back in and connects again. */
    inline bool replug (DeviceRig& rig)
    {
        DeviceRig::takeAlertText();
        rig.device.unplug();

        if (! testing_support::pumpUntil ([&] { rig.tick(); return rig.controller().search().connectionState == 0; }, timeoutWaitMs))
            return false;

        rig.device.plug (*rig.ports);
        return reconnect (rig);
    }

    /** After a replug the application reads every setting and an edit reaches the device. */
    inline void expectSettingsWorkAfterReplug (DeviceRig& rig)
    {
        ASSERT_TRUE (replug (rig)) << rig.status();
        ASSERT_EQ (rig.controller().mode(), LinkMode::application) << "the application answers again";
        EXPECT_EQ (rig.info().upToFirstOccurrenceOf ("\n", false, false), "Q4PORT Pro");
        EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));

        auto& page = *rig.main->getFilter();
        const auto held = rig.device.getChannelFilters()[3];
        page_widgets::choose (page_widgets::selector (page), 3);
        ASSERT_TRUE (page_widgets::click (page_widgets::get<juce::TextButton> (page, "16")));
        page.timerCallback();
        EXPECT_TRUE (testing_support::pumpUntil ([&] { return rig.device.getChannelFilters()[3] == (held ^ 0x8000) && rig.status() == "-"; }))
            << rig.status();
        EXPECT_TRUE (toolShowsWhatTheDeviceHolds (rig));
    }

    /** After a replug the interface (application or bootloader) takes the whole image. */
    inline void expectUpgradeWorksAfterReplug (DeviceRig& rig, const Bytes& image)
    {
        ASSERT_TRUE (replug (rig)) << rig.status();

        // From the application the tool restarts the device into its bootloader and finds it again.
        fw::StatusLog log (*rig.main);
        rig.controller().search().start (100);
        rig.device.clearReceivedRequests();
        fw::page (rig).loadDownloadedFirmware (fw::hexText (fw::applicationStart, image));

        ASSERT_TRUE (testing_support::pumpUntil ([&] { return log.contains (upgradeSuccess); })) << log.texts.joinIntoString (" | ");
        EXPECT_TRUE (flashHoldsTheImage (rig.device, image));
        EXPECT_TRUE (everyDataWordIsTheImage (rig.device, image));
        rig.controller().search().stop();
    }
}
