// What the link tells its listeners of identification and of the ends of transfers, in order with the status texts.
#include "support/DeviceRig.h"

#include <gtest/gtest.h>

using testing_support::pumpUntil;

namespace
{
    /** Every status text, identification, failure and end of a transfer the link tells, one a line, in order. */
    struct EventLog final : MidiController::Listener
    {
        explicit EventLog (MidiController& l) : link (l)   { link.addListener (this); }
        ~EventLog() override                                { link.removeListener (this); }

        void statusTextChanged (const juce::String& text) override     { lines.add ("status " + text); }
        void settingsFailed (int code) override                         { lines.add ("failed " + codeText (code)); }

        void deviceIdentified (const DeviceIdentity& identity) override
        {
            identities.push_back (identity);
            lines.add ("identified");
        }

        void transferEnded (const TransferEnd& end) override
        {
            const char* const outcomes[] = { "done", "failed", "cut short" };
            lines.add ("ended #" + juce::String (end.number) + " " + outcomes[(int) end.outcome]
                       + (end.outcome == TransferEnd::Outcome::failed ? " " + codeText (end.code) : juce::String()));
        }

        static juce::String codeText (int code)     { return juce::String::toHexString (code).toUpperCase() + "h"; }

        /** The lines from that one on, those that start with one of the prefixes. */
        juce::StringArray from (int first, const juce::StringArray& prefixes = { "status", "identified", "failed", "ended" }) const
        {
            juce::StringArray picked;

            for (int i = first; i < lines.size(); ++i)
                for (auto& prefix : prefixes)
                    if (lines[i].startsWith (prefix))
                        picked.add (lines[i]);

            return picked;
        }

        int count (const juce::String& prefix) const
        {
            return (int) std::count_if (lines.begin(), lines.end(), [&prefix] (const juce::String& l) { return l.startsWith (prefix); });
        }

        MidiController& link;
        juce::StringArray lines;
        std::vector<DeviceIdentity> identities;
    };

    constexpr SimulatedInterface::SerialNumber serial { 0x0000012A, 0x00003F41, 0x00000007 };
}

TEST (LinkEvents, AReadAndAWriteEachEndOnceAfterTheirDash)
{
    DeviceRig rig (2);
    EventLog log (rig.controller());
    ASSERT_TRUE (rig.connect()) << rig.status();
    ASSERT_TRUE (rig.settle());

    // Identified once the read has begun; its end follows the "-" that ends it, and nothing follows that.
    EXPECT_EQ (log.from (0).joinIntoString (" | "),
               "status USB Midi device found, reading information... | identified | status - | ended #1 done");
    EXPECT_EQ (rig.status(), "-");

    const auto writeStart = log.lines.size();
    rig.controller().resetRouting (true);
    ASSERT_TRUE (rig.finishTransfer());
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (log.from (writeStart).joinIntoString (" | "), "status Writing router settings... | status - | ended #2 done");
    EXPECT_EQ (rig.settingsWrites().size(), 4) << "the whole routing table of the Q4PORT Pro";
    EXPECT_EQ (rig.controller().transfersBegun(), 2);
    EXPECT_EQ (rig.status(), "-");

    // A reply nobody asked for shows "-" again, as it always did, but ends no transfer.
    rig.device.sendRaw (sysex::frame (0x15, 0x42, SettingsBlock::Routing, { 0x01, 0x01, 0x03, 0x00 }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.controller().tables().routing (1) == 0x03; }));
    ASSERT_TRUE (testing_support::drainMessages());
    EXPECT_EQ (log.count ("ended"), 2);
}

TEST (LinkEvents, ATimeOutEndsTheTransferOnceAsFailedAfterItsError)
{
    DeviceRig rig (2);
    ASSERT_TRUE (rig.connect()) << rig.status();
    auto& c = rig.controller();
    TestClock clock (c);
    EventLog log (c);

    rig.device.dropNextReplies (1);
    c.resetRouting (true);
    ASSERT_TRUE (rig.settle());
    ASSERT_EQ (rig.settingsWrites(), juce::StringArray ("W0:0"));
    ASSERT_TRUE (c.hasRequestsInFlight());

    // The reply's deadline passes on the link's clock: no real seconds go by.
    clock.now += MidiController::replyTimeoutMs;
    c.checkDeadlines();
    ASSERT_TRUE (testing_support::drainMessages());

    EXPECT_EQ (log.from (0).joinIntoString (" | "),
               "status Writing router settings... | status Error while reading/writing settings errorCode: 76h | failed 76h | ended #2 failed 76h");
    EXPECT_EQ (rig.status(), "Error while reading/writing settings errorCode: 76h");
    EXPECT_EQ (DeviceRig::takeAlertText(), "Info. Sysex Timeout\nNo answer received from the connected device");
    EXPECT_FALSE (rig.latestTransferDone());

    // Read again: a transfer of its own, which ends done.
    ASSERT_TRUE (c.readAgain());
    ASSERT_TRUE (rig.finishTransfer());
    EXPECT_EQ (log.from (0, { "ended" }).joinIntoString (" | "), "ended #2 failed 76h | ended #3 done");
}

TEST (LinkEvents, IdentificationCarriesWhoAnsweredOnce)
{
    struct Case
    {
        int kind;
        bool bootloader;
        const char* information;
        const char* model;
        const char* firmware;
        const char* statusAfter;
    };

    const Case cases[] = {
        { 2, false, "Q4PORT Pro\nFirmware: V1.3\nSerial: 0000012A00003F4100000007", "Q4PORT Pro", "1.3", "-" },
        { 4, true, "Vexlo Q8PORT Bootloader\nFirmware: V1.0\nSerial: 0000012A00003F4100000007", "Q8PORT Pro", "1.0", "Bootloader connected" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.information);
        DeviceRig rig (k.kind, false);
        rig.device.setSerialNumber (serial);
        rig.device.setFirmwareVersion ({ 1, 3 });
        rig.device.plug (*rig.ports, k.bootloader);
        EventLog log (rig.controller());

        rig.tick();
        ASSERT_TRUE (pumpUntil ([&] { return log.count ("identified") == 1 && rig.status() == k.statusAfter; }));
        ASSERT_TRUE (rig.settle());

        ASSERT_EQ (log.identities.size(), 1u);
        const auto& who = log.identities.front();
        EXPECT_EQ (who.productKind, k.kind);
        EXPECT_EQ (who.bootloader, k.bootloader);
        EXPECT_EQ (who.model(), k.model);
        EXPECT_EQ (who.firmwareText(), k.firmware);
        EXPECT_EQ (who.serialText(), "0000012A00003F4100000007");
        EXPECT_EQ (rig.info(), k.information) << "the information text is the same as ever";

        // A bootloader has no settings to read: no transfer begins, none ends.
        EXPECT_EQ (log.count ("ended"), k.bootloader ? 0 : 1);
        EXPECT_EQ (rig.controller().transfersBegun(), k.bootloader ? 0 : 1);
    }
}
