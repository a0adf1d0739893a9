// Replies flooding in on the port's thread while the message thread closes and opens the link's input: the two take
// the port's lock and the link's in opposite orders unless the link lets go of its own around the port's start and
// stop. Nothing may hang or crash, and the link must still work afterwards.
#include "device/MidiController.h"
#include "sim/SimulatedInterface.h"
#include "sim/VirtualMidiPorts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using testing_support::pumpUntil;

namespace
{
    struct Heard final : public MidiController::Listener
    {
        explicit Heard (MidiController& l) : link (l)     { link.addListener (this); }
        ~Heard() override                                   { link.removeListener (this); }

        void statusTextChanged (const juce::String& text) override  { status = text; }

        bool ready() const      { return link.mode() == LinkMode::application && link.firstPendingBlock() == 255 && status == "-"; }

        MidiController& link;
        juce::String status;
    };

    /**
        Sends the messages, round after round, on a source of the virtual ports from a thread of its own (which thereby
        delivers them, as a system's MIDI thread would), as fast as it can while `mayGoOn` allows.
    */
    class Flood
    {
    public:
        Flood (VirtualMidiPorts& ports, juce::String source, std::vector<juce::MidiMessage> messages,
               std::function<bool()> mayGoOn = [] { return true; })
            : thread ([this, &ports, source, messages, mayGoOn]
              {
                  while (! stopping)
                  {
                      if (! mayGoOn())
                      {
                          std::this_thread::yield();
                          continue;
                      }

                      for (const auto& message : messages)
                          ports.sendFromSource (source, message);

                      ++rounds;
                  }
              })
        {
        }

        ~Flood()                    { stop(); }

        void stop()
        {
            stopping = true;

            if (thread.joinable())
                thread.join();
        }

        std::atomic<int> rounds { 0 };

    private:
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    struct Ports
    {
        Ports()     { MidiPortSystem::install (ports); }
        ~Ports()    { MidiPortSystem::install (nullptr); testing_support::drainMessages(); }

        std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
    };

    std::vector<juce::MidiMessage> messagesOf (const std::vector<SimulatedInterface::Bytes>& replies)
    {
        std::vector<juce::MidiMessage> messages;

        for (const auto& reply : replies)
            messages.emplace_back (reply.data(), (int) reply.size());

        return messages;
    }
}

TEST (LinkFlood, TheInputReopenedThousandsOfTimesUnderAFloodOfRepliesHangsNothingAndTheLinkStillWorks)
{
    Ports system;
    SimulatedInterface device (2);
    device.plug (*system.ports);

    std::atomic<double> lateBy { 0.0 };
    MidiController link;
    link.setClock ([&lateBy] { return juce::Time::getMillisecondCounterHiRes() + lateBy.load(); });
    Heard heard (link);
    link.restartDeviceSearch();
    ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));

    // Every reply of the connection over again: the answer to who it is and a read of every block of every input.
    // Those that answer a read in flight run its chain on the flood's thread; the rest wait for the message thread.
    const auto input = link.search().inputIdentifier;
    Flood flood (*system.ports, input, messagesOf (device.getSentReplies()),
                 [&link] { return link.queuedReplyCount() < 32; });
    ASSERT_TRUE (pumpUntil ([&] { return flood.rounds > 0; }));

    for (int reopening = 0; reopening < 2000; ++reopening)
    {
        {
            // Every other time with the link held, as its own callers close and open the input.
            std::optional<LinkLock::ScopedLockType> held;

            if (reopening % 2 == 1)
                held.emplace (link.linkLock());

            link.closeInput();
            ASSERT_EQ (link.openInput (input), 1);
        }

        // Requests in flight: the device answers each on its own thread, and the chain goes on from there.
        if (reopening % 4 == 0)
            link.startReadAll();

        // What the message thread is to move on, now and then.
        if (reopening % 16 == 0)
        {
            EXPECT_TRUE (testing_support::drainMessages());
        }
    }

    flood.stop();

    // What the reopenings cut off is given up at its time-out, brought forward.
    lateBy = 2.0 * MidiController::replyTimeoutMs;
    ASSERT_TRUE (testing_support::drainMessages());
    link.checkDeadlines();
    ASSERT_TRUE (pumpUntil ([&] { return ! link.hasRequestsInFlight() && link.queuedReplyCount() == 0; }));

    // A read of every setting still goes through, and brings what the device holds now.
    auto routing = SimulatedInterface::defaultRoutingOf (2);
    routing[3] = 0x2A;
    device.setRoutingTable (routing);
    ASSERT_TRUE (link.readAgain());
    EXPECT_TRUE (pumpUntil ([&] { return heard.ready() && link.tables().routing (3) == 0x2A; }));

    device.unplug();
}

TEST (LinkFlood, ALinkDestroyedWhileRepliesFloodItsInputStopsHearingThemFirst)
{
    Ports system;
    SimulatedInterface device (2);
    device.plug (*system.ports);

    std::vector<juce::MidiMessage> replies;

    {
        MidiController link;
        Heard heard (link);
        link.restartDeviceSearch();
        ASSERT_TRUE (pumpUntil ([&] { return heard.ready(); }));
        replies = messagesOf (device.getSentReplies());
    }

    const auto input = device.getProtocolInputIdentifier();
    const auto output = device.getProtocolOutputIdentifier();
    Flood flood (*system.ports, input, replies);
    ASSERT_TRUE (pumpUntil ([&] { return flood.rounds > 0; }));

    for (int link = 0; link < 300; ++link)
    {
        auto controller = std::make_unique<MidiController>();
        controller->setProduct (2);
        ASSERT_EQ (controller->openInput (input), 1);
        ASSERT_EQ (controller->openOutput (output), 1);
        controller->startReadAll();
        controller.reset();
    }

    flood.stop();
    EXPECT_TRUE (testing_support::drainMessages());
    EXPECT_EQ (system.ports->countOpenHandles (input), 0) << "every link closed its input";
    device.unplug();
}
