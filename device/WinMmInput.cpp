#include "WinMmInput.h"
#include "SysexAssembler.h"

#if JUCE_WINDOWS

#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{
    class WinMmInputPort;

    // The ports open now. The system may call back after a port closed (Wine delivers its notices from a queue of its
    // own): such a call finds its port gone and does nothing. Taken before a port's queueLock, never after.
    std::mutex liveLock;
    std::set<const WinMmInputPort*> livePorts;

    /**
        Locks, in the order they may be taken: deliveryLock (held while the receiver runs and while a buffer goes back
        to the system), then queueLock. The system's thread takes liveLock, then queueLock, and nothing else.
        start() and stop() are called with no delivery of this port's under way on the calling thread; stop() waits
        for one under way on the delivering thread. Once stopped, a port is not started again.
    */
    class WinMmInputPort final : public MidiInputPort
    {
    public:
        WinMmInputPort (UINT deviceIndex, const juce::String& portIdentifier, MidiPortReceiver& portReceiver)
            : receiver (portReceiver), identifier (portIdentifier)
        {
            {
                const std::lock_guard<std::mutex> live (liveLock);
                livePorts.insert (this);
            }

            if (midiInOpen (&handle, deviceIndex, (DWORD_PTR) &systemCallback, (DWORD_PTR) this, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
            {
                handle = nullptr;
                forget();
                return;
            }

            deliverer = std::thread ([this] { deliverArrivals(); });
        }

        ~WinMmInputPort() override
        {
            if (handle == nullptr)
                return;

            stop();
            forget();

            {
                const std::lock_guard<std::mutex> guard (queueLock);
                quit = true;
            }

            arrived.notify_one();
            deliverer.join();

            // The reset handed every buffer back; a system slow to do so is asked again, for a moment at most.
            for (auto& buffer : buffers)
            {
                if ((buffer.header.dwFlags & MHDR_PREPARED) == 0)
                    continue;

                for (int tries = 0; tries < 50 && midiInUnprepareHeader (handle, &buffer.header, sizeof (MIDIHDR)) == MIDIERR_STILLPLAYING; ++tries)
                {
                    midiInReset (handle);
                    ::Sleep (2);
                }
            }

            midiInClose (handle);
        }

        bool isOpen() const                         { return handle != nullptr; }
        juce::String getIdentifier() const override { return identifier; }

        // Not watched here: a device replugged under the same identifier goes unnoticed on this system.
        bool hasGone() const override               { return false; }

        void start() override
        {
            {
                const std::lock_guard<std::mutex> delivery (deliveryLock);

                if (started)
                    return;

                started = receiving = true;
            }

            for (auto& buffer : buffers)
            {
                buffer.header = {};
                buffer.header.lpData = buffer.bytes.data();
                buffer.header.dwBufferLength = (DWORD) buffer.bytes.size();

                if (midiInPrepareHeader (handle, &buffer.header, sizeof (MIDIHDR)) == MMSYSERR_NOERROR)
                    midiInAddBuffer (handle, &buffer.header, sizeof (MIDIHDR));
            }

            midiInStart (handle);
        }

        void stop() override
        {
            {
                const std::lock_guard<std::mutex> delivery (deliveryLock);

                if (! receiving)
                    return;

                receiving = false;
            }

            midiInStop (handle);
            midiInReset (handle);

            const std::lock_guard<std::mutex> guard (queueLock);
            arrivals.clear();
        }

    private:
        /** What the system's thread handed over: a short message, or a buffer it has filled (or given back). */
        struct Arrival
        {
            UINT kind;
            DWORD_PTR parameter;
        };

        struct Buffer
        {
            MIDIHDR header {};
            std::array<char, 1024> bytes {};
        };

        static void CALLBACK systemCallback (HMIDIIN, UINT kind, DWORD_PTR instance, DWORD_PTR parameter, DWORD_PTR)
        {
            if (kind != MIM_DATA && kind != MIM_LONGDATA && kind != MIM_LONGERROR)
                return;

            const std::lock_guard<std::mutex> live (liveLock);
            const auto* port = reinterpret_cast<const WinMmInputPort*> (instance);

            if (livePorts.count (port) != 0)
                const_cast<WinMmInputPort*> (port)->arrive ({ kind, parameter });
        }

        void arrive (Arrival arrival)
        {
            {
                const std::lock_guard<std::mutex> guard (queueLock);
                arrivals.push_back (arrival);
            }

            arrived.notify_one();
        }

        void forget()
        {
            const std::lock_guard<std::mutex> live (liveLock);
            livePorts.erase (this);
        }

        void deliverArrivals()
        {
            // A reply read here sends the next request: ahead of the machine's ordinary work.
            ::SetThreadPriority (::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);

            std::vector<Arrival> batch;
            std::unique_lock<std::mutex> guard (queueLock);

            for (;;)
            {
                arrived.wait (guard, [this] { return quit || ! arrivals.empty(); });

                if (quit)
                    return;

                batch.swap (arrivals);
                guard.unlock();

                {
                    const std::lock_guard<std::mutex> delivery (deliveryLock);

                    for (const auto& arrival : batch)
                        if (receiving)
                            take (arrival);
                }

                batch.clear();
                guard.lock();
            }
        }

        /** With deliveryLock held, while receiving: passes on what arrived; a buffer goes back to the system after. */
        void take (const Arrival& arrival)
        {
            if (arrival.kind == MIM_DATA)
            {
                const auto word = (std::uint32_t) arrival.parameter;
                const std::uint8_t bytes[] { (std::uint8_t) word, (std::uint8_t) (word >> 8), (std::uint8_t) (word >> 16) };

                if (bytes[0] >= 0x80 && bytes[0] != 0xF0 && bytes[0] != 0xF7)
                    deliver (bytes, juce::MidiMessage::getMessageLengthFromFirstByte (bytes[0]));

                return;
            }

            auto* header = reinterpret_cast<MIDIHDR*> (arrival.parameter);

            if (arrival.kind == MIM_LONGDATA)
                sysex.push (reinterpret_cast<const std::uint8_t*> (header->lpData), header->dwBytesRecorded,
                            [this] (const std::uint8_t* bytes, std::size_t count) { deliver (bytes, (int) count); });
            else
                sysex.reset();   // the system cut that message short

            midiInAddBuffer (handle, header, sizeof (MIDIHDR));
        }

        void deliver (const std::uint8_t* bytes, int count)
        {
            receiver.handleIncomingMidiMessage (identifier, juce::MidiMessage (bytes, count, juce::Time::getMillisecondCounterHiRes() * 0.001));
        }

        MidiPortReceiver& receiver;
        const juce::String identifier;
        HMIDIIN handle = nullptr;
        std::array<Buffer, 16> buffers;

        std::mutex deliveryLock;
        bool started = false, receiving = false;
        SysexAssembler sysex;               // the delivering thread's alone

        std::mutex queueLock;
        std::condition_variable arrived;
        std::vector<Arrival> arrivals;
        bool quit = false;
        std::thread deliverer;
    };
}

std::unique_ptr<MidiInputPort> openWinMmInput (const juce::String& identifier, MidiPortReceiver& receiver)
{
    // WinMM opens by position in its list, which juce::MidiInput lists in order.
    const auto devices = juce::MidiInput::getAvailableDevices();

    for (int index = 0; index < devices.size(); ++index)
    {
        if (devices[index].identifier == identifier)
        {
            auto port = std::make_unique<WinMmInputPort> ((UINT) index, identifier, receiver);
            return port->isOpen() ? std::move (port) : nullptr;
        }
    }

    return nullptr;
}

#else

std::unique_ptr<MidiInputPort> openWinMmInput (const juce::String&, MidiPortReceiver&)
{
    return nullptr;
}

#endif
