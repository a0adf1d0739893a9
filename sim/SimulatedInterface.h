#pragma once

#include "device/SysexCodec.h"
#include "sim/PortHost.h"
#include "sim/VirtualMidiPorts.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

/**
    One Q2PORT/Q4PORT/Q6PORT/Q8PORT Pro as the tool meets it through MIDI ports: identity,
    settings tables, flash and bootloader, answering SysEx requests on its own thread.

    Behaviour where the protocol leaves the device free:
    - A request that is malformed (length, F7, header, checksum), unknown in the current mode,
      addressed to another product (product byte neither 0x00 nor its own), has a wrong count byte
      or an input index outside the product gets no reply and changes nothing.
    - The application understands SYSTEM, INFO, READ and WRITE; the bootloader INFO and ICSP.
    - ICSP steps run in order: START, CONFIRM (erases the application area), then ADDRESS/DATA pairs,
      then FINISH_SUCCESS. A step out of that order, an address outside the application area or not
      word-aligned, or a DATA whose words would run past the flash, is answered with a non-zero status
      and changes nothing.
    - After a successful FINISH the application restarts with the version found in the new image:
      the first product marker C0 DE FA CE pp MA MI 56 C0 DE FA CE in the application area (pp not FF)
      whose byte 7 is 'V' (0x56) gives major MA and minor MI (each 0..15). Without one the old version stays.
    - Unplugged after CONFIRM and before FINISH, it comes back in its bootloader: the application is gone.

    All methods are thread-safe.
*/
class SimulatedInterface final : private juce::Thread
{
public:
    using Bytes = sysex::Bytes;
    using SerialNumber = std::array<std::uint32_t, 3>;
    using RoutingTable = std::array<std::uint8_t, 8>;
    using ChannelFilters = std::array<std::uint16_t, 8>;
    using MessageFilterList = std::array<std::uint8_t, sysex::messageFilterSlots>;
    using MessageFilters = std::array<MessageFilterList, 8>;

    struct Version
    {
        int majorNumber = 0, minorNumber = 0;
    };

    static constexpr std::uint32_t applicationStart = 0x2800;
    static constexpr Version bootloaderVersion { 1, 0 };

    // Status bytes of the bootloader's ICSP replies.
    enum : std::uint8_t
    {
        icspOk = 0,
        icspOutOfSequence = 0x01,
        icspAddressOutOfRange = 0x02,
        icspBadWordCount = 0x03
    };

    /** productKind 1..4: Q2PORT, Q4PORT, Q6PORT, Q8PORT Pro. Starts with the default routing and empty filters. */
    explicit SimulatedInterface (int productKind);
    ~SimulatedInterface() override;

    //==============================================================================
    /**
        Adds its ports (application or bootloader, as it would boot) to the host. inBootloader: it boots straight
        into its bootloader, as after the tool's restart request; the application stays and comes back on a replug.
    */
    void plug (PortHost& host, bool inBootloader = false);

    /** Removes its ports; replies and restarts still on their way are lost. */
    void unplug();

    bool isPlugged() const;
    bool isInBootloader() const;

    /** The port pair that carries the protocol in the current mode; empty while unplugged or restarting. */
    juce::String getProtocolInputIdentifier() const;
    juce::String getProtocolOutputIdentifier() const;

    /** All its current input identifiers, protocol port first. */
    juce::StringArray getInputIdentifiers() const;

    /** Names of the ports of a product in application mode: the first pair carries the protocol. */
    static juce::StringArray inputNamesOf (int productKind);
    static juce::StringArray outputNamesOf (int productKind);
    static juce::String bootloaderPortName();

    //==============================================================================
    int getProductKind() const noexcept         { return kind; }
    std::uint8_t getProductCode() const noexcept;
    int getPortCount() const noexcept           { return 2 * kind; }
    std::size_t getFlashSize() const noexcept   { return flashSize; }

    void setSerialNumber (const SerialNumber& serial);
    SerialNumber getSerialNumber() const;
    void setFirmwareVersion (Version version);
    Version getFirmwareVersion() const;

    //==============================================================================
    static RoutingTable defaultRoutingOf (int productKind);

    RoutingTable getRoutingTable() const;
    void setRoutingTable (const RoutingTable& table);
    ChannelFilters getChannelFilters() const;
    void setChannelFilters (const ChannelFilters& masks);
    MessageFilters getMessageFilters() const;
    void setMessageFilters (const MessageFilters& lists);

    /** Bytes of flash; addresses past the end read as nothing. */
    Bytes readFlash (std::uint32_t address, std::size_t count) const;

    /** Puts bytes into the flash as a programmer at the factory would: no ICSP, the version stays. Past the end is cut off. */
    void writeFlash (std::uint32_t address, const Bytes& bytes);

    /**
        False once CONFIRM has erased the application and no FINISH has followed: it then boots into its bootloader.
        Setting it takes effect at the next plug.
    */
    bool hasApplication() const;
    void setHasApplication (bool present);

    //==============================================================================
    /** Every message the tool sent to its protocol port, in order, well-formed or not. */
    std::vector<Bytes> getReceivedRequests() const;
    int getReceivedRequestCount() const;
    void clearReceivedRequests();

    /** Every reply it sent, in order, as it went out (after any corruption); a duplicated reply appears twice. */
    std::vector<Bytes> getSentReplies() const;

    //==============================================================================
    /** A silent device takes requests in but neither acts on them nor answers; what arrived before still runs. */
    void setSilent (bool shouldBeSilent);

    /** The next count replies are lost after the request has been acted on. */
    void dropNextReplies (int count);

    /** Every reply leaves this many milliseconds after its request was handled. */
    void setReplyDelay (int milliseconds);

    /**
        Paces the link like a real cable: a reply arrives no sooner than the request's and the reply's
        bytes take at this rate after the request was sent. 0 (the default) is an instant link.
    */
    void setWireRate (double bytesPerSecond);

    /** The next count replies carry a wrong checksum. */
    void corruptNextReplies (int count);

    /** The next count settings replies name the next input index (and, for reads, carry its data). */
    void answerNextForOtherInput (int count);

    /** The next count replies are sent twice, back to back. */
    void duplicateNextReplies (int count);

    /** The next count replies go out on that source instead of the protocol port. */
    void divertNextReplies (int count, const juce::String& sourceIdentifier);

    /** Sends a message on the protocol port (or the given source) from its own thread. */
    void sendRaw (const Bytes& message, const juce::String& sourceIdentifier = {});

    /** A SysEx of another manufacturer on the protocol port. */
    void sendUnrelatedSysex();

    /** A SysEx of this protocol's header and reply flag, longer than any receive buffer of 256 bytes. */
    void sendOversizedSysex (int length = 300);

    /** Time between the old ports vanishing and the new ones appearing on a restart (default 200 ms). */
    void setRestartDelay (int milliseconds);

    /** The ICSP request with that sub-command, after passFirst of them were answered normally, gets this status. */
    void failIcspStep (int subCommand, std::uint8_t status, int passFirst = 0);

    /** The same, answered with FINISH_ERROR instead. */
    void finishErrorAtIcspStep (int subCommand, int passFirst = 0);

private:
    //==============================================================================
    enum class Mode { application, bootloader };

    struct OutgoingReply
    {
        Bytes bytes;
        juce::String source;    // empty: the protocol port at the time of sending
        int copies = 1;
    };

    struct Job
    {
        double dueMs;
        std::uint64_t order;
        std::uint64_t generation;
        std::function<void()> action;
    };

    struct IcspFault
    {
        int subCommand = -1;
        int passFirst = 0;
        bool finishError = false;
        std::uint8_t status = 0;
    };

    void run() override;
    void schedule (double delayMs, std::function<void()> action);
    void receive (const juce::MidiMessage& message);
    void handleRequest (const Bytes& request, double sentAtMs);
    bool isWellFormedRequest (const Bytes& request, Mode mode) const;
    Bytes applicationReply (const Bytes& request);
    Bytes bootloaderReply (const Bytes& request, bool& finished);
    Bytes settingsReply (int command, int block, int input) const;
    std::uint8_t runIcspStep (int subCommand, const Bytes& request);
    OutgoingReply applyMisbehaviour (Bytes reply);
    void sendReply (const OutgoingReply& reply);
    void deliver (const juce::String& source, const Bytes& bytes);
    void restartInto (Mode mode);
    void addPortsFor (Mode mode);
    void removeCurrentPorts();
    void readVersionFromImage();

    //==============================================================================
    const int kind;
    const std::size_t flashSize;

    // Serialises plug, unplug and restarts: they call into the port system, so no other lock is held then.
    juce::CriticalSection portChangeLock;

    // Guards everything below; never held while calling into the port system.
    mutable juce::CriticalSection lock;

    PortHost* ports = nullptr;
    bool plugged = false;
    Mode mode = Mode::application;
    bool applicationValid = true;
    juce::StringArray inputIds, outputIds;

    SerialNumber serialNumber { 0x0000012A, 0x00003F41, 0x00000007 };
    Version firmwareVersion { 1, 0 };
    RoutingTable routing {};
    ChannelFilters channelFilters {};
    MessageFilters messageFilters {};
    std::vector<std::uint8_t> flash;

    enum class IcspStage { idle, started, confirmed };
    IcspStage icspStage = IcspStage::idle;
    std::uint32_t icspAddress = 0;
    bool icspAddressSet = false;

    std::vector<Bytes> receivedRequests;
    std::vector<Bytes> sentReplies;

    bool silent = false;
    int repliesToDrop = 0, repliesToCorrupt = 0, repliesForOtherInput = 0, repliesToDuplicate = 0, repliesToDivert = 0;
    juce::String divertSource;
    int replyDelayMs = 0;
    double wireBytesPerSecond = 0.0;
    int restartDelayMs = 200;
    IcspFault icspFault;

    std::deque<Job> jobs;
    std::uint64_t nextJobOrder = 0;
    std::uint64_t generation = 0;
    juce::WaitableEvent jobAdded;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SimulatedInterface)
};
