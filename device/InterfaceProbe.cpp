#include "InterfaceProbe.h"

#include "ReplyMeaning.h"

InterfaceProbe::InterfaceProbe (const juce::String& inputIdentifier, const juce::String& outputIdentifier, int listedKind,
                                int timeoutMs, Answer whenDone)
    : answer (std::move (whenDone))
{
    if (! transport.openInput (inputIdentifier) || ! transport.openOutput (outputIdentifier))
    {
        // Told later, as an answer is: the caller is still building the probe.
        transport.callAfterAtLeast (0, [this] { finish (std::nullopt); });
        return;
    }

    opened = true;
    const auto frame = sysex::frame (products::codeOf (listedKind), SYSX_CMD_INFO, 0);
    RequestInFlight question;
    question.command = SYSX_CMD_INFO;
    question.subCommand = 0;
    transport.send (juce::MidiMessage::createSysExMessage (frame.data() + 1, (int) frame.size() - 2), question, timeoutMs);
}

InterfaceProbe::~InterfaceProbe()
{
    transport.closeInput();
    transport.closeOutput();
}

void InterfaceProbe::replyQueued()
{
    while (auto arrival = transport.takeReply())
    {
        if (done)
            continue;

        const auto& reply = arrival->bytes;
        const auto check = sysex::checkReply (reply.data(), reply.size(), 0);

        // Only the answer to the question: anything else the interface says meanwhile (another link's replies) is not.
        // Telling it is the last this does.
        if (check.result == SYSX_OK && check.command == SYSX_CMD_INFO && reply.size() >= sysex::infoReplyLength)
            return finish (replies::identityInInfo (reply.data()));
    }
}

void InterfaceProbe::finish (const std::optional<DeviceIdentity>& identity)
{
    if (done)
        return;

    done = true;
    transport.forget();
    transport.closeInput();
    transport.closeOutput();

    if (answer != nullptr)
        answer (identity);
}
