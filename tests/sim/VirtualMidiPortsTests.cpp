/*
 * Tests the in-memory MIDI port registry used by the simulated device: how ports are listed and
 * identified, and how identifiers can be reused across a replug. sendFromSource feeds a source,
 * and a message reaches only the started input handles opened on it. Output handles call their
 * destination's handler and the send observer. Several tests run delivery and the letting go of an
 * input on separate threads. They check that stopping, destroying or removing the input waits for
 * a callback in progress and that no callback arrives afterwards.
 */
#include "SimTestSupport.h"

#include <atomic>
#include <thread>

using namespace sim_testing;

namespace
{
    // A three-byte note-on used as the payload throughout; its content does not matter to any
    // test.
    const Bytes noteOn { 0x90, 0x3C, 0x64 };

    /** A receiver that can be held inside its callback, to stand for a delivery in flight. */
    class BlockingReceiver final : public MidiPortReceiver
    {
    public:
        // Signals entry, then blocks until released or until the hang timeout passes;
        // completedCalls counts only calls that returned.
        void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage&) override
        {
            entered.signal();
            release.wait (testing_support::hangTimeoutMs);
            ++completedCalls;
        }

        juce::WaitableEvent entered, release;
        std::atomic<int> completedCalls { 0 };
    };
}

TEST (VirtualMidiPorts, ListsPortsInInsertionOrderWithUniqueIdentifiers)
{
    VirtualMidiPorts ports;
    // Adding the same name twice gives two ports with distinct identifiers.
    const auto a = ports.addSource ("Q4PORT Pro");
    const auto b = ports.addSource ("Q4PORT Pro");
    const auto through = ports.addUnrelatedPorts();
    const auto out = ports.addDestination ("Q4PORT Pro", nullptr);

    // Each list keeps insertion order: through was added after a and b on the input side, and
    // before out on the output side.
    EXPECT_EQ (namesOf (ports.getInputs()), juce::StringArray ({ "Q4PORT Pro", "Q4PORT Pro", "Midi Through Port-0" }));
    EXPECT_EQ (namesOf (ports.getOutputs()), juce::StringArray ({ "Midi Through Port-0", "Q4PORT Pro" }));

    juce::StringArray ids { a, b, through.input, through.output, out };
    // false makes the comparison case-sensitive; five identifiers left means none collided.
    ids.removeDuplicates (false);
    EXPECT_EQ (ids.size(), 5);

    ports.removePort (a);
    // Removing a moves b to the front of the list.
    EXPECT_EQ (ports.getInputs()[0].identifier, b);

    // Unless asked to reuse them, an identifier is never given again.
    EXPECT_NE (ports.addSource ("Q4PORT Pro"), a);
}

// As the ALSA sequencer numbers a replugged interface: its ports come back under the identifiers they had.
TEST (VirtualMidiPorts, AReplugCanReuseIdentifiersButNeverRevivesAHandle)
{
    VirtualMidiPorts ports;
    // With reuse on, a name added again gets back the identifier its removed port had.
    ports.reuseIdentifiers (true);
    const auto source = ports.addSource ("Q4PORT Pro");
    std::atomic<int> handled { 0 };
    const auto destination = ports.addDestination ("Q4PORT Pro", [&] (const juce::MidiMessage&) { ++handled; });
    const auto through = ports.addUnrelatedPorts();
    Collector before, after;

    auto oldIn = ports.openInput (source, before);
    auto oldOut = ports.openOutput (destination);
    oldIn->start();
    EXPECT_FALSE (oldIn->hasGone());
    EXPECT_FALSE (oldOut->hasGone());

    ports.removePort (source);
    ports.removePort (destination);
    // Removing a port marks every handle opened on it as gone.
    EXPECT_TRUE (oldIn->hasGone());
    EXPECT_TRUE (oldOut->hasGone());

    // Another name takes no identifier the interface left; the interface, plugged again, takes its own.
    const auto other = ports.addSource ("Q2PORT Pro");
    EXPECT_NE (other, source);
    EXPECT_EQ (ports.addSource ("Q4PORT Pro"), source);
    EXPECT_EQ (ports.addDestination ("Q4PORT Pro", [&] (const juce::MidiMessage&) { handled += 100; }), destination);
    EXPECT_NE (ports.addSource ("Q4PORT Pro"), through.input) << "a port still listed keeps its identifier to itself";

    auto newIn = ports.openInput (source, after);
    auto newOut = ports.openOutput (destination);
    newIn->start();
    EXPECT_FALSE (newIn->hasGone());
    EXPECT_FALSE (newOut->hasGone());
    EXPECT_TRUE (oldIn->hasGone()) << "the old handles stay gone under the same identifier";
    EXPECT_TRUE (oldOut->hasGone());

    ports.sendFromSource (source, toMidi (noteOn));
    // The old output is gone, so it must not reach the new destination's handler either.
    oldOut->sendMessageNow (toMidi (noteOn));
    newOut->sendMessageNow (toMidi (noteOn));
    EXPECT_EQ (before.count(), 0u);
    EXPECT_EQ (after.count(), 1u);
    EXPECT_EQ (handled.load(), 100) << "only the new handle reaches the new port";
}

TEST (VirtualMidiPorts, DeliversOnlyToStartedInputsOfThatSource)
{
    VirtualMidiPorts ports;
    const auto source = ports.addSource ("A");
    const auto other = ports.addSource ("B");
    Collector first, second, elsewhere;

    auto in1 = ports.openInput (source, first);
    auto in2 = ports.openInput (source, second);
    auto inOther = ports.openInput (other, elsewhere);
    ASSERT_NE (in1, nullptr);
    EXPECT_EQ (in1->getIdentifier(), source);
    // An unknown identifier gives a null handle, not a dead one.
    EXPECT_EQ (ports.openInput ("no such port", first), nullptr);

    ports.sendFromSource (source, toMidi (noteOn));
    EXPECT_EQ (first.count(), 0u) << "an input that was never started receives nothing";

    in1->start();
    in2->start();
    inOther->start();
    ports.sendFromSource (source, toMidi (noteOn));
    // in2 stops before the third send, so second sees one message and first sees two.
    in2->stop();
    ports.sendFromSource (source, toMidi (noteOn));

    ASSERT_EQ (first.count(), 2u);
    EXPECT_EQ (second.count(), 1u);
    EXPECT_EQ (elsewhere.count(), 0u);
    EXPECT_EQ (first.all()[0].source, source);
    EXPECT_EQ (first.all()[0].bytes, noteOn);
}

TEST (VirtualMidiPorts, OutputsReachTheirHandlerAndTheObserver)
{
    VirtualMidiPorts ports;
    std::vector<Bytes> handled;
    std::vector<juce::String> observed;
    const auto destination = ports.addDestination ("Q2PORT Pro", [&] (const juce::MidiMessage& m) { handled.push_back (testing_support::bytesOf (m)); });
    // The observer is told the destination identifier of every message sent through an output
    // handle.
    ports.setSendObserver ([&] (const juce::String& id, const juce::MidiMessage&) { observed.push_back (id); });

    auto out = ports.openOutput (destination);
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (ports.openOutput ("no such port"), nullptr);
    EXPECT_EQ (ports.countOpenHandles (destination), 1);

    out->sendMessageNow (toMidi (noteOn));
    EXPECT_EQ (handled, std::vector<Bytes> { noteOn });
    EXPECT_EQ (observed, std::vector<juce::String> { destination });

    out.reset();
    // Resetting the unique_ptr closes the handle and drops the count back to 0.
    EXPECT_EQ (ports.countOpenHandles (destination), 0);
}

TEST (VirtualMidiPorts, RemovedPortsLeaveTheListsAndTheirHandlesGoDead)
{
    VirtualMidiPorts ports;
    int handled = 0;
    const auto source = ports.addSource ("Q2PORT Pro");
    const auto destination = ports.addDestination ("Q2PORT Pro", [&] (const juce::MidiMessage&) { ++handled; });
    Collector collector;
    auto in = ports.openInput (source, collector);
    auto out = ports.openOutput (destination);
    in->start();

    ports.removePort (source);
    ports.removePort (destination);

    EXPECT_TRUE (ports.getInputs().isEmpty());
    EXPECT_TRUE (ports.getOutputs().isEmpty());
    // A removed identifier cannot be opened again.
    EXPECT_EQ (ports.openInput (source, collector), nullptr);

    // Sending on a dead output and restarting a dead input do nothing: neither the handler nor the
    // collector sees a message.
    out->sendMessageNow (toMidi (noteOn));
    in->start();
    ports.sendFromSource (source, toMidi (noteOn));

    EXPECT_EQ (handled, 0);
    EXPECT_EQ (collector.count(), 0u);
}

// Each way of letting go of an input must wait for a delivery in flight and prevent later ones.
TEST (VirtualMidiPorts, LettingGoOfAnInputWaitsForTheDeliveryInFlight)
{
    // Each way takes the registry, the source identifier and the input handle, and uses only what
    // it needs.
    const std::vector<std::pair<const char*, std::function<void (VirtualMidiPorts&, const juce::String&, std::unique_ptr<MidiInputPort>&)>>> ways {
        { "stop",      [] (VirtualMidiPorts&, const juce::String&, std::unique_ptr<MidiInputPort>& in) { in->stop(); } },
        { "destroy",   [] (VirtualMidiPorts&, const juce::String&, std::unique_ptr<MidiInputPort>& in) { in.reset(); } },
        { "unplug",    [] (VirtualMidiPorts& p, const juce::String& id, std::unique_ptr<MidiInputPort>&) { p.removePort (id); } },
    };

    for (auto& [name, letGo] : ways)
    {
        SCOPED_TRACE (name);
        VirtualMidiPorts ports;
        const auto source = ports.addSource ("Q8PORT Pro");
        BlockingReceiver receiver;
        auto in = ports.openInput (source, receiver);
        in->start();

        // Delivery runs on its own thread so the receiver can be held mid-call while another
        // thread lets go.
        std::thread midiThread ([&] { ports.sendFromSource (source, toMidi (noteOn)); });
        ASSERT_TRUE (receiver.entered.wait (testing_support::hangTimeoutMs));

        // What the receiver had done when letting go returned: all of it, however late the release comes.
        std::atomic<bool> letGoStarted { false }, letGoReturned { false };
        std::atomic<int> callsDoneAtReturn { -1 };
        auto& letGoOfInput = letGo;     // clang 14 cannot capture a structured binding
        std::thread messageThread ([&]
        {
            // Set before the call so the main thread knows letting go has begun.
            letGoStarted = true;
            letGoOfInput (ports, source, in);
            callsDoneAtReturn = receiver.completedCalls.load();
            letGoReturned = true;
        });

        // A letting go that does not wait returns at once; give it the chance before the release.
        while (! letGoStarted.load())
            std::this_thread::yield();

        // A letting go that waits keeps letGoReturned false, so this pumps messages for the full
        // 200 ms before the release.
        testing_support::pumpUntil ([&] { return letGoReturned.load(); }, 200);
        receiver.release.signal();
        messageThread.join();
        midiThread.join();
        // 1 means the call in flight had finished before letting go returned.
        EXPECT_EQ (callsDoneAtReturn.load(), 1) << "returned while the receiver was still running";
        EXPECT_EQ (receiver.completedCalls.load(), 1);

        // Signalled again so a wrongly delivered call below does not block for the whole timeout.
        receiver.release.signal();
        ports.sendFromSource (source, toMidi (noteOn));
        EXPECT_EQ (receiver.completedCalls.load(), 1) << "called after being let go";
    }
}

TEST (VirtualMidiPorts, StopFromInsideTheReceiverDoesNotHang)
{
    struct StoppingReceiver final : public MidiPortReceiver
    {
        void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage&) override
        {
            ++calls;
            // Stopping from inside the callback must not wait for that same callback, which would
            // hang.
            port->stop();
        }

        MidiInputPort* port = nullptr;
        int calls = 0;
    };

    VirtualMidiPorts ports;
    const auto source = ports.addSource ("Q2PORT Pro");
    StoppingReceiver receiver;
    auto in = ports.openInput (source, receiver);
    receiver.port = in.get();
    in->start();

    ports.sendFromSource (source, toMidi (noteOn));
    ports.sendFromSource (source, toMidi (noteOn));
    // The second send is not delivered because the first callback stopped the port.
    EXPECT_EQ (receiver.calls, 1);
}

// Races the device side against the tool opening and closing; meant for ThreadSanitizer as much as for the assertion.
TEST (VirtualMidiPorts, NoCallbackAfterStopUnderConcurrentTraffic)
{
    struct CheckingReceiver final : public MidiPortReceiver
    {
        void handleIncomingMidiMessage (const juce::String&, const juce::MidiMessage&) override
        {
            if (! listening.load())
                ++lateCalls;
        }

        std::atomic<bool> listening { false };
        std::atomic<int> lateCalls { 0 };
    };

    VirtualMidiPorts ports;
    const auto source = ports.addSource ("Q4PORT Pro");
    const auto destination = ports.addDestination ("Q4PORT Pro", [] (const juce::MidiMessage&) {});
    std::atomic<bool> running { true };
    CheckingReceiver receiver;

    std::thread device ([&]
    {
        // Sends continuously for the whole loop so that starts and stops overlap deliveries.
        while (running.load())
            ports.sendFromSource (source, toMidi (noteOn));
    });

    for (int i = 0; i < 300; ++i)
    {
        auto in = ports.openInput (source, receiver);
        auto out = ports.openOutput (destination);
        // listening is set before start and cleared after stop, so a callback that sees it false
        // arrived outside the started window.
        receiver.listening = true;
        in->start();
        out->sendMessageNow (toMidi (noteOn));
        // Reads the port list while the device thread is sending.
        ports.getInputs();
        in->stop();
        receiver.listening = false;
    }

    running = false;
    device.join();
    EXPECT_EQ (receiver.lateCalls.load(), 0);
}
