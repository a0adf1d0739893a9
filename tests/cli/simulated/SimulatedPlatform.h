#pragma once

#include "cli/Cli.h"
#include "sim/SimulatedInterface.h"
#include "sim/VirtualMidiPorts.h"

#include <atomic>
#include <memory>
#include <vector>

/*
    The MIDI service of qxport_simulated: virtual ports with simulated interfaces instead of the system's, for the
    command line exactly as `qxport` runs it. A test build only: the real tool never links the simulated interface.

    A description, as QXPORT_SIM gives it, says what is plugged in: "" for nothing, "no-midi-service" for a system without MIDI, or
    interfaces separated by ';', each a model and its settings and misbehaviour separated by ',':

        q4,serial=0000012A00003F4100000007,fw=1.3,routing=10/0F/01/02,channels=0/8001/0/0,messages=F8+FE/0/90/0

        q2|q4|q6|q8           the model
        serial=24 hex digits  its serial number
        fw=MAJOR.MINOR        its firmware version
        routing=HEX/...       routing byte per input
        channels=HEX/...      channel filter mask per input
        messages=HEX+HEX/...  message filter status bytes per input ("0" for none)
        bootloader            waiting in its bootloader at start
        silent                answers nothing
        drop=N, corrupt=N     the next N replies are lost, or carry a wrong checksum
        drop-at=N, corrupt-at=N     the reply to the tool's N-th request is lost, or carries a wrong checksum
        delay=MS              every reply leaves that late
        fail-icsp=SUB:STATUS:PASS   the bootloader step SUB answers STATUS after PASS good ones
        forget-settings       its settings go back to their defaults when new firmware is programmed
        restart-delay=MS      its ports take that long to come back on a restart (default 200 ms)
        joins-restart         another program sends it to its bootloader when the tool restarts another interface
        unplug-at=N           unplugged when the tool sends its N-th request to it
        interrupt-at=N        Ctrl-C (SIGINT) to this process when the tool sends its N-th request to it
        console-event-at=N:EVENT    on Windows, the console event (break, close, logoff, shutdown) handed to the tool's
                              handler on a thread of its own at the N-th request; as the system does, the process
                              ends when the handler returns, unless it handled a break
        back-when=FILE        after a successful FINISH, the new firmware starts only once FILE exists

    QXPORT_SIM_STATE=FILE: at the end, what every interface holds, as JSON (see writeState).

    QXPORT_SIM_FILE_SIZE_LIMIT=BYTES: while the command runs, no file may grow past that size (RLIMIT_FSIZE), as on
    a full disk; 0 makes every write fail. SIGXFSZ is left as the tool sets it. Output to a file is stopped too, so
    the tests read the output through pipes.

    With keepAcrossRuns, a test runs the command line several times in its own process on the same interfaces, which
    stay plugged and hold what the last run left, as a real interface would between two commands.
*/
class SimulatedPlatform final : public qxcli::Platform
{
public:
    explicit SimulatedPlatform (const juce::String& description, bool keepAcrossRuns = false);
    ~SimulatedPlatform() override;

    bool hasMidiService (juce::String& whyNot) override;
    void start() override;
    void stop() override;

    /** One simulated interface with the test's wishes for it; the counts and faults hold for one run. */
    struct Device
    {
        std::unique_ptr<SimulatedInterface> interface;
        bool startInBootloader = false;
        bool forgetSettingsOnUpgrade = false;
        bool joinsRestart = false;
        int unplugAt = -1;
        int interruptAt = -1;
        int consoleEventAt = -1;
        unsigned long consoleEvent = 0;
        int dropAt = -1;
        int corruptAt = -1;
        juce::String backWhen;
        std::atomic<int> requestsSent { 0 };

        // The first and the last programming step it was sent, as numbered among the requests to every interface: whether
        // the programming of several overlapped, whatever the speed of the machine.
        std::atomic<int> firstProgrammingStep { -1 }, lastProgrammingStep { -1 };
    };

    /** The interfaces, in the description's order; there once the first run has started. */
    std::vector<std::unique_ptr<Device>>& getDevices()    { return devices; }

    /** Plugs an interface in again, as a user does after it went away. */
    void plugBack (Device& device);

private:
    std::unique_ptr<Device> makeDevice (const juce::String& text);
    void sendToBootloader (SimulatedInterface& sim);
    void observeRequest (const juce::String& destination, const juce::MidiMessage& message);
    void writeState (const juce::File& file);
    void limitFileSize();
    void liftFileSizeLimit();

    const juce::String interfacesWanted;
    const bool keep;
    std::shared_ptr<VirtualMidiPorts> ports = std::make_shared<VirtualMidiPorts>();
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<juce::Timer>> gates;
    bool stopped = false;      // touched on the message thread only
    std::atomic<int> requestsToAll { 0 };
    unsigned long long limitBefore = ~0ull;
    bool limited = false;
};
