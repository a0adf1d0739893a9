/*
 * Drives an UpgradeSequencer through a fake link and bootloader, checking every action it asks for
 * and the state it reports. The Link fixture turns each returned Action into a line of a text log
 * and remembers the request in flight and the pending wait. runUntil then answers that request
 * with success, or lets that wait elapse, until the upgrade finishes. The clock moves only when a
 * wait is due, so each expected log spells out exact delays. Tests compare whole logs, the bytes
 * carried by DATA requests, the flash state and the finish codes for normal runs, failures,
 * cancellation and a buffer changed mid-upgrade.
 */
#include "device/UpgradeSequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

using Action = UpgradeSequencer::Action;
using Kind = Action::Kind;
using FlashState = UpgradeSequencer::FlashState;

namespace
{
    // Product kind every Link hands to setProduct before begin; the text passed to begin names a
    // Q4PORT Pro to go with it.
    constexpr int q4port = 2;
    // The serial the sequencer waits for; each field written as eight hex digits gives the tail of
    // the product text passed to begin, 0x12A becoming 0000012A.
    const UpgradeSequencer::SerialNumber restarted { 0x12A, 0x3F41, 0x7 };

    // A pattern that differs between 256-byte blocks, so a chunk sent twice or at the wrong
    // address shows up in the comparison: byte 0 is 0 while byte 256 is (1792 + 1) truncated to
    // 0x01.
    std::vector<std::uint8_t> imageBytes (std::size_t length)
    {
        std::vector<std::uint8_t> bytes (length);

        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = (std::uint8_t) (i * 7 + (i >> 8));

        return bytes;
    }

    /**
        The link and the bootloader around a sequencer, on a clock that moves only when a wait is over: what it is told
        to do is written to the log, a request is answered with success unless the test says otherwise, and every wait
        is first called a millisecond early, when it must send nothing.
    */
    struct Link
    {
        // The product is set here, before any begin a test makes.
        Link()      { sequencer.setProduct (q4port); }

        // With restartFirst the sequencer begins by restarting the application and waiting for a
        // bootloader; without it the test acts as if the bootloader is already there and starts
        // programming at once.
        void begin (const std::vector<std::uint8_t>& bytes, std::uint32_t length, bool restartFirst)
        {
            // The whole buffer size and the image length go in separately, so a buffer longer than
            // the image can be tested.
            take (sequencer.begin (bytes.data(), bytes.size(), length, restarted, "Q4PORT Pro 0000012A00003F4100000007", restartFirst));

            if (! restartFirst)
                take (sequencer.startProgramming());
        }

        // Turns each action into a log line, except status texts, which go to statuses; a wait or
        // send is also remembered for runUntil, and finish records the result code.
        void take (const UpgradeSequencer::Actions& actions)
        {
            // Picked by the stage's integer value, so this order is read as the order of the stage
            // values.
            const char* const stages[] = { "restarting", "waitingForBootloader", "starting", "confirming", "writing", "finishing" };

            for (const auto& a : actions)
            {
                switch (a.kind)
                {
                    case Kind::showStatus:        statuses.add (a.text); break;
                    case Kind::enterStage:        log.add (juce::String ("stage ") + stages[(int) a.stage]); break;
                    case Kind::reportProgress:    log.add ("progress " + juce::String (a.bytesDone) + "/" + juce::String (a.bytesTotal)); break;
                    case Kind::restart:           log.add ("restart, look again after " + juce::String (a.delayMs)); break;
                    case Kind::lookForBootloader: log.add ("look"); break;
                    case Kind::leaveAlone:        log.add ("leave " + a.text); break;
                    case Kind::warn:              log.add ("warn"); break;
                    // Logged as a delay from now, so a wait due at 10500 while now is 10000 reads
                    // "wait 500"; only the latest wait is kept.
                    case Kind::wait:              log.add ("wait " + juce::String (juce::roundToInt (a.dueMs - now))); wait = a; break;
                    case Kind::send:              sent (a); break;

                    case Kind::finish:
                        // An action with showResult false is logged with " quietly", as the
                        // failure cases expect for a bootloader that never answered.
                        log.add ("finish " + juce::String (a.code) + (a.showResult ? "" : " quietly"));
                        result = a.code;
                        break;
                }
            }
        }

        // Logs a request by name, keeps the address an ADDRESS sets, checks that each DATA
        // continues where the last one stopped, and appends its words to data low byte first, so
        // 0x12345678 becomes 78 56 34 12.
        void sent (const Action& request)
        {
            // Indexed straight by the subcommand value; the "?" entries fill values no request
            // here is expected to use.
            const char* const names[] = { "START", "CONFIRM", "?", "ADDRESS", "DATA", "?", "FINISH" };
            auto line = juce::String (names[request.subCommand]);

            if (request.subCommand == SYSX_CMD_ICSP_ADDRESS)
            {
                ASSERT_EQ (request.wordCount, 1);
                chunkAddress = request.words[0];
                line << " " << juce::String::toHexString ((juce::int64) chunkAddress);
            }

            if (request.subCommand == SYSX_CMD_ICSP_DATA)
            {
                ASSERT_EQ (request.wordCount, sysex::dataWordsPerChunk);
                // For example the third DATA must follow an ADDRESS of applicationStart + 512 when
                // 512 bytes have already been collected.
                EXPECT_EQ (chunkAddress, products::applicationStart + (std::uint32_t) data.size()) << "chunks follow each other";

                for (std::size_t k = 0; k < request.wordCount; ++k)
                    for (int shift = 0; shift < 32; shift += 8)
                        data.push_back ((std::uint8_t) (request.words[k] >> shift));
            }

            log.add (line);
            // Only one request is kept in flight; runUntil answers it before it lets any wait
            // elapse.
            inFlight = request;
        }

        /** The bootloader answers the request in flight with success. */
        void answer()
        {
            const auto sub = inFlight->subCommand;
            // Cleared before stepAnswered runs, because the answer may send the next request at
            // once and that request must not be wiped.
            inFlight.reset();
            // Only ADDRESS and DATA answers count as chained, by this check.
            EXPECT_EQ (sequencer.isChainedAnswer (sub), sub == SYSX_CMD_ICSP_ADDRESS || sub == SYSX_CMD_ICSP_DATA);
            take (sequencer.stepAnswered (sub));
        }

        /** The pending wait is over: nothing a millisecond early, its step at its time. */
        void elapse()
        {
            // Copied and cleared before the step runs, so a new wait the step asks for is the one
            // kept.
            const auto w = *wait;
            wait.reset();
            // One millisecond early the sequencer must only wait again for the same due time and
            // send nothing.
            now = w.dueMs - 1.0;
            const auto early = sequencer.waitElapsed (w.waitId);
            EXPECT_TRUE (early.size() == 1 && early[0].kind == Kind::wait && early[0].dueMs == w.dueMs) << "called early, it waits on";

            now = w.dueMs;
            take (sequencer.waitElapsed (w.waitId));
        }

        /** Answers and waits until the upgrade ends or the condition holds. */
        void runUntil (const std::function<bool()>& condition = [] { return false; })
        {
            // The condition is checked before each step, so the loop stops right after the line it
            // looks for is logged. With nothing in flight and nothing waiting, as while awaiting a
            // bootloader, it returns.
            while (! result.has_value() && ! condition())
            {
                if (inFlight.has_value())
                    answer();
                else if (wait.has_value())
                    elapse();
                else
                    return;
            }
        }

        // True when line is the latest log entry and appears exactly times times in the whole log,
        // which lets a test stop after, say, the second DATA.
        bool lastLogged (const juce::String& line, int times = 1) const
        {
            return log[log.size() - 1] == line && std::count (log.begin(), log.end(), line) == times;
        }

        // The only clock the sequencer sees; only elapse or a test moves it.
        double now = 10000.0;
        UpgradeSequencer sequencer { [this] { return now; } };
        juce::StringArray log, statuses;
        // inFlight is the last request sent and not yet answered; wait is the latest wait asked
        // for.
        std::optional<Action> inFlight, wait;
        std::optional<int> result;
        std::uint32_t chunkAddress = 0;
        std::vector<std::uint8_t> data;     // the words of the DATA requests, in order, as bytes
    };

    // The expected log from the programming stages to the end: a 500 ms wait before START, a 100
    // ms wait before CONFIRM, then progress, ADDRESS and DATA for each chunk. For 1000 bytes in
    // 256-byte chunks, progress is logged at 0, 256, 512 and 768 and again at 1000/1000.
    juce::String programmingLog (std::uint32_t length)
    {
        juce::StringArray steps { "stage starting", "wait 500", "START", "stage confirming", "wait 100", "CONFIRM", "stage writing" };

        for (std::uint32_t done = 0; done < length; done += UpgradeSequencer::chunkBytes)
            steps.addArray ({ "progress " + juce::String (done) + "/" + juce::String (length),
                              "ADDRESS " + juce::String::toHexString ((juce::int64) (products::applicationStart + done)), "DATA" });

        // Progress reports the full length even when the last chunk is only part filled.
        steps.addArray ({ "progress " + juce::String (length) + "/" + juce::String (length), "stage finishing", "FINISH", "finish 0" });
        return steps.joinIntoString (", ");
    }
}

//==============================================================================
TEST (UpgradeSequencer, StepsComeInOrderWithTheirWaits)
{
    // before is the log that comes ahead of programming; it is only set for the case that restarts
    // the application first.
    struct Case { const char* name; std::uint32_t length; bool restartFirst; juce::String before; };
    const Case cases[] = {
        { "from the bootloader", 1000, false, {} },
        { "an exact multiple of a chunk", 512, false, {} },
        { "from the application", 1000, true,
          "stage restarting, restart, look again after 1000, wait 20000, stage waitingForBootloader, look, " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Link link;
        auto& s = link.sequencer;
        link.begin (imageBytes (c.length), c.length, c.restartFirst);

        if (c.restartFirst)
        {
            // Still awaiting a bootloader after the restart, until startProgramming is called.
            EXPECT_TRUE (s.isAwaitingBootloader());
            link.take (s.restartPauseOver());
            // The expected serial answering gives no actions: starting to program is left to
            // startProgramming, called next.
            EXPECT_TRUE (s.bootloaderAnswered (restarted, "itself").empty());
            link.take (s.startProgramming());
            EXPECT_FALSE (s.isAwaitingBootloader());
        }

        EXPECT_EQ (s.flashState(), FlashState::untouched);
        // Stops right after START is logged, before it is answered, so the state seen is the one
        // set as the request goes out.
        link.runUntil ([&] { return link.log.contains ("START"); });
        EXPECT_EQ (s.flashState(), FlashState::incomplete) << "once START has gone out";
        link.runUntil ([&] { return link.log.contains ("FINISH"); });
        EXPECT_EQ (s.flashState(), FlashState::programmed) << "once every block is acknowledged and FINISH has gone out";
        // With no condition it runs to the finish action.
        link.runUntil();

        EXPECT_EQ (link.log.joinIntoString (", "), c.before + programmingLog (c.length));
        EXPECT_FALSE (s.isUpgrading());
        // The step is back at Start once the upgrade ends, and the flash state stays programmed.
        EXPECT_EQ (s.step(), UpgradeStep::Start) << "the next upgrade begins at START";
        EXPECT_EQ (s.flashState(), FlashState::programmed);
    }
}

TEST (UpgradeSequencer, TheChunksCoverTheImageExactly)
{
    // length is the image the sequencer is told about and copied the buffer it is handed, filled
    // past the image with past.
    struct Case { const char* name; std::uint32_t length; std::size_t copied; std::uint8_t past; };
    const Case cases[] = {
        { "one chunk", 256, 256, 0 },
        { "a last chunk part filled, the copy ending with the image", 1000, 1000, 0 },
        // The link hands over the whole buffer: the last chunk carries what it holds past the image.
        { "a last chunk part filled from a longer buffer", 1000, 4096, 0xA5 },
        { "a multiple of a chunk", 1024, 4096, 0xA5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto bytes = imageBytes (c.length);
        // Pads the buffer with past up to copied; with copied equal to length nothing changes.
        bytes.resize (c.copied, c.past);

        Link link;
        link.begin (bytes, c.length, false);
        link.runUntil();
        ASSERT_EQ (link.result, SYSX_OK);

        // Rounds up: (1000 + 255) / 256 gives 4 chunks when chunkBytes is 256.
        const auto chunks = (c.length + UpgradeSequencer::chunkBytes - 1) / UpgradeSequencer::chunkBytes;
        auto expected = bytes;
        // Truncates a longer buffer to the chunks sent, or pads with 0xFF: for 1000 bytes in a
        // 4096 buffer, bytes 1000 to 1023 are 0xA5 from the buffer; for a 1000-byte buffer they
        // are 0xFF.
        expected.resize (chunks * UpgradeSequencer::chunkBytes, 0xFF);
        EXPECT_EQ (link.data, expected);
    }
}

TEST (UpgradeSequencer, WordsPastTheApplicationAreaAreErased)
{
    // A sequencer on its own, with a clock fixed at 0, since only fillChunk is exercised.
    UpgradeSequencer s ([] { return 0.0; });
    s.setProduct (1);
    const std::vector<std::uint8_t> bytes (products::imageCapacity, 0x5A);
    // The claimed length runs 100 bytes past the application area while the buffer holds enough.
    s.begin (bytes.data(), bytes.size(), s.appSize() + 100, restarted, "Q2PORT Pro", false);   // as a hand-made length might claim

    std::array<std::uint32_t, sysex::dataWordsPerChunk> words {};
    // A chunk starting 128 bytes before the application area's end: 64 words are returned, words 0
    // to 31 inside the area from the image and words 32 to 63 past it as 0xFF.
    ASSERT_EQ (s.fillChunk (products::applicationStart + s.appSize() - 128, words.data()), 64);
    EXPECT_EQ (words[31], 0x5A5A5A5Au);
    EXPECT_EQ (words[32], 0xFFFFFFFFu);
    EXPECT_EQ (words[63], 0xFFFFFFFFu);

    EXPECT_EQ (s.fillChunk (s.flashEnd(), words.data()), 0) << "no chunk at the flash end";
    EXPECT_EQ (s.fillChunk (0x2700, words.data()), 0) << "nor in the bootloader";
}

// The pending wait after begin is the deadline for a bootloader; answers from other serials are
// each left alone, a repeated one included, and the wait then ends the upgrade with
// bootloaderNotFound.
TEST (UpgradeSequencer, AnotherInterfacesBootloaderIsLeftAloneAndTheWaitGivesUpAtItsDeadline)
{
    Link link;
    auto& s = link.sequencer;
    link.begin (imageBytes (1000), 1000, true);
    // The deadline wait, kept before restartPauseOver replaces what the link holds.
    const auto giveUp = *link.wait;
    link.take (s.restartPauseOver());

    const UpgradeSequencer::SerialNumber a { 1, 2, 3 }, b { 4, 5, 6 };
    link.take (s.bootloaderAnswered (a, "Q4PORT Pro A"));
    link.take (s.bootloaderAnswered (a, "Q4PORT Pro A"));
    link.take (s.bootloaderAnswered (b, "Q2PORT Pro B"));

    EXPECT_EQ (link.log.joinIntoString (", "), "stage restarting, restart, look again after 1000, wait 20000, stage waitingForBootloader, look, "
                                               "leave Q4PORT Pro A, leave Q4PORT Pro A, leave Q2PORT Pro B");
    EXPECT_EQ (link.statuses[link.statuses.size() - 1],
               "Left alone the bootloader of another interface (Q2PORT Pro B); waiting for the Q4PORT Pro 0000012A00003F4100000007...");
    // Each passed-over bootloader is listed once, in the order first seen, though A answered
    // twice.
    EXPECT_EQ (s.bootloadersPassedOver(), "Q4PORT Pro A, Q2PORT Pro B");
    EXPECT_TRUE (s.isAwaitingBootloader());

    link.elapse();
    EXPECT_EQ (link.log[link.log.size() - 1], "finish " + juce::String (UpgradeSequencer::bootloaderNotFound));
    // The deadline fell where begin set it; the answers from other bootloaders did not push it
    // back.
    EXPECT_EQ (link.now, giveUp.dueMs);
    EXPECT_FALSE (s.isUpgrading());
    EXPECT_EQ (s.flashState(), FlashState::untouched);
    EXPECT_FALSE (link.log.contains ("START"));
    EXPECT_TRUE (s.resultText (UpgradeSequencer::bootloaderNotFound, false)
                     .contains ("within 20 s, and nothing was programmed; the bootloader of another interface (Q4PORT Pro A, Q2PORT Pro B) answered"));
}

// Calls startProgramming right after begin, without the restart pause, then lets the deadline
// fall: it must return nothing and programming carries on to SYSX_OK.
TEST (UpgradeSequencer, OnceItsBootloaderAnsweredTheDeadlineNoLongerCounts)
{
    Link link;
    auto& s = link.sequencer;
    link.begin (imageBytes (1000), 1000, true);
    const auto giveUp = *link.wait;
    link.take (s.startProgramming());

    link.now = giveUp.dueMs;
    EXPECT_TRUE (s.waitElapsed (giveUp.waitId).empty());
    EXPECT_TRUE (s.isUpgrading());
    link.runUntil();
    EXPECT_EQ (link.result, SYSX_OK);
}

TEST (UpgradeSequencer, AFailureEndsWithItsCodeAndSaysHowFarTheFlashGot)
{
    using Fault = std::function<void (Link&)>;
    // Each fault calls one sequencer entry point: replyFailed with a status, timedOut told whether
    // a request is in flight, or interfaceGone.
    const auto replyFails = [] (int status) { return Fault ([status] (Link& l) { l.take (l.sequencer.replyFailed (status)); }); };
    const Fault timesOut = [] (Link& l) { l.take (l.sequencer.timedOut (l.inFlight.has_value())); };
    const Fault goes = [] (Link& l) { l.take (l.sequencer.interfaceGone()); };

    struct Case
    {
        const char* name;
        bool restartFirst;
        juce::String stopAt;    // the step just logged, that many times
        int times;
        Fault fault;
        juce::String end;
        FlashState flash;
    };

    // end is the log produced by the fault alone. Timeouts and a lost interface give one code, a
    // warn following it where the interface goes, while after FINISH a garbled answer and a lost
    // interface both give -3. The flash state is untouched before START goes out, incomplete
    // after, and programmed once FINISH is out.
    const Case cases[] = {
        { "no bootloader says who it is",             true,  "look",     1, timesOut, "finish 118 quietly", FlashState::untouched },
        { "the interface goes while START waits",     false, "wait 500", 1, goes, "finish 118, warn", FlashState::untouched },
        { "status 3 while CONFIRM waits",             false, "wait 100", 1, replyFails (3), "finish 3", FlashState::incomplete },
        { "status 2 on CONFIRM",                      false, "CONFIRM",  1, replyFails (2), "finish 2", FlashState::incomplete },
        // 0x73 is also the tool's own "nothing pending"; from the bootloader it is a failure like any other.
        { "status 73h on the second DATA",            false, "DATA",     2, replyFails (0x73), "finish 115", FlashState::incomplete },
        { "no answer to the second ADDRESS",          false, "ADDRESS 2900", 1, timesOut, "finish 118", FlashState::incomplete },
        { "the interface goes mid-programming",       false, "DATA",     3, goes, "finish 118, warn", FlashState::incomplete },
        { "FINISH_ERROR",                             false, "FINISH",   1, replyFails (SYSX_ERR_ICSP_FINISH), "finish 121", FlashState::programmed },
        { "the answer to FINISH garbled",             false, "FINISH",   1, replyFails (SYSX_ERR_CHECKSUM), "finish -3", FlashState::programmed },
        { "the interface restarts after FINISH",      false, "FINISH",   1, goes, "finish -3", FlashState::programmed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Link link;
        auto& s = link.sequencer;
        link.begin (imageBytes (1000), 1000, c.restartFirst);

        if (c.restartFirst)
            link.take (s.restartPauseOver());

        // Stops with the fault's target in flight or its wait pending, for example after the
        // second DATA has gone out unanswered.
        link.runUntil ([&] { return link.lastLogged (c.stopAt, c.times); });
        ASSERT_TRUE (link.lastLogged (c.stopAt, c.times));
        // Only log lines added from here on, which the fault alone causes, are compared with end.
        const auto before = link.log.size();

        // A status from the bootloader ends the upgrade with that code, so 0x73 is logged as 115
        // in decimal.
        c.fault (link);
        juce::StringArray end;

        for (int i = before; i < link.log.size(); ++i)
            end.add (link.log[i]);

        EXPECT_EQ (end.joinIntoString (", "), c.end);
        EXPECT_EQ (s.flashState(), c.flash);
        EXPECT_FALSE (s.isUpgrading());
        EXPECT_EQ (s.step(), UpgradeStep::Start);

        // A step that waited for its delay is stale: nothing more goes out.
        if (link.wait.has_value())
        {
            // The pending wait is taken as due at once.
            link.now = link.wait->dueMs;
            EXPECT_TRUE (s.waitElapsed (link.wait->waitId).empty());
        }
    }
}

TEST (UpgradeSequencer, AnAnswerToSTARTThatFailsItsChecksIsLeftToSTARTsTimeOut)
{
    Link link;
    auto& s = link.sequencer;
    link.begin (imageBytes (1000), 1000, false);
    // START is out and unanswered.
    link.runUntil ([&] { return link.lastLogged ("START"); });

    // Not the upgrade's failure yet: the link reports it as it would any reply's.
    EXPECT_TRUE (s.replyFailed (3).empty());
    // replyFailed returned nothing and the upgrade is still running, left for timedOut to end.
    EXPECT_TRUE (s.isUpgrading());
    EXPECT_FALSE (s.endsOnTimeout (false)) << "nothing answered, nothing in flight";
    // Whether a timeout ends the upgrade depends on whether a request is awaited, here START.
    EXPECT_TRUE (s.endsOnTimeout (true)) << "START awaited";

    link.take (s.timedOut (true));
    EXPECT_EQ (link.result, SYSX_ERR_TIMEOUT);
    // Incomplete rather than untouched, since START had already gone out.
    EXPECT_EQ (s.flashState(), FlashState::incomplete);
}

TEST (UpgradeSequencer, CancelledWhileAStepWaitsNothingMoreIsSent)
{
    struct Case { const char* name; juce::String waiting; FlashState flash; };
    const Case cases[] = {
        { "START waiting",   "wait 500", FlashState::untouched },
        { "CONFIRM waiting", "wait 100", FlashState::incomplete },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Link link;
        auto& s = link.sequencer;
        link.begin (imageBytes (1000), 1000, false);
        // Stops while START's or CONFIRM's delay is pending, before that request goes out.
        link.runUntil ([&] { return link.lastLogged (c.waiting); });
        ASSERT_TRUE (s.isProgramming());
        const auto sent = link.log.size();

        // Cancel finishes at once with the cancelled code; link.wait still holds the stale wait
        // afterwards.
        link.take (s.cancel());
        EXPECT_EQ (link.result, UpgradeSequencer::cancelled);
        EXPECT_TRUE (s.resultText (UpgradeSequencer::cancelled, true).startsWith ("Upgrade stopped. "));

        // Well past the due time, so a late wait is checked, not an early one.
        link.now = link.wait->dueMs + 1000.0;
        link.take (s.waitElapsed (link.wait->waitId));
        // The finish line from cancel is the only line added; the stale wait sent nothing.
        EXPECT_EQ (link.log.size(), sent + 1) << link.log.joinIntoString (", ");
        EXPECT_FALSE (s.isProgramming());
        // Untouched when START never went out, incomplete when CONFIRM was still waiting after
        // START.
        EXPECT_EQ (s.flashState(), c.flash);
        EXPECT_TRUE (s.cancel().empty()) << "nothing to stop any more";
    }
}

TEST (UpgradeSequencer, AnImageChangedDuringTheUpgradeIsNotWhatIsProgrammed)
{
    auto bytes = imageBytes (1000);
    // A copy of the image as it was when begin ran.
    const auto original = bytes;

    Link link;
    link.begin (bytes, 1000, false);
    // Stops after the second chunk's address, applicationStart + 256 logged as ADDRESS 2900, with
    // its DATA still to send.
    link.runUntil ([&] { return link.lastLogged ("ADDRESS 2900"); });

    // What the link loads next lands in its own buffer, the one the upgrade began with.
    std::fill (bytes.begin(), bytes.end(), std::uint8_t (0x11));
    link.runUntil();

    ASSERT_EQ (link.result, SYSX_OK);
    auto expected = original;
    // The original bytes padded with 0xFF to four 256-byte chunks; any 0x11 in the last chunks
    // would fail this.
    expected.resize (1024, 0xFF);
    EXPECT_EQ (link.data, expected);
}
