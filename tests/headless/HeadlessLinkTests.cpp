// The link with no window: this executable links the device and protocol layers and the simulated interface,
// nothing of the window's, so a second front end needs no window to connect, read, write and upgrade.
#include "device/InterfaceRoster.h"
#include "device/MidiController.h"
#include "sim/SimulatedInterface.h"
#include "sim/VirtualMidiPorts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using testing_support::pumpUntil;

namespace
{
    /** What a front end hears from the link. */
    struct Recorder final : public MidiController::Listener
    {
        explicit Recorder (MidiController& l) : link (l)   { link.addListener (this); }
        ~Recorder() override                                { link.removeListener (this); }

        void statusTextChanged (const juce::String& text) override         { status = text; statuses.add (text); }
        void informationTextChanged (const juce::String& text) override    { information = text; }
        void upgradeProgress (std::uint32_t done, std::uint32_t total) override   { progress.push_back ({ done, total }); }
        void upgradeFinished (int code) override                            { results.push_back (code); }

        /** Connected, identified, and every setting read. */
        bool ready() const      { return link.mode() == LinkMode::application && link.firstPendingBlock() == 255 && status == "-"; }

        MidiController& link;
        juce::String status, information;
        juce::StringArray statuses;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
        std::vector<int> results;
    };

    /** Virtual ports installed for the test, with an unrelated port pair as on a real system. */
    struct Ports
    {
        Ports()     { MidiPortSystem::install (ports); ports->addUnrelatedPorts(); }
        ~Ports()    { MidiPortSystem::install (nullptr); testing_support::drainMessages(); }

        std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
    };

    /** Plugs in a Q4PORT Pro whose serial number and routing of input 2 carry that mark: the link's tables show whose they are. */
    void plugMarked (SimulatedInterface& device, std::uint8_t mark, VirtualMidiPorts& ports)
    {
        auto routing = SimulatedInterface::defaultRoutingOf (2);
        routing[2] = mark;
        device.setRoutingTable (routing);
        device.setSerialNumber ({ 0, 0, mark });
        device.plug (ports);
    }

    /** An application image of V<major>.<minor> for the product: its marker, and varied bytes. */
    std::array<std::uint8_t, products::imageCapacity> imageFor (std::uint8_t productCode, int major, int minor, std::uint32_t length)
    {
        std::array<std::uint8_t, products::imageCapacity> image;
        image.fill (0xFF);

        for (std::uint32_t i = 0; i < length; ++i)
            image[i] = (std::uint8_t) (i * 31 + (i >> 8));

        const std::uint8_t marker[] = { 0xC0, 0xDE, 0xFA, 0xCE, productCode, (std::uint8_t) major, (std::uint8_t) minor, 0x56,
                                        0xC0, 0xDE, 0xFA, 0xCE };
        std::copy (std::begin (marker), std::end (marker), image.begin() + 16);
        return image;
    }
}

TEST (HeadlessLink, ConnectsReadsWritesAndUpgradesWithNoWindow)
{
    Ports system;
    SimulatedInterface device (2);
    auto routing = SimulatedInterface::defaultRoutingOf (2);
    routing[1] = 0x0F;
    device.setRoutingTable (routing);
    auto channels = device.getChannelFilters();
    channels[3] = 0x8001;
    device.setChannelFilters (channels);
    device.setFirmwareVersion ({ 1, 3 });
    device.plug (*system.ports);

    MidiController link;
    Recorder heard (link);
    link.restartDeviceSearch();

    // Connection and the read of all settings.
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));
    EXPECT_TRUE (heard.information.startsWith ("Q4PORT Pro\nFirmware: V1.3"));
    EXPECT_EQ (link.tables().routing (1), 0x0F);
    EXPECT_EQ (link.tables().channels (3), 0x8001);

    // An edit and its write.
    ASSERT_TRUE (link.editRouting (0, 0x03));
    link.writeRouting();
    ASSERT_TRUE (pumpUntil ([&] { return device.getRoutingTable()[0] == 0x03 && heard.status == "-"; }));
    EXPECT_EQ (device.getRoutingTable()[1], 0x0F) << "the inputs not edited keep what was read";

    // A whole upgrade, through the restart into the bootloader and back to the new firmware.
    const std::uint32_t length = 1000;
    ASSERT_TRUE (link.loadImage (imageFor (products::codeOf (2), 1, 4, length), length));
    link.startUpgrade();
    ASSERT_TRUE (link.isUpgrading());
    ASSERT_TRUE (pumpUntil ([&] { return ! heard.results.empty(); }));
    EXPECT_EQ (heard.results, std::vector<int> { SYSX_OK });
    EXPECT_EQ (heard.status, "FW upgrade finished with SUCCESS, please disconnect the device");
    ASSERT_FALSE (heard.progress.empty());
    EXPECT_EQ (heard.progress.back(), std::make_pair (length, length));
    EXPECT_FALSE (link.isUpgrading());
    EXPECT_TRUE (pumpUntil ([&] { return heard.ready() && link.firmwareVersion() == 1.4f; }));

    device.unplug();
}

TEST (HeadlessLink, TwoLinksOnTwoInterfacesOfOneModelKeepToTheirOwn)
{
    Ports system;
    SimulatedInterface first (2), second (2);

    plugMarked (first, 0x01, *system.ports);
    plugMarked (second, 0x02, *system.ports);

    MidiController linkA, linkB;
    Recorder heardA (linkA), heardB (linkB);
    linkA.search().chooseSlot (0);
    linkB.search().chooseSlot (1);
    linkA.restartDeviceSearch();
    linkB.restartDeviceSearch();

    ASSERT_TRUE (pumpUntil ([&] { return heardA.ready() && heardB.ready(); }));
    EXPECT_EQ (linkA.serialNumber()[2], 1u);
    EXPECT_EQ (linkB.serialNumber()[2], 2u);
    EXPECT_EQ (linkA.tables().routing (2), 0x01);
    EXPECT_EQ (linkB.tables().routing (2), 0x02);

    // Both write at once, each its own input.
    ASSERT_TRUE (linkA.editRouting (0, 0x05));
    ASSERT_TRUE (linkB.editRouting (3, 0x0A));
    linkA.writeRouting();
    linkB.writeRouting();
    ASSERT_TRUE (pumpUntil ([&] { return first.getRoutingTable()[0] == 0x05 && second.getRoutingTable()[3] == 0x0A
                                         && heardA.status == "-" && heardB.status == "-"; }));

    EXPECT_EQ (first.getRoutingTable()[3], SimulatedInterface::defaultRoutingOf (2)[3]) << "B's edit reached A";
    EXPECT_EQ (second.getRoutingTable()[0], SimulatedInterface::defaultRoutingOf (2)[0]) << "A's edit reached B";
    EXPECT_EQ (first.getRoutingTable()[2], 0x01);
    EXPECT_EQ (second.getRoutingTable()[2], 0x02);
    EXPECT_EQ (linkA.tables().routing (3), SimulatedInterface::defaultRoutingOf (2)[3]);
    EXPECT_EQ (linkB.tables().routing (0), SimulatedInterface::defaultRoutingOf (2)[0]);
    EXPECT_FALSE (heardA.statuses.joinIntoString ("|").contains ("rror"));
    EXPECT_FALSE (heardB.statuses.joinIntoString ("|").contains ("rror"));

    first.unplug();
    second.unplug();
}

TEST (HeadlessLink, ALinkKeepsToItsInterfaceWhenOneListedBeforeItGoes)
{
    Ports system;
    SimulatedInterface first (2), second (2);
    first.setSerialNumber ({ 0, 0, 1 });
    second.setSerialNumber ({ 0, 0, 2 });
    first.plug (*system.ports);
    second.plug (*system.ports);

    MidiController link;
    Recorder heard (link);
    link.search().chooseSlot (1);
    link.restartDeviceSearch();
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));
    ASSERT_EQ (link.serialNumber()[2], 2u);

    // The first goes: the second moves up the lists, and is still the one the link has open.
    const auto requests = second.getReceivedRequestCount();
    first.unplug();

    for (int look = 0; look < 3; ++look)
        link.searchTick();

    EXPECT_EQ (link.mode(), LinkMode::application);
    EXPECT_EQ (link.serialNumber()[2], 2u);
    EXPECT_EQ (second.getReceivedRequestCount(), requests) << "nothing asked again: the link did not take its interface for gone";
    EXPECT_FALSE (heard.information.contains ("No device connected"));

    // Plugged in again, wherever the lists put it: the link still keeps to its own.
    first.plug (*system.ports);

    for (int look = 0; look < 3; ++look)
        link.searchTick();

    EXPECT_EQ (link.serialNumber()[2], 2u);
    EXPECT_EQ (second.getReceivedRequestCount(), requests);
    EXPECT_EQ (first.getReceivedRequestCount(), 0) << "the other interface is left alone";

    // The user chooses the other one: the next looks take it.
    link.search().chooseSlot (1 - link.search().lastScan().slot);
    link.searchTick();
    link.searchTick();
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready() && link.serialNumber()[2] == 1u; }));

    first.unplug();
    second.unplug();
}

TEST (HeadlessLink, InterfacesUpgradedAtOnceEachProgramTheirOwn)
{
    // Identical interfaces restart at once: each link meets the others' bootloaders, leaves them alone and programs
    // its own, while the others come back with their new firmware and move the lists about.
    constexpr int count = 3;
    Ports system;
    std::vector<std::unique_ptr<SimulatedInterface>> devices;
    std::vector<std::unique_ptr<MidiController>> links;
    std::vector<std::unique_ptr<Recorder>> heard;

    for (int i = 0; i < count; ++i)
    {
        devices.push_back (std::make_unique<SimulatedInterface> (2));
        devices.back()->setSerialNumber ({ 0, 0, (std::uint32_t) i + 1 });
        devices.back()->setFirmwareVersion ({ 1, 3 });
        devices.back()->plug (*system.ports);
    }

    for (int i = 0; i < count; ++i)
    {
        links.push_back (std::make_unique<MidiController>());
        heard.push_back (std::make_unique<Recorder> (*links.back()));
        links.back()->search().chooseSlot (i);
        links.back()->search().keepToChosenSlot (true);
        links.back()->restartDeviceSearch();
    }

    const auto all = [&] (auto condition) { return std::all_of (heard.begin(), heard.end(), [&] (auto& h) { return condition (*h); }); };
    ASSERT_TRUE (pumpUntil ([&] { return all ([] (Recorder& h) { return h.ready(); }); }));

    const std::uint32_t length = 3000;
    const auto image = imageFor (products::codeOf (2), 1, 4, length);

    for (auto& link : links)
    {
        ASSERT_TRUE (link->loadImage (image, length));
        link->startUpgrade();
    }

    ASSERT_TRUE (pumpUntil ([&] { return all ([] (Recorder& h) { return ! h.results.empty(); }); }));

    for (int i = 0; i < count; ++i)
    {
        SCOPED_TRACE ("interface " + std::to_string (i + 1));
        EXPECT_EQ (heard[(size_t) i]->results, std::vector<int> { SYSX_OK });
        EXPECT_EQ (links[(size_t) i]->upgradeTargetName(), "Q4PORT Pro 00000000000000000000000" + juce::String (i + 1));

        const auto flash = devices[(size_t) i]->readFlash (products::applicationStart, length);
        EXPECT_TRUE (std::equal (flash.begin(), flash.end(), image.begin())) << "its flash holds the image";
    }

    ASSERT_TRUE (pumpUntil ([&] { return all ([] (Recorder& h) { return h.ready() && h.link.firmwareVersion() == 1.4f; }); }));

    for (int i = 0; i < count; ++i)
        EXPECT_EQ (links[(size_t) i]->serialNumber()[2], (std::uint32_t) i + 1) << "each link is back on its own interface";

    for (auto& device : devices)
        device->unplug();
}

//==============================================================================
// The chain of a transfer goes on where the replies arrive: a busy message thread does not hold it up.

namespace
{
    /** Waits without running the message loop, as a message thread busy elsewhere would. */
    bool holdMessageThreadUntil (const std::function<bool()>& condition)
    {
        for (auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;
             ! condition(); juce::Thread::sleep (1))
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

        return true;
    }

    /** "R0:3", "W1:0", "I" (information), "A" (address) or "D" (data), for each request the device took in. */
    juce::StringArray requestsOf (const SimulatedInterface& device)
    {
        juce::StringArray seen;

        for (const auto& r : device.getReceivedRequests())
        {
            const auto command = r.size() > 7 ? r[6] & 0x0F : -1;

            if ((command == SYSX_CMD_READ || command == SYSX_CMD_WRITE) && r.size() > 9)
                seen.add ((command == SYSX_CMD_READ ? "R" : "W") + juce::String (r[7]) + ":" + juce::String (r[9]));
            else if (command == SYSX_CMD_INFO)
                seen.add ("I");
            else if (command == SYSX_CMD_ICSP && r[7] == SYSX_CMD_ICSP_ADDRESS)
                seen.add ("A");
            else if (command == SYSX_CMD_ICSP && r[7] == SYSX_CMD_ICSP_DATA)
                seen.add ("D");
            else if (command == SYSX_CMD_ICSP && r[7] == SYSX_CMD_ICSP_FINISH_SUCCESS)
                seen.add ("F");
        }

        return seen;
    }

    juce::StringArray readAllOf (int kind)
    {
        juce::StringArray reads { "I" };

        for (int block = 0; block < SettingsBlock::count; ++block)
            for (int input = 0; input < 2 * kind; ++input)
                reads.add ("R" + juce::String (block) + ":" + juce::String (input));

        return reads;
    }
}

TEST (Chain, TheSettingsAreReadWhileTheMessageThreadIsBusy)
{
    Ports system;
    SimulatedInterface device (3);
    auto routing = SimulatedInterface::defaultRoutingOf (3);
    routing[5] = 0x2A;
    device.setRoutingTable (routing);
    device.plug (*system.ports);

    MidiController link;
    Recorder heard (link);
    link.restartDeviceSearch();
    link.searchTick();

    // From the device's answer to who it is to the last read, without the message thread.
    // Every reply then waits for the message thread to apply it.
    ASSERT_TRUE (holdMessageThreadUntil ([&] { return link.queuedReplyCount() == readAllOf (3).size(); }));
    EXPECT_EQ (requestsOf (device), readAllOf (3));

    // Then the message thread applies each reply once and tells the front ends.
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));
    EXPECT_EQ (link.tables().routing (5), 0x2A);
    EXPECT_EQ (link.tables().knowledgeOf (SettingsBlock::MessageFilter, 5), SettingsTables::Knowledge::read);
    EXPECT_EQ (heard.statuses.strings.getLast(), "-");
    EXPECT_EQ (heard.statuses.indexOf ("-"), heard.statuses.size() - 1) << "the read is reported done once, at its end";
    EXPECT_EQ (requestsOf (device), readAllOf (3)) << "nothing was asked twice";

    device.unplug();
}

TEST (Chain, WhileTheMessageThreadHoldsTheLinkTheChainWaitsForIt)
{
    Ports system;
    SimulatedInterface device (2);
    device.plug (*system.ports);

    MidiController link;
    Recorder heard (link);
    link.restartDeviceSearch();

    {
        const LinkLock::ScopedLockType held (link.linkLock());
        link.searchTick();

        // The answer to who it is arrives and waits: nothing more is sent meanwhile.
        ASSERT_TRUE (holdMessageThreadUntil ([&] { return link.queuedReplyCount() == 1; }));
        juce::Thread::sleep (20);
        EXPECT_EQ (requestsOf (device), juce::StringArray { "I" });
    }

    // The message thread takes the chain on, and replies arriving while it is busy go on from there.
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));
    EXPECT_EQ (requestsOf (device), readAllOf (2)) << "each request once, in order";
    EXPECT_EQ (link.queuedReplyCount(), 0);

    device.unplug();
}

TEST (Chain, TheFlashIsProgrammedWhileTheMessageThreadIsBusy)
{
    Ports system;
    SimulatedInterface device (4);
    device.plug (*system.ports);
    std::atomic<double> lateBy { 0.0 };

    MidiController link;
    link.setClock ([&lateBy] { return juce::Time::getMillisecondCounterHiRes() + lateBy.load(); });
    Recorder heard (link);
    link.restartDeviceSearch();
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));

    // More replies wait for the message thread than it lets a port queue: these each answered a request of its own.
    const auto chunks = MidiController::maxQueuedReplies / 2 + 100;
    const auto length = (std::uint32_t) chunks * 256;
    const auto image = imageFor (products::codeOf (4), 2, 1, length);
    ASSERT_TRUE (link.loadImage (image, length));

    /** Holds the message thread from the moment it is told the writing began: the first address has left. */
    struct HoldWhileWriting final : public MidiController::Listener
    {
        void upgradeStageChanged (UpgradeStage stage) override
        {
            if (stage == UpgradeStage::writing && whileHeld != nullptr)
                std::exchange (whileHeld, nullptr)();
        }

        std::function<void()> whileHeld;
    } hold;

    juce::String programming;
    bool held = false;
    hold.whileHeld = [&]
    {
        // From there the replies carry the programming to its end.
        held = holdMessageThreadUntil ([&] { return requestsOf (device).contains ("F"); });
        programming = requestsOf (device).joinIntoString ("");

        // The interface answers FINISH and restarts, and time passes beyond every reply's time-out before the message
        // thread hears that answer: an answer that has arrived is no time-out, and the search does not take the
        // upgrade for lost.
        const auto bootloaderInput = device.getProtocolInputIdentifier();
        held = held && holdMessageThreadUntil ([&] { return device.getProtocolInputIdentifier() != bootloaderInput; });
        lateBy = MidiController::replyTimeoutMs + 1000.0;
        link.checkDeadlines();
        link.searchTick();
    };

    link.addListener (&hold);
    link.startUpgrade();
    ASSERT_TRUE (pumpUntil ([&] { return ! heard.results.empty(); }));
    link.removeListener (&hold);

    EXPECT_TRUE (held);
    EXPECT_TRUE (programming.endsWith ("I" + juce::String::repeatedString ("AD", chunks) + "F")) << programming;
    EXPECT_EQ (heard.results, std::vector<int> { SYSX_OK });
    ASSERT_FALSE (heard.progress.empty());
    EXPECT_EQ (heard.progress.back(), std::make_pair (length, length)) << "the front ends hear the progress afterwards";
    const auto flash = device.readFlash (SimulatedInterface::applicationStart, length);
    EXPECT_TRUE (std::equal (flash.begin(), flash.end(), image.begin()));

    device.unplug();
}

//==============================================================================
TEST (LinkLock, IsReentrantAndAWaitForItEndsEitherWay)
{
    LinkLock lock;

    // Taken twice by one thread, it is let go only by the second exit.
    lock.enter();
    ASSERT_TRUE (lock.tryEnterFor (1.0));
    lock.exit();

    std::atomic<int> outcome { -1 };
    juce::WaitableEvent tried;
    std::thread other ([&] { outcome = lock.tryEnterFor (5.0) ? 1 : 0; tried.signal(); });

    // Held elsewhere beyond the deadline, the wait gives up rather than hang.
    ASSERT_TRUE (tried.wait (60000));
    EXPECT_EQ (outcome.load(), 0);
    other.join();

    // Let go while another thread waits: that thread has it.
    outcome = -1;
    std::thread waiter ([&] { outcome = lock.tryEnterFor (60000.0) ? 1 : 0; if (outcome == 1) lock.exit(); });
    juce::Thread::sleep (5);
    lock.exit();
    waiter.join();
    EXPECT_EQ (outcome.load(), 1);
    EXPECT_TRUE (lock.tryEnter());
    lock.exit();
}

TEST (LinkLock, AScopedReleaseLetsGoOfEveryHoldOfItsThreadAndTakesThemBack)
{
    LinkLock lock;
    const auto takenElsewhere = [&lock]
    {
        auto taken = false;
        std::thread other ([&] { taken = lock.tryEnter(); if (taken) lock.exit(); });
        other.join();
        return taken;
    };

    lock.enter();
    lock.enter();
    ASSERT_EQ (lock.holdsOfCurrentThread(), 2);

    {
        const LinkLock::ScopedRelease released (lock);
        EXPECT_EQ (lock.holdsOfCurrentThread(), 0);
        EXPECT_TRUE (takenElsewhere()) << "both holds were let go";
    }

    EXPECT_EQ (lock.holdsOfCurrentThread(), 2);
    EXPECT_FALSE (takenElsewhere());

    // A thread that holds none lets nothing go: the holder keeps it.
    std::thread stranger ([&lock] { const LinkLock::ScopedRelease nothing (lock); });
    stranger.join();
    EXPECT_EQ (lock.holdsOfCurrentThread(), 2);

    lock.exit();
    EXPECT_FALSE (takenElsewhere()) << "one hold is left";
    lock.exit();
    EXPECT_TRUE (takenElsewhere());
}

namespace
{
    /** The virtual ports, but one input cannot be opened: another program holds it, as Windows lets only one. */
    class OneInputHeld final : public MidiPortSystem
    {
    public:
        explicit OneInputHeld (std::shared_ptr<VirtualMidiPorts> virtualPorts) : ports (std::move (virtualPorts)) {}

        juce::Array<MidiPortInfo> getInputs() override    { return ports->getInputs(); }
        juce::Array<MidiPortInfo> getOutputs() override   { return ports->getOutputs(); }

        std::unique_ptr<MidiInputPort> openInput (const juce::String& id, MidiPortReceiver& receiver) override
        {
            return id == held ? nullptr : ports->openInput (id, receiver);
        }

        std::unique_ptr<MidiOutputPort> openOutput (const juce::String& id) override    { return ports->openOutput (id); }

        std::shared_ptr<VirtualMidiPorts> ports;
        juce::String held;
    };
}

TEST (HeadlessLink, TheRosterNamesEveryInterfaceAndAsksTheOthersOnlyWhoTheyAre)
{
    Ports system;
    auto heldPorts = std::make_shared<OneInputHeld> (system.ports);
    MidiPortSystem::install (heldPorts);
    SimulatedInterface q4 (2), q8 (4), q2 (1), silent (3), held (2);
    q4.setFirmwareVersion ({ 1, 3 });
    q8.setFirmwareVersion ({ 1, 2 });
    silent.setSilent (true);
    std::uint32_t serial = 0;

    for (auto* device : { &q4, &q8, &q2, &silent, &held })
    {
        device->setSerialNumber ({ 0, 0, ++serial });
        device->plug (*system.ports, device == &q2);
    }

    heldPorts->held = held.getProtocolInputIdentifier();

    MidiController link;
    Recorder heard (link);
    InterfaceRoster roster (link);
    link.restartDeviceSearch();

    // The link takes the bootloader, as ever; the others are asked by probes of their own.
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto& entries = roster.entries();
        return entries.size() == 5 && std::none_of (entries.begin(), entries.end(), [] (auto& e) { return e.state == InterfaceRoster::Entry::State::asking; });
    }));

    juce::StringArray texts;

    for (const auto& entry : roster.entries())
        texts.add (entry.text());

    EXPECT_EQ (texts[0], "#1 Q4PORT Pro, V1.3, application, 000000000000000000000001");
    EXPECT_EQ (texts[1], "#2 Q8PORT Pro, V1.2, application, 000000000000000000000002");
    EXPECT_TRUE (texts[2].startsWith ("#3 Q2PORT Pro, V")) << texts[2];
    EXPECT_TRUE (texts[2].endsWith (", bootloader, 000000000000000000000003")) << texts[2];
    EXPECT_EQ (texts[3], "#4 Q6PORT Pro, did not answer");
    EXPECT_EQ (texts[4], "#5 Q4PORT Pro, its ports cannot be opened (another program may have them)");
    EXPECT_EQ (roster.shownSlot(), 2);

    // Asked who they are, once, and nothing more: nothing read, nothing held.
    for (auto* device : { &q4, &q8, &silent })
    {
        const auto requests = device->getReceivedRequests();
        ASSERT_EQ (requests.size(), 1u);
        EXPECT_EQ (requests[0][6] & 0x0F, SYSX_CMD_INFO);
    }

    for (auto* device : { &q4, &q8, &q2, &silent, &held })
        device->unplug();
}

TEST (HeadlessLink, ChoosingAnotherInterfaceLetsGoOfTheReadUnderWayAndConnectsAtOnce)
{
    Ports system;
    SimulatedInterface first (2), second (2);

    plugMarked (first, 0x01, *system.ports);
    plugMarked (second, 0x02, *system.ports);

    // The first answers slowly: its read of every setting is under way when the user chooses the second.
    first.setReplyDelay (50);
    MidiController link;
    Recorder heard (link);
    InterfaceRoster roster (link);
    link.search().stop();
    link.searchTick();
    ASSERT_TRUE (pumpUntil ([&] { return link.mode() == LinkMode::application && link.firstPendingBlock() != 255 && link.hasRequestsInFlight(); }));
    const auto firstRequests = first.getReceivedRequestCount();
    const auto secondRequests = second.getReceivedRequestCount();     // its probe's question

    ASSERT_TRUE (link.chooseInterface (second.getProtocolInputIdentifier()));
    ASSERT_GT (second.getReceivedRequestCount(), secondRequests) << "asked at once, with no look at the ports to wait for";
    EXPECT_EQ (second.getReceivedRequests()[(size_t) secondRequests][6] & 0x0F, SYSX_CMD_INFO);

    ASSERT_TRUE (pumpUntil ([&] { return heard.ready() && link.serialNumber()[2] == 2u; }));
    EXPECT_EQ (link.tables().routing (2), 0x02) << "the tables hold the second's settings, nothing of the first's";
    EXPECT_EQ (first.getReceivedRequestCount(), firstRequests) << "the first was asked nothing more";
    EXPECT_EQ (roster.shownSlot(), 1);
    EXPECT_EQ (roster.entries()[0].text(), "#1 Q4PORT Pro, V1.0, application, 000000000000000000000001");

    // It keeps to the choice at the following looks.
    for (int look = 0; look < 2; ++look)
        link.searchTick();

    EXPECT_EQ (link.serialNumber()[2], 2u);

    // One pulled out since the list was shown: the link keeps the one it has.
    const auto gone = first.getProtocolInputIdentifier();
    first.unplug();
    EXPECT_FALSE (link.chooseInterface (gone));
    EXPECT_TRUE (heard.ready());
    EXPECT_EQ (link.serialNumber()[2], 2u);
    first.plug (*system.ports);

    // An upgrade under way is not dropped for another interface: the front end asks the user and cancels it first.
    const std::uint32_t length = 1000;
    ASSERT_TRUE (link.loadImage (imageFor (products::codeOf (2), 1, 4, length), length));
    link.startUpgrade();
    ASSERT_TRUE (link.isUpgrading());
    ASSERT_TRUE (pumpUntil ([&] { return first.getProtocolInputIdentifier().isNotEmpty(); }));
    EXPECT_FALSE (link.chooseInterface (first.getProtocolInputIdentifier()));
    EXPECT_TRUE (link.isUpgrading());
    ASSERT_TRUE (pumpUntil ([&] { return ! heard.results.empty(); }));
    EXPECT_EQ (heard.results, std::vector<int> { SYSX_OK });

    first.unplug();
    second.unplug();
}

TEST (HeadlessLink, AfterItsUpgradeTheLinkGoesBackToTheInterfaceItUpgraded)
{
    // The upgraded interface comes back after the other in the lists: the link takes the other first, as it takes the
    // first one listed, and the roster brings it back once the upgraded one answers its probe.
    Ports system;
    SimulatedInterface first (2), second (2);
    first.setRestartDelay (1500);       // as a real one takes: the link looks at the ports meanwhile
    plugMarked (first, 0x01, *system.ports);
    plugMarked (second, 0x02, *system.ports);

    MidiController link;
    Recorder heard (link);
    InterfaceRoster roster (link);
    link.restartDeviceSearch();
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));
    ASSERT_EQ (link.serialNumber()[2], 1u);

    const std::uint32_t length = 1000;
    ASSERT_TRUE (link.loadImage (imageFor (products::codeOf (2), 1, 4, length), length));
    link.startUpgrade();
    ASSERT_TRUE (pumpUntil ([&] { return ! heard.results.empty(); }));
    ASSERT_EQ (heard.results, std::vector<int> { SYSX_OK });

    ASSERT_TRUE (pumpUntil ([&] { return heard.ready() && link.serialNumber()[2] == 1u && link.firmwareVersion() == 1.4f; }));
    EXPECT_EQ (roster.shownSlot(), 1) << "it came back after the other";

    first.unplug();
    second.unplug();
}
