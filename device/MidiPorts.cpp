#include "MidiPorts.h"

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
#endif

#include <mutex>

namespace
{
    std::mutex installedLock;
    std::shared_ptr<MidiPortSystem> installed;

    juce::Array<MidiPortInfo> toPortInfos (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::Array<MidiPortInfo> ports;

        for (auto& device : devices)
            ports.add ({ device.name, device.identifier });

        return ports;
    }

    class SystemInputPort final : public MidiInputPort,
                                  private juce::MidiInputCallback
    {
    public:
        SystemInputPort (const juce::String& identifier, MidiPortReceiver& portReceiver)
            : receiver (portReceiver),
              input (juce::MidiInput::openDevice (identifier, this))
        {
        }

        bool isOpen() const                       { return input != nullptr; }
        void start() override                     { input->start(); }
        void stop() override                      { input->stop(); }
        juce::String getIdentifier() const override { return input->getIdentifier(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
        {
            receiver.handleIncomingMidiMessage (source->getIdentifier(), message);
        }

        MidiPortReceiver& receiver;
        std::unique_ptr<juce::MidiInput> input;
    };

    class SystemOutputPort final : public MidiOutputPort
    {
    public:
        explicit SystemOutputPort (std::unique_ptr<juce::MidiOutput> openOutput) : output (std::move (openOutput)) {}

        ~SystemOutputPort() override
        {
            output->stopBackgroundThread();
            output->clearAllPendingMessages();
        }

        void sendMessageNow (const juce::MidiMessage& message) override  { output->sendMessageNow (message); }
        juce::String getIdentifier() const override                        { return output->getIdentifier(); }

    private:
        std::unique_ptr<juce::MidiOutput> output;
    };

   #if JUCE_LINUX
    // A machine without a sequencer simply has no ports; ALSA need not say so on stderr.
    void ignoreAlsaError (const char*, int, const char*, int, const char*, ...) {}
   #endif
}

MidiPortSystem& MidiPortSystem::get()
{
    const std::lock_guard<std::mutex> lock (installedLock);

    if (installed == nullptr)
        installed = std::make_shared<SystemMidiPorts>();

    return *installed;
}

void MidiPortSystem::install (std::shared_ptr<MidiPortSystem> system)
{
    const std::lock_guard<std::mutex> lock (installedLock);
    installed = std::move (system);
}

//==============================================================================
SystemMidiPorts::SystemMidiPorts()
{
   #if JUCE_LINUX
    snd_lib_error_set_handler (ignoreAlsaError);
   #endif
}

juce::Array<MidiPortInfo> SystemMidiPorts::getInputs()   { return toPortInfos (juce::MidiInput::getAvailableDevices()); }
juce::Array<MidiPortInfo> SystemMidiPorts::getOutputs()  { return toPortInfos (juce::MidiOutput::getAvailableDevices()); }

std::unique_ptr<MidiInputPort> SystemMidiPorts::openInput (const juce::String& identifier, MidiPortReceiver& receiver)
{
    if (identifier.isEmpty())
        return nullptr;

    auto port = std::make_unique<SystemInputPort> (identifier, receiver);
    return port->isOpen() ? std::move (port) : nullptr;
}

std::unique_ptr<MidiOutputPort> SystemMidiPorts::openOutput (const juce::String& identifier)
{
    if (identifier.isEmpty())
        return nullptr;

    auto output = juce::MidiOutput::openDevice (identifier);
    return output != nullptr ? std::make_unique<SystemOutputPort> (std::move (output)) : nullptr;
}
