/*
    Every point of an upgrade, each way it can be cut short. For each model, the command line upgrades a simulated
    interface whose settings its new firmware forgets; at one request it sends (from the restart request to the last
    read-back) the interface goes away, the answer is lost, or the user presses Ctrl-C. Each case must end either
    with the new firmware confirmed and the settings as before, or with a sentence that matches where the interface
    really stands, after which one more run of the same command gets there.

    The command line runs in this process on interfaces that stay between runs; the link's clock runs fast, so that its
    prescribed waits and its deadlines shrink together. Requests of a kind that repeat (the blocks, the reads, the
    writes) are tried at the first, a middle and the last.
*/
#include "cli/simulated/SimulatedPlatform.h"
#include "device/LinkClock.h"
#include "device/UpgradeRecord.h"
#include "firmware/HexFileParser.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace
{
    constexpr const char* serial = "0000012A00003F4100000007";

    enum class Fault { lostLink, lostReply, interrupt };

    const char* faultName (Fault fault)
    {
        return fault == Fault::lostLink ? "lost link" : fault == Fault::lostReply ? "lost reply" : "Ctrl-C";
    }

    juce::File firmwareOf (int kind)
    {
        return juce::File (QX_SOURCE_DIR).getChildFile ("resources/firmware")
                   .getChildFile (juce::String::formatted ("Q%dPORT_Pro_V1.4.hex", 2 * kind));
    }

    /** Settings unlike the defaults on every input, so that a restore that is missing or partial shows. */
    juce::String description (int kind)
    {
        juce::StringArray routing, channels, messages;

        for (int i = 0; i < 2 * kind; ++i)
        {
            routing.add (juce::String::toHexString ((1 << (i % kind)) | (0x10 << ((i + 1) % kind))));
            channels.add (juce::String::toHexString (0x8001 >> (i % 3)));
            messages.add (i % 2 == 0 ? "F8+FE" : "90");
        }

        return juce::String::formatted ("q%d,serial=", 2 * kind) + serial + ",fw=1.3,forget-settings,restart-delay=20,routing="
             + routing.joinIntoString ("/") + ",channels=" + channels.joinIntoString ("/") + ",messages=" + messages.joinIntoString ("/");
    }

    struct Ran
    {
        int status = -1;
        juce::String out, err;
    };

    Ran runUpgrade (SimulatedPlatform& platform, const juce::File& firmware)
    {
        std::vector<std::string> arguments { "qxport", "upgrade", firmware.getFullPathName().toStdString(), "--progress", "none" };
        std::vector<char*> argv;

        for (auto& a : arguments)
            argv.push_back (a.data());

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Ran ran;
        ran.status = qxcli::run ((int) argv.size(), argv.data(), platform);
        ran.out = testing::internal::GetCapturedStdout();
        ran.err = testing::internal::GetCapturedStderr();
        return ran;
    }

    /** What the interface holds, as the test compares it. */
    struct Held
    {
        bool bootloader = false;
        juce::String firmware;
        bool imageInFlash = false;
        SimulatedInterface::RoutingTable routing {};
        SimulatedInterface::ChannelFilters channels {};
        std::vector<std::set<std::uint8_t>> messages;

        bool sameSettings (const Held& other) const
        {
            return routing == other.routing && channels == other.channels && messages == other.messages;
        }

        juce::String settingsText() const
        {
            juce::String text;

            for (size_t i = 0; i < messages.size(); ++i)
            {
                text << "[" << juce::String::toHexString (routing[i]) << " " << juce::String::toHexString (channels[i]);

                for (auto m : messages[i])
                    text << " " << juce::String::toHexString (m);

                text << "]";
            }

            return text;
        }
    };

    Held heldBy (SimulatedInterface& sim, const std::vector<std::uint8_t>& image)
    {
        Held held;
        held.bootloader = sim.isInBootloader();
        const auto version = sim.getFirmwareVersion();
        held.firmware = juce::String (version.majorNumber) + "." + juce::String (version.minorNumber);
        held.imageInFlash = sim.readFlash (SimulatedInterface::applicationStart, image.size()) == image;

        const auto routing = sim.getRoutingTable();
        const auto channels = sim.getChannelFilters();
        const auto messages = sim.getMessageFilters();

        // The inputs the model has; the tables' other entries mean nothing to it.
        for (size_t i = 0; i < (size_t) sim.getPortCount(); ++i)
        {
            held.routing[i] = routing[i];
            held.channels[i] = channels[i];
            std::set<std::uint8_t> kinds (messages[i].begin(), messages[i].end());
            kinds.erase (0);
            held.messages.push_back (kinds);
        }

        return held;
    }

    /** As a user would, some time after the last command: the interface has finished any restart it was in. */
    bool settled (SimulatedInterface& sim)
    {
        const auto giveUpAt = juce::Time::getMillisecondCounter() + 60000;

        while (sim.isPlugged() && sim.getProtocolOutputIdentifier().isEmpty())
        {
            if (juce::Time::getMillisecondCounter() > giveUpAt)
                return false;

            juce::Thread::sleep (2);
        }

        return true;
    }

    /** A request the upgrade sends, by its number among those the interface received, and what it is. */
    struct Point
    {
        int number;
        juce::String what;
    };

    /**
        The requests from the restart request on, of a clean upgrade: each kind once where it comes once, else its first,
        a middle and its last. A kind is its command and sub-command within the stretch between two questions of who
        the device is (before the restart, in the bootloader, the new firmware, the read-back).
    */
    std::vector<Point> pointsOf (const std::vector<sysex::Bytes>& requests)
    {
        std::map<juce::String, std::vector<int>> byKind;
        std::vector<juce::String> order;
        int stretch = 0;
        auto restarted = false;

        for (size_t n = 0; n < requests.size(); ++n)
        {
            const auto& r = requests[n];
            const auto command = r.size() > 6 ? r[6] & 0x0F : -1;
            const auto sub = r.size() > 7 ? (int) r[7] : -1;

            if (command == SYSX_CMD_INFO)
                ++stretch;

            if (command == SYSX_CMD_SYSTEM && sub == SYSX_CMD_SYSTEM_BOOTLOADER)
                restarted = true;

            if (! restarted)
                continue;

            const auto kind = juce::String (stretch) + "/" + juce::String (command) + ":" + juce::String (sub);

            if (byKind.find (kind) == byKind.end())
                order.push_back (kind);

            byKind[kind].push_back ((int) n + 1);
        }

        std::vector<Point> points;

        for (const auto& kind : order)
        {
            const auto& numbers = byKind[kind];
            std::set<int> chosen;
            chosen.insert (numbers.front());
            chosen.insert (numbers[numbers.size() / 2]);
            chosen.insert (numbers.back());

            for (auto number : chosen)
                points.push_back ({ number, "request " + juce::String (number) + " (" + kind + ")" });
        }

        return points;
    }

    bool mentionsAny (const juce::String& text, std::initializer_list<const char*> words)
    {
        return std::any_of (words.begin(), words.end(), [&text] (const char* w) { return text.contains (w); });
    }

    std::string caseName (const ::testing::TestParamInfo<std::tuple<int, Fault>>& tried)
    {
        const auto fault = std::get<1> (tried.param);
        return "Q" + std::to_string (2 * std::get<0> (tried.param)) + "PORT_"
             + (fault == Fault::lostLink ? "LostLink" : fault == Fault::lostReply ? "LostReply" : "CtrlC");
    }

    class UpgradeMatrix : public ::testing::TestWithParam<std::tuple<int, Fault>>
    {
    protected:
        static void SetUpTestSuite()
        {
            linkclock::setSpeed (10.0);
        }

        void SetUp() override
        {
            upgraderecord::folder().deleteRecursively();
        }
    };
}

TEST_P (UpgradeMatrix, EveryPointEndsUpgradedOrSaysWhereItStandsAndOneRerunFinishes)
{
    const auto [kind, fault] = GetParam();
    const auto firmware = firmwareOf (kind);
    auto parsedImage = std::make_unique<hexfile::Image>();
    const auto flashEnd = (std::uint32_t) products::flashKBOf (kind) * 1024u;
    const auto parsed = hexfile::parseFile (firmware.getFullPathName(), { flashEnd, flashEnd - products::applicationStart },
                                            products::codeOf (kind), *parsedImage);
    ASSERT_TRUE (parsed.isLoaded()) << parsed.error;
    const std::vector<std::uint8_t> image (parsedImage->begin(), parsedImage->begin() + parsed.length);

    // A clean upgrade first: the requests it sends are the points to try.
    std::vector<Point> points;
    Held before;
    {
        SimulatedPlatform platform (description (kind), true);
        const auto clean = runUpgrade (platform, firmware);
        ASSERT_EQ (clean.status, 0) << clean.err;
        points = pointsOf (platform.getDevices()[0]->interface->getReceivedRequests());
    }
    {
        SimulatedPlatform platform (description (kind), true);
        platform.start();
        before = heldBy (*platform.getDevices()[0]->interface, image);
        platform.stop();
    }

    ASSERT_GT (points.size(), 20u);

    for (const auto& point : points)
    {
        SCOPED_TRACE (juce::String (faultName (fault)) + " at " + point.what);
        upgraderecord::folder().deleteRecursively();
        SimulatedPlatform platform (description (kind), true);
        platform.start();
        auto& device = *platform.getDevices()[0];
        platform.stop();

        (fault == Fault::lostLink ? device.unplugAt : fault == Fault::lostReply ? device.dropAt : device.interruptAt) = point.number;
        const auto first = runUpgrade (platform, firmware);
        const auto wentAway = fault == Fault::lostLink && device.requestsSent >= point.number;
        device.unplugAt = device.dropAt = device.interruptAt = -1;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        // Where the interface stands, as the user would find it (and plugged back in, should it have gone).
        ASSERT_TRUE (settled (*device.interface));
        const auto confirmed = [&]
        {
            for (const auto& r : device.interface->getReceivedRequests())
                if (r.size() > 7 && (r[6] & 0x0F) == SYSX_CMD_ICSP && r[7] == SYSX_CMD_ICSP_CONFIRM)
                    return true;

            return false;
        }();
        const auto wasPlugged = device.interface->isPlugged();
        const auto held = heldBy (*device.interface, image);
        const auto upgraded = ! held.bootloader && held.firmware == "1.4" && held.imageInFlash;

        if (first.status == 0)
        {
            EXPECT_TRUE (upgraded && held.sameSettings (before)) << "a success must be one:\n" << first.out << first.err;
            continue;
        }

        const auto& said = first.err;

        if (! held.bootloader && held.firmware == "1.3")
            EXPECT_TRUE (mentionsAny (said, { "unchanged", "before the interface was changed", "before anything was changed",
                                              "nothing was programmed" })) << said;
        else if (held.bootloader && held.imageInFlash)
            EXPECT_TRUE (mentionsAny (said, { "programmed", "incomplete" })) << said;
        else if (held.bootloader && confirmed)
            EXPECT_TRUE (said.contains ("incomplete")) << said;
        else if (held.bootloader)
            EXPECT_TRUE (mentionsAny (said, { "unchanged", "incomplete", "nothing was programmed" })) << said;
        else if (upgraded && ! held.sameSettings (before))
            EXPECT_TRUE (said.contains ("programmed") || said.contains ("runs its new firmware") || said.contains ("hold"))
                << said;
        else if (upgraded)
            EXPECT_TRUE (mentionsAny (said, { "written", "hold" })) << said;
        else
            ADD_FAILURE() << "an interface in no state a user can be told of: " << said;

        EXPECT_TRUE (said.contains ("qxport upgrade") || said.contains ("Interrupted before")) << "names the command that finishes it: " << said;

        // The user does what the sentence says: plugs it back in if it went, and runs the same command once more.
        if (wentAway || ! wasPlugged)
        {
            if (device.interface->isPlugged())
                device.interface->unplug();

            platform.plugBack (device);
        }

        ASSERT_TRUE (settled (*device.interface));

        const auto rerun = runUpgrade (platform, firmware);
        const auto after = heldBy (*device.interface, image);
        EXPECT_EQ (rerun.status, 0) << said << "\nthen:\n" << rerun.out << rerun.err;
        EXPECT_TRUE (! after.bootloader && after.firmware == "1.4" && after.imageInFlash) << rerun.err;
        EXPECT_TRUE (after.sameSettings (before)) << before.settingsText() << " before, " << after.settingsText() << " after: " << said
                                                  << "\nthen:\n" << rerun.out << rerun.err;
        EXPECT_FALSE (upgraderecord::settingsFile (serial).exists()) << "nothing is left owed";
    }
}

INSTANTIATE_TEST_SUITE_P (Models, UpgradeMatrix,
                          ::testing::Combine (::testing::Values (1, 2, 3, 4),
                                              ::testing::Values (Fault::lostLink, Fault::lostReply, Fault::interrupt)),
                          caseName);
