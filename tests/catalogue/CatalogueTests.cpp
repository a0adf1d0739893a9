/*
 * Checks the firmware download path from catalogue text to fetched bytes. Pure functions are
 * checked first: parseCatalogue choosing a release for a product kind, firmwareversion::compare
 * ordering version strings, and the address rules isAllowedAddress, mayFollowRedirect and
 * resolveRedirect that decide each hop. The Download fixture then runs a real FileDownloadThread
 * against a LocalHttpServer on loopback, covering redirects, cut-off bodies, the size bound and
 * failure causes. The last tests go through a DeviceRig's main component and watch its status
 * text. Each case table carries a label that is streamed into the failure message, so a failing
 * row names itself.
 */
#include "firmware/FileDownloadThread.h"
#include "firmware/FirmwareVersion.h"
#include "support/DeviceRig.h"
#include "sim/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <mutex>

using testing_support::pumpUntil;

namespace
{
    // Defaults to kind 1, which the cases below show selecting "q2portpro" releases, and passes an
    // empty third argument so only the JSON and kind vary.
    FirmwareEntry parse (const juce::String& json, int kind = 1)
    {
        return FileDownloadThread::parseCatalogue (json, kind, {});
    }

    // Flattens every field into one pipe-separated string so a case checks the whole entry in one
    // comparison; empty fields leave nothing between the pipes, e.g. "||||not valid" when nothing
    // matched.
    juce::String entryText (const FirmwareEntry& e)
    {
        return e.product + "|" + e.version + "|" + e.url + "|" + e.date + "|" + (e.valid ? "valid" : "not valid");
    }

}

// The rows pin the merge rule: each usable release for the product overwrites only the fields it
// carries. For example, 1.3 with date d1 followed by 1.4 without a date gives 1.4, b.hex and d1. A
// version that is negative or not a plain number spoils its release, so the earlier values stand.
// Validity also needs a url longer than ten characters that isAllowedAddress accepts.
TEST (Catalogue, FieldsComeFromTheLastMatchingReleaseThatCarriesThem)
{
    // One row: label, catalogue JSON, product kind, and the expected flattened entry.
    struct Case { const char* what; const char* json; int kind; const char* expected; };

    const Case cases[] = {
        { "one release",
          R"({"versions":[{"product":"q2portpro","version":"1.3","url":"https://fw.example/q2.hex","date":"2026-01-02"}]})", 1,
          "q2portpro|1.3|https://fw.example/q2.hex|2026-01-02|valid" },
        { "two releases: later fields win, missing ones keep the earlier values",
          R"({"versions":[{"product":"q2portpro","version":"1.3","url":"https://fw.example/a.hex","date":"d1"},
                          {"product":"q2portpro","version":"1.4","url":"https://fw.example/b.hex"}]})", 1,
          "q2portpro|1.4|https://fw.example/b.hex|d1|valid" },
        { "an element without product after the matching one still overwrites",
          R"({"versions":[{"product":"q2portpro","version":"1.3","url":"https://fw.example/a.hex","date":"d1"},
                          {"version":"2.0","url":"https://fw.example/c.hex","date":"d2"}]})", 1,
          "q2portpro|2.0|https://fw.example/c.hex|d2|valid" },
        { "a negative version contributes its product only",
          R"({"versions":[{"product":"q2portpro","version":"-1","url":"https://fw.example/a.hex","date":"d1"}]})", 1,
          "q2portpro||||not valid" },
        { "a version that is no number spoils its release as a negative one does",
          R"({"versions":[{"product":"q2portpro","version":"1.3","url":"https://fw.example/a.hex","date":"d1"},
                          {"product":"q2portpro","version":"nan","url":"https://fw.example/n.hex","date":"d2"},
                          {"product":"q2portpro","version":"inf","url":"https://fw.example/i.hex","date":"d3"},
                          {"product":"q2portpro","version":"1.2.3","url":"https://fw.example/t.hex","date":"d4"},
                          {"product":"q2portpro","version":"","url":"https://fw.example/e.hex","date":"d5"}]})", 1,
          "q2portpro|1.3|https://fw.example/a.hex|d1|valid" },
        { "a version that is no number alone gives no entry",
          R"({"versions":[{"product":"q2portpro","version":"1.4beta","url":"https://fw.example/a.hex","date":"d1"}]})", 1,
          "q2portpro||||not valid" },
        { "a url of exactly 10 characters is incomplete",
          R"({"versions":[{"product":"q2portpro","version":"1.3","url":"https://ab","date":"d1"}]})", 1,
          "q2portpro|1.3|https://ab|d1|not valid" },
        { "a version written as a number is taken as its text",
          R"({"versions":[{"product":"q8portpro","version":1.5,"url":"https://fw.example/q8.hex","date":"d"}]})", 4,
          "q8portpro|1.5|https://fw.example/q8.hex|d|valid" },
        { "another product's release is ignored",
          R"({"versions":[{"product":"q4portpro","version":"1.3","url":"https://fw.example/q4.hex","date":"d"}]})", 1,
          "||||not valid" },
        { "the product key is compared exactly",
          R"({"versions":[{"product":"Q2PORTPRO","version":"1.3","url":"https://fw.example/q4.hex","date":"d"}]})", 1,
          "||||not valid" },
        { "invalid JSON", R"({"versions":[{"product":"q2portpro",)", 1, "||||not valid" },
        { "no versions array", R"({"releases":[{"product":"q2portpro"}]})", 1, "||||not valid" },
        { "versions not an array", R"({"versions":{"product":"q2portpro"}})", 1, "||||not valid" },
        { "a root that is not an object", R"([{"product":"q2portpro"}])", 1, "||||not valid" },
        { "a non-object element is passed over",
          R"({"versions":[42,"x",{"product":"q2portpro","version":"1","url":"https://fw.example/q2.hex","date":"d"}]})", 1,
          "q2portpro|1|https://fw.example/q2.hex|d|valid" },
        { "no product kind: the catalogue is not read",
          R"({"versions":[{"product":"q2portpro","version":"1","url":"https://fw.example/q2.hex","date":"d"}]})", 255,
          "||||not valid" },
        { "firmware that would come over plain HTTP is not offered",
          R"({"versions":[{"product":"q2portpro","version":"1","url":"http://fw.example/q2.hex","date":"d"}]})", 1,
          "q2portpro|1|http://fw.example/q2.hex|d|not valid" },
    };

    // Every row is checked even after one fails; the label identifies which.
    for (const auto& c : cases)
        EXPECT_EQ (entryText (parse (c.json, c.kind)), c.expected) << c.what;
}

// compare answers -1, 0 or 1 and weighs each dotted part as a whole number. So "1.10" is after
// "1.9" and "1.1", a missing part counts as zero ("2" equals "2.0"), and leading zeros or a plus
// sign change nothing. The last row's first part exceeds 2^64, so the order must hold past 64-bit
// integers.
TEST (Catalogue, VersionsCompareNumberByNumber)
{
    struct Case { const char* a; const char* b; int order; };

    const Case cases[] = {
        { "1.4", "1.3", 1 },
        { "1.3", "1.3", 0 },
        { "1.10", "1.9", 1 },
        { "1.9", "1.10", -1 },
        { "1.10", "1.1", 1 },
        { "2.0", "1.15", 1 },
        { "2", "2.0", 0 },
        { "1.05", "1.5", 0 },
        { "+1.3", "1.3", 0 },
        { "10.0", "9.9", 1 },
        { "123456789012345678901.0", "123456789012345678900.9", 1 },
    };

    for (const auto& c : cases)
    {
        // Each row runs both ways; swapping the arguments must negate the answer, which catches a
        // comparison that is not antisymmetric.
        EXPECT_EQ (firmwareversion::compare (c.a, c.b), c.order) << c.a << " against " << c.b;
        EXPECT_EQ (firmwareversion::compare (c.b, c.a), -c.order) << c.b << " against " << c.a;
    }
}

TEST (Catalogue, FirmwareComesOnlyOverHttpsOrFromThisMachine)
{
    struct Case { const char* address; bool allowed; };

    const Case cases[] = {
        { "https://fw.example/qx/a.hex", true },
        { "HTTPS://fw.example/a.hex", true },
        { "http://fw.example/a.hex", false },
        { "http://127.0.0.1:8080/a.hex", true },
        { "http://127.4.5.6/a.hex", true },
        { "http://localhost/a.hex", true },
        { "http://[::1]:9000/a.hex", true },
        { "http://127.0.0.1.evil.example/a.hex", false },
        { "http://localhost.evil.example/a.hex", false },
        { "http://evil.example@127.0.0.1/a.hex", true },
        { "http://127.0.0.1@evil.example/a.hex", false },
        { "ftp://fw.example/a.hex", false },
        { "file:///etc/passwd", false },
        { "fw.example/a.hex", false },
        { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FileDownloadThread::isAllowedAddress (c.address), c.allowed) << c.address;
}

// A hop is followed only when the origin is itself allowed and so is the target. Once on https the
// target must stay https, even to loopback. From loopback http, either loopback http or https may
// follow. Scheme letter case is ignored on both sides.
TEST (Catalogue, ARedirectNeverLeadsFromHttpsToPlainHttp)
{
    struct Case { const char* from; const char* to; bool followed; };

    const Case cases[] = {
        { "https://fw.example/a.hex", "https://mirror.example/a.hex", true },
        { "https://fw.example/a.hex", "http://127.0.0.1:8080/a.hex", false },
        { "https://fw.example/a.hex", "http://localhost/a.hex", false },
        { "https://fw.example/a.hex", "http://[::1]/a.hex", false },
        { "HTTPS://fw.example/a.hex", "Http://127.0.0.1/a.hex", false },
        { "https://fw.example/a.hex", "http://fw.example/a.hex", false },
        { "http://127.0.0.1:8080/a.hex", "http://127.0.0.1:9090/b.hex", true },
        { "http://127.0.0.1/a.hex", "HTTP://localhost/b.hex", true },
        { "http://127.0.0.1/a.hex", "https://fw.example/a.hex", true },
        { "http://127.0.0.1/a.hex", "http://fw.example/a.hex", false },
        { "http://127.0.0.1/a.hex", "http://127.0.0.1@fw.example/a.hex", false },
        { "http://127.0.0.1/a.hex", "ftp://127.0.0.1/a.hex", false },
        { "https://fw.example/a.hex", "file:///etc/passwd", false },
        { "http://fw.example/a.hex", "https://fw.example/a.hex", false },     // never fetched, so nothing it says is followed
    };

    for (const auto& c : cases)
        EXPECT_EQ (FileDownloadThread::mayFollowRedirect (c.from, c.to), c.followed) << c.from << " -> " << c.to;
}

// Absolute locations replace the base. A relative path replaces the base's last segment, and dot
// segments are removed without climbing above the root. "?x" swaps only the query, a lone fragment
// leaves the base as it was, and "//host" borrows the base's scheme. Slashes inside the base's
// query are not path segments, so "get?file=/q4/fw.hex" plus "d.hex" gives "/d.hex", and a base
// with no path gains "/".
TEST (Catalogue, RedirectsAreResolvedAgainstTheAddressThatSentThem)
{
    struct Case { const char* base; const char* location; const char* expected; };

    const Case cases[] = {
        { "https://fw.example/a/b/c.hex", "https://other.example/x.hex", "https://other.example/x.hex" },
        { "https://fw.example/a/b/c.hex", "d.hex", "https://fw.example/a/b/d.hex" },
        { "https://fw.example/a/b/c.hex", "./d.hex", "https://fw.example/a/b/d.hex" },
        { "https://fw.example/a/b/c.hex", "../x", "https://fw.example/a/x" },
        { "https://fw.example/a/b/c.hex", "../../../../x", "https://fw.example/x" },
        { "https://fw.example/a/b/c.hex", "/x/./y/../z.hex", "https://fw.example/x/z.hex" },
        { "https://fw.example/a/b/c.hex?v=1", "?x", "https://fw.example/a/b/c.hex?x" },
        { "https://fw.example/a/b/c.hex?v=1", "#part", "https://fw.example/a/b/c.hex?v=1" },
        { "https://fw.example/a/b/c.hex", "//mirror.example/x", "https://mirror.example/x" },
        { "https://fw.example/get?file=/q4/fw.hex", "d.hex", "https://fw.example/d.hex" },
        { "https://fw.example/get?file=/q4/fw.hex", "../d.hex", "https://fw.example/d.hex" },
        { "https://fw.example", "d.hex", "https://fw.example/d.hex" },
        { "https://fw.example/a/", "b/../", "https://fw.example/a/" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FileDownloadThread::resolveRedirect (c.base, c.location), c.expected) << c.base << " + " << c.location;
}

//==============================================================================
class Download : public ::testing::Test
{
protected:
    // Runs one download on the calling thread through download() without starting the thread and
    // without a callback; every failure case below expects an empty string back.
    juce::String fetch (const juce::String& url)
    {
        FileDownloadThread thread ("fileDwthread");
        thread.setup (juce::URL (url), DownloadMode::FirmwareFile, 1, 1, nullptr);
        return thread.download();
    }

    // Fresh per test; its request log lets a test check what was actually asked for, in order.
    LocalHttpServer server;
};

TEST_F (Download, FollowsRedirectsThatStayAllowedAndRefusesOthers)
{
    // Four routes are served: the file itself, a 302 with no Location, a relative 301 to the file,
    // and a 302 to a plain-http remote host. A fifth, /loop, redirects to itself.
    server.serve ("/fw.hex", "body of the firmware");
    server.serve ("/moved", LocalHttpServer::Response { 302, "", juce::StringPairArray(), false });
    LocalHttpServer::Response toLoopback { 301, "", {}, false };
    toLoopback.headers.set ("Location", "/fw.hex");
    server.serve ("/relative", toLoopback);
    LocalHttpServer::Response toPlainHttp { 302, "", {}, false };
    toPlainHttp.headers.set ("Location", "http://fw.qxport.example/fw.hex");
    server.serve ("/insecure", toPlainHttp);
    LocalHttpServer::Response loop { 302, "", {}, false };
    loop.headers.set ("Location", server.urlOf ("/loop"));
    server.serve ("/loop", loop);

    // The fetches run in this order so the request log below lines up with them one by one.
    EXPECT_EQ (fetch (server.urlOf ("/fw.hex")), "body of the firmware");
    EXPECT_EQ (fetch (server.urlOf ("/relative")), "body of the firmware");
    // Refused before any request leaves the machine; the log shows only the redirecting GET.
    EXPECT_EQ (fetch (server.urlOf ("/insecure")), juce::String());
    EXPECT_EQ (fetch (server.urlOf ("/moved")), juce::String()) << "a redirect without a Location";
    EXPECT_EQ (fetch (server.urlOf ("/loop")), juce::String());
    // The first address and five redirects, never more; nothing was asked of the plain-HTTP host.
    EXPECT_EQ (server.getRequests().joinIntoString (", "),
               "GET /fw.hex, GET /relative, GET /fw.hex, GET /insecure, GET /moved, "
               "GET /loop, GET /loop, GET /loop, GET /loop, GET /loop, GET /loop");
}

// Every way a body can arrive incomplete must give an empty result, not a prefix: a close or stall
// mid-body, a Content-Length larger than the body, a chunked body with no last chunk, an error
// status carrying a page, and a redirect that ends at a 404.
TEST_F (Download, EveryWayToEndShortIsAFailedDownload)
{
    // Long enough that a cut lands well inside the body, however the transport buffers it.
    const auto file = juce::String::repeatedString (":10280000000102030405060708090A0B0C0D0E0F64\r\n", 1000);
    // The point at which the partial responses stop sending body bytes.
    const auto half = file.length() / 2;

    LocalHttpServer::Response whole { 200, file, {}, false };
    // Same text framed as chunks, so both framings must deliver identical bytes.
    auto chunked = whole;
    chunked.chunked = true;
    server.serve ("/whole.hex", whole);
    server.serve ("/chunked.hex", chunked);

    LocalHttpServer::Response toMissing { 302, "", {}, false };
    toMissing.headers.set ("Location", "/missing.hex");
    server.serve ("/moved.hex", toMissing);

    // Each case's response is served in turn at the one path /short.hex, replacing the previous
    // one.
    struct Case { const char* what; LocalHttpServer::Response response; };
    std::vector<Case> cases;

    auto closedMidBody = whole;
    closedMidBody.bodyBytesSent = half;
    cases.push_back ({ "the connection closed mid-body", closedMidBody });

    auto stalledMidBody = whole;
    stalledMidBody.bodyBytesSent = half;
    // Keeps the connection open after the half, so only the download's own time-out can end the
    // read.
    stalledMidBody.holdOpen = true;
    cases.push_back ({ "a stall mid-body past the time-out", stalledMidBody });

    auto longerAnnounced = whole;
    // Promises one byte more than is sent, so the body ends one short of its announced length.
    longerAnnounced.announcedLength = file.length() + 1;
    cases.push_back ({ "a Content-Length larger than the body", longerAnnounced });

    auto noLastChunk = chunked;
    noLastChunk.lastChunk = false;
    cases.push_back ({ "a chunked body without its last chunk", noLastChunk });

    // Error statuses carry the full file as their page, so a download that ignored the status
    // would return text matching a real body.
    cases.push_back ({ "a 404 with a page", { 404, file, {}, false } });
    cases.push_back ({ "a 500 with a page", { 500, file, {}, false } });

    // Whole bodies come through, by length or by the last chunk.
    EXPECT_EQ (fetch (server.urlOf ("/whole.hex")), file);
    // Whole bodies must still come through, so the failures below cannot pass just because every
    // download fails.
    EXPECT_EQ (fetch (server.urlOf ("/chunked.hex")), file);

    for (const auto& c : cases)
    {
        server.serve ("/short.hex", c.response);
        EXPECT_EQ (fetch (server.urlOf ("/short.hex")), juce::String()) << c.what;
    }

    // The redirect itself is valid, so the empty result must come from the 404 at its target.
    server.serve ("/missing.hex", { 404, file, {}, false });
    EXPECT_EQ (fetch (server.urlOf ("/moved.hex")), juce::String()) << "a redirect to a 404";
}

// Started as a thread, the download hands its result to the callback instead of returning it. The
// result carries the serial given to setup (7 here), the mode and the body, and the callback must
// be called exactly once.
TEST_F (Download, HandsItsResultToTheCallbackWithTheRequestsSerial)
{
    const auto file = juce::String::repeatedString ("x", 64);
    server.serve ("/fw.hex", file);

    // Guards results, which the callback fills while the test thread later reads them.
    std::mutex lock;
    std::vector<FileDownloadThread::Result> results;

    {
        FileDownloadThread thread ("fileDwthread");
        thread.setup (juce::URL (server.urlOf ("/fw.hex")), DownloadMode::FirmwareFile, 2, 7, [&] (const FileDownloadThread::Result& r)
        {
            const std::lock_guard<std::mutex> sl (lock);
            results.push_back (r);
        });
        thread.startThread();
        // Waits while pumping messages until the thread is asked to exit or has stopped; a false
        // return fails the test.
        ASSERT_TRUE (pumpUntil ([&] { return thread.threadShouldExit() || ! thread.isThreadRunning(); }));
    }

    ASSERT_EQ (results.size(), 1u);
    EXPECT_EQ (results[0].serial, 7);
    EXPECT_EQ (results[0].kind, DownloadMode::FirmwareFile);
    EXPECT_EQ (results[0].text, file);
}

// A missing file reports unreachable in either mode. A catalogue that parses but lists no release
// reports nothingOffered. Every failure is unusable and carries an invalid entry.
TEST_F (Download, AFailureIsHandedOnWithItsCause)
{
    // Padded with 64 spaces so the text is longer than fifty characters, the bound checked later
    // in this file, leaving the empty versions array as the only cause.
    server.serve ("/empty.json", R"({ "versions": [] })" + juce::String::repeatedString (" ", 64));

    struct Case { const char* path; DownloadMode mode; FileDownloadThread::Failure failure; };
    const Case cases[] = {
        { "/missing.hex", DownloadMode::FirmwareFile, FileDownloadThread::Failure::unreachable },
        { "/missing.json", DownloadMode::Catalogue, FileDownloadThread::Failure::unreachable },
        { "/empty.json", DownloadMode::Catalogue, FileDownloadThread::Failure::nothingOffered },
    };

    for (const auto& c : cases)
    {
        std::mutex lock;
        std::vector<FileDownloadThread::Result> results;

        {
            FileDownloadThread thread ("fileDwthread");
            thread.setup (juce::URL (server.urlOf (c.path)), c.mode, 2, 3, [&] (const FileDownloadThread::Result& r)
            {
                const std::lock_guard<std::mutex> sl (lock);
                results.push_back (r);
            });
            thread.startThread();
            ASSERT_TRUE (pumpUntil ([&] { return thread.threadShouldExit() || ! thread.isThreadRunning(); }));
        }

        ASSERT_EQ (results.size(), 1u) << c.path;
        EXPECT_EQ (results[0].failure, c.failure) << c.path;
        EXPECT_FALSE (results[0].isUsable()) << c.path;
        EXPECT_FALSE (results[0].entry.valid) << c.path;
    }
}

// The bound is inclusive: a body of exactly maxBodyBytes characters returns whole, while one
// character more drops everything rather than a truncated prefix.
TEST_F (Download, ABodyPastItsBoundIsDroppedWhole)
{
    const auto limit = (int) FileDownloadThread::maxBodyBytes;
    server.serve ("/largest.hex", juce::String::repeatedString ("x", limit));
    server.serve ("/endless.hex", juce::String::repeatedString ("x", limit + 1));

    EXPECT_EQ (fetch (server.urlOf ("/largest.hex")).length(), limit);
    EXPECT_EQ (fetch (server.urlOf ("/endless.hex")).length(), 0);
}

// The delivery step applies a length bound between the download and the Firmware page: a
// 50-character body leaves the status as it was, and 51 characters change it.
TEST_F (Download, OnlyTextsLongerThanFiftyCharactersAreDelivered)
{
    DeviceRig rig (1, false);
    server.serve ("/50.hex", juce::String::repeatedString ("x", 50));
    server.serve ("/51.hex", juce::String::repeatedString ("x", 51));

    for (int length : { 50, 51 })
    {
        // Reset before each round so text left from the 51-character round cannot mask the
        // 50-character one, and the reverse.
        rig.main->setStatusText ("waiting");
        rig.main->startDownload (1, server.urlOf ("/" + juce::String (length) + ".hex"), DownloadMode::FirmwareFile);
        // A result is posted before the thread ends, so once it has ended and the queue is drained it has arrived.
        ASSERT_TRUE (pumpUntil ([&] { return ! rig.main->getDownloadThread()->isThreadRunning(); }));
        // Runs the posted result so the status reflects it before it is read.
        ASSERT_TRUE (testing_support::drainMessages());

        if (length == 50)
            EXPECT_EQ (rig.status(), "waiting");
        else
            EXPECT_NE (rig.status(), "waiting") << "the text reached the Firmware page";
    }
}

// Replacing a download stuck on a server that never answers must return within exitWaitMs, and the
// abandoned download must leave the status untouched.
TEST_F (Download, AStalledServerIsLeftWithinTheWaitAndDeliversNothing)
{
    DeviceRig rig (1, false);
    server.serve ("/stall.json", LocalHttpServer::Response { 200, "", {}, true });
    rig.main->setStatusText ("waiting");
    rig.main->startDownload (1, server.urlOf ("/stall.json"), DownloadMode::FirmwareFile);
    // Ensures the stalled request has reached the server, so the replacement really interrupts a
    // blocked read.
    ASSERT_TRUE (pumpUntil ([&] { return server.getRequests().size() == 1; }));

    const auto started = juce::Time::getMillisecondCounter();
    rig.main->startDownload (1, {}, DownloadMode::Catalogue);   // replaces, and so destroys, the stalled one
    // Unsigned millisecond counters, so the difference stays correct across a counter wrap.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, (juce::uint32) FileDownloadThread::exitWaitMs);

    ASSERT_TRUE (testing_support::drainMessages());
    EXPECT_EQ (rig.status(), "waiting");
}
