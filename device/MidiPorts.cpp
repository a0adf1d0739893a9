#include "MidiPorts.h"

#include "AppInfo.h"

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
#endif

#include <mutex>

namespace
{
    std::mutex installedLock;
    std::shared_ptr<MidiPortSystem> installed;

   #if ! JUCE_LINUX
    juce::Array<MidiPortInfo> toPortInfos (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::Array<MidiPortInfo> ports;

        for (auto& device : devices)
            ports.add ({ device.name, device.identifier });

        return ports;
    }
   #endif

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

#if JUCE_LINUX
/**
    Lists the sequencer's ports through one client that lives as long as the tool. juce::MidiInput and
    juce::MidiOutput list through a client made for the occasion when no port is open, so a search once a
    second would make every patchbay see a client appear and vanish once a second. The ports and identifiers
    ("client-port") are those juce::MidiInput and juce::MidiOutput open.
*/
class SystemMidiPorts::Lister
{
public:
    ~Lister()
    {
        if (sequencer != nullptr)
            snd_seq_close (sequencer);
    }

    juce::Array<MidiPortInfo> list (bool inputs)
    {
        const std::lock_guard<std::mutex> guard (lock);
        juce::Array<MidiPortInfo> ports;

        // Opened on first use and again after a failure, so a sequencer that appears later is found.
        if (sequencer == nullptr && snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        {
            sequencer = nullptr;
            return ports;
        }

        if (! named)
        {
            snd_seq_set_client_name (sequencer, appinfo::name);
            named = true;
        }

        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca (&client);
        snd_seq_port_info_alloca (&port);

        const auto ownClient = snd_seq_client_id (sequencer);
        const auto wanted = (unsigned int) (inputs ? SND_SEQ_PORT_CAP_SUBS_READ : SND_SEQ_PORT_CAP_SUBS_WRITE);
        snd_seq_client_info_set_client (client, -1);

        while (snd_seq_query_next_client (sequencer, client) == 0)
        {
            const auto clientId = snd_seq_client_info_get_client (client);

            if (clientId == ownClient)
                continue;

            snd_seq_port_info_set_client (port, clientId);
            snd_seq_port_info_set_port (port, -1);

            while (snd_seq_query_next_port (sequencer, port) == 0)
                if ((snd_seq_port_info_get_capability (port) & wanted) != 0)
                    ports.add ({ juce::String::fromUTF8 (snd_seq_port_info_get_name (port)),
                                 juce::String (clientId) + "-" + juce::String (snd_seq_port_info_get_port (port)) });
        }

        return ports;
    }

private:
    std::mutex lock;
    snd_seq_t* sequencer = nullptr;
    bool named = false;
};
#endif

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
    lister = std::make_unique<Lister>();
   #endif
}

SystemMidiPorts::~SystemMidiPorts() = default;

#if JUCE_LINUX
juce::Array<MidiPortInfo> SystemMidiPorts::getInputs()   { return lister->list (true); }
juce::Array<MidiPortInfo> SystemMidiPorts::getOutputs()  { return lister->list (false); }
#else
juce::Array<MidiPortInfo> SystemMidiPorts::getInputs()   { return toPortInfos (juce::MidiInput::getAvailableDevices()); }
juce::Array<MidiPortInfo> SystemMidiPorts::getOutputs()  { return toPortInfos (juce::MidiOutput::getAvailableDevices()); }
#endif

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
