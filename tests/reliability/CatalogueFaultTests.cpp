// A catalogue server that stalls, answers with garbage, or offers the firmware of another product.
#include "FaultRig.h"
#include "firmware/FileDownloadThread.h"
#include "sim/LocalHttpServer.h"

using namespace reliability;
using testing_support::pumpUntil;

namespace
{
    const juce::String cataloguePath ("/qx/qx_port_firmware_v3.json");

    juce::String catalogueOffering (const juce::String& version, const juce::String& url)
    {
        return R"({"versions":[{"product":"q4portpro","version":")" + version + R"(","url":")" + url + R"(","date":"2026-11-30"}]})";
    }

    /** A Q4PORT Pro with firmware 1.2 and a catalogue server on loopback. */
    struct CatalogueRig
    {
        CatalogueRig()
        {
            rig.device.setFirmwareVersion ({ 1, 2 });
            giveDistinctiveSettings (rig.device);
            rig.device.plug (*rig.ports);
            rig.main->catalogueUrl = server.urlOf (cataloguePath);
        }

        int requestsFor (const juce::String& path) const
        {
            const auto requests = server.getRequests();
            return (int) std::count (requests.begin(), requests.end(), "GET " + path);
        }

        /** The current download has done all it will do (it then only waits to be told to stop). */
        bool downloadDone() const
        {
            auto* thread = rig.main->getDownloadThread();
            return thread == nullptr || thread->threadShouldExit() || ! thread->isThreadRunning();
        }

        /** Connects, and waits until the catalogue was fetched and read. */
        bool connectAndFetchCatalogue()
        {
            const auto before = requestsFor (cataloguePath);

            return rig.connect()
                && pumpUntil ([&] { return requestsFor (cataloguePath) > before; })
                && pumpUntil ([&] { return downloadDone(); });
        }

        /** Answers the update question with "Yes, upgrade". */
        bool acceptUpdate()
        {
            return pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }) && fw::clickButtonIn ("Yes, upgrade");
        }

        /** No upgrade was started: the device never heard of its bootloader. */
        bool deviceUntouched() const
        {
            const auto requests = rig.device.getReceivedRequests();
            return ! rig.device.isInBootloader()
                && std::none_of (requests.begin(), requests.end(), [] (const Bytes& r) { return r.size() > 6 && r[6] == SYSX_CMD_SYSTEM; });
        }

        LocalHttpServer server;
        DeviceRig rig { kind, false };
    };

    /** The same edit as after a replug, without one: the tool still writes settings. */
    void expectAnEditReachesTheDevice (DeviceRig& rig)
    {
        auto& page = *rig.main->getFilter();
        const auto held = rig.device.getChannelFilters()[1];
        page_widgets::choose (page_widgets::selector (page), 1);
        ASSERT_TRUE (page_widgets::click (page_widgets::get<juce::TextButton> (page, "2")));
        page.timerCallback();
        EXPECT_TRUE (pumpUntil ([&] { return rig.device.getChannelFilters()[1] == (held ^ 0x0002) && rig.status() == "-"; }))
            << rig.status();
    }
}

//==============================================================================
TEST (CatalogueServer, ThatStallsLeavesTheToolWorkingAndIsLeftWithoutWaiting)
{
    CatalogueRig c;
    c.server.serve (cataloguePath, LocalHttpServer::Response { 200, {}, {}, true });
    ASSERT_TRUE (c.rig.connect());
    ASSERT_TRUE (pumpUntil ([&] { return c.requestsFor (cataloguePath) == 1; }));

    // While the catalogue hangs the settings are edited as ever.
    expectAnEditReachesTheDevice (c.rig);
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);

    // A replug starts a new check; the stalled one is dropped at once. The new check replaces it right after
    // the first read goes out, in the same handling of the device's information: that handling ends well
    // within the exit wait a stalled download would otherwise be given.
    DeviceRig::takeAlertText();
    c.rig.device.unplug();
    ASSERT_TRUE (pumpUntil ([&] { c.rig.tick(); return c.rig.controller().search().connectionState == 0; }));
    c.rig.device.plug (*c.rig.ports);

    auto firstReadAt = std::make_shared<std::atomic<juce::uint32>> (0);
    auto handledAt = std::make_shared<std::atomic<juce::uint32>> (0);
    c.rig.ports->setSendObserver ([firstReadAt, handledAt] (const juce::String&, const juce::MidiMessage& m)
    {
        if (firstReadAt->load() == 0 && m.getRawDataSize() > 6 && m.getRawData()[6] == SYSX_CMD_READ)
        {
            *firstReadAt = juce::Time::getMillisecondCounter();
            juce::MessageManager::callAsync ([handledAt] { *handledAt = juce::Time::getMillisecondCounter(); });
        }
    });

    ASSERT_TRUE (reconnect (c.rig));
    c.rig.ports->setSendObserver (nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return handledAt->load() != 0; }));
    EXPECT_LT (handledAt->load() - firstReadAt->load(), (juce::uint32) FileDownloadThread::exitWaitMs);
    EXPECT_TRUE (pumpUntil ([&] { return c.requestsFor (cataloguePath) == 2; }));
    EXPECT_EQ (c.rig.status(), "-");
    EXPECT_EQ (DeviceRig::findAlert(), nullptr);
}

TEST (CatalogueServer, ThatFailsToDeliverTheFirmwareFileStartsNoUpgrade)
{
    const auto firmware = fw::demoFirmware (2).loadFileAsString();
    LocalHttpServer::Response cutShort { 200, firmware, {}, false };
    cutShort.bodyBytesSent = firmware.length() / 2;

    struct Case { const char* what; LocalHttpServer::Response response; };

    const Case cases[] = {
        // The download gives up on its own (3 s without data).
        { "a stall", { 200, {}, {}, true } },
        { "an error page", { 404, "<html><body>404 Not Found: no such firmware file on this server</body></html>", {}, false } },
        { "the file cut short", cutShort },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        CatalogueRig c;
        c.server.serve (cataloguePath, catalogueOffering ("1.4", c.server.urlOf ("/fw/q4.hex")));
        c.server.serve ("/fw/q4.hex", k.response);
        ASSERT_TRUE (c.connectAndFetchCatalogue());
        ASSERT_TRUE (c.acceptUpdate());
        ASSERT_TRUE (pumpUntil ([&] { return c.requestsFor ("/fw/q4.hex") == 1; }));

        // Nothing is delivered: the status keeps the download's text, as for a file that cannot be reached.
        ASSERT_TRUE (pumpUntil ([&] { return c.downloadDone(); }));
        ASSERT_TRUE (testing_support::drainMessages());     // a result would have been posted before the thread ended
        EXPECT_EQ (c.rig.status(), "Downloading firmware file...");
        EXPECT_EQ (c.rig.controller().imageLength(), 0u);
        EXPECT_TRUE (c.deviceUntouched());
        expectAnEditReachesTheDevice (c.rig);
    }
}

TEST (CatalogueServer, ThatAnswersWithGarbageOffersNothing)
{
    juce::String binary;

    for (int i = 0; i < 4000; ++i)
        binary << juce::String::charToString ((juce::juce_wchar) (1 + (i * 7919) % 0xD7FE));

    struct Case { const char* what; int status; juce::String body; };

    const Case cases[] = {
        { "binary noise", 200, binary },
        { "an error page", 404, "<html><body>404 Not Found: there is no catalogue here, sorry</body></html>" },
        { "a catalogue cut short", 200, catalogueOffering ("1.4", "https://fw.qxport.example/q4.hex").dropLastCharacters (30) },
        { "releases of the wrong types", 200,
          R"({"versions":[{"product":["q4portpro"],"version":{"major":1},"url":12345678901234,"date":null},"q4portpro",null,7]})" },
        { "a release without an address", 200, R"({"versions":[{"product":"q4portpro","version":"1.4","date":"2026-11-30"}]})" },
        { "a firmware address that is not HTTPS", 200, catalogueOffering ("1.4", "ftp://fw.qxport.example/q4.hex") },
        { "arrays nested far deeper than any catalogue", 200, juce::String::repeatedString ("[", 200000) },
        { "objects nested far deeper than any catalogue", 200, juce::String::repeatedString (R"({"versions":)", 100000) },
        { "a megabyte of one key", 200, R"({"versions":[{"product":")" + juce::String::repeatedString ("q", 1 << 20) + R"("}]})" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        CatalogueRig c;
        c.server.serve (cataloguePath, LocalHttpServer::Response { k.status, k.body, {}, false });
        ASSERT_TRUE (c.connectAndFetchCatalogue());
        ASSERT_TRUE (testing_support::drainMessages());     // the download's result, if any, was posted before

        EXPECT_EQ (DeviceRig::findAlert(), nullptr) << "no question";
        EXPECT_EQ (c.rig.status(), "-");
        EXPECT_TRUE (toolShowsWhatTheDeviceHolds (c.rig));
        expectAnEditReachesTheDevice (c.rig);
    }
}

TEST (CatalogueServer, ThatServesTheWrongFileIsRefusedBeforeTheDeviceIsTouched)
{
    struct Case { const char* what; int status; juce::String body; juce::String error; };

    const Case cases[] = {
        { "the firmware of a Q2PORT Pro", 200, fw::demoFirmware (1).loadFileAsString(),
          "Error 9: Product ID in firmware does not match connected product ID" },
        { "a page that is no HEX file", 200, "<html><body>Our firmware files have moved: see the downloads page</body></html>",
          "Error 2: Fw Hex line does not start with ':'" },
        { "a firmware file without its end record", 200, fw::demoFirmware (2).loadFileAsString().upToLastOccurrenceOf (fw::endOfFile, false, false),
          "Error 10: Missing last line code 0x01" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        CatalogueRig c;
        c.server.serve (cataloguePath, catalogueOffering ("1.4", c.server.urlOf ("/fw/q4.hex")));
        c.server.serve ("/fw/q4.hex", LocalHttpServer::Response { k.status, k.body, {}, false });
        ASSERT_TRUE (c.connectAndFetchCatalogue());
        ASSERT_TRUE (c.acceptUpdate());

        EXPECT_TRUE (pumpUntil ([&] { return c.rig.status() == "Error while parsing firmware file : " + k.error; }))
            << c.rig.status();
        ASSERT_TRUE (testing_support::drainMessages());
        EXPECT_EQ (c.rig.controller().imageLength(), 0u);
        EXPECT_TRUE (c.deviceUntouched());
        EXPECT_EQ (c.rig.info().upToFirstOccurrenceOf ("\n", false, false), "Q4PORT Pro");
        expectAnEditReachesTheDevice (c.rig);
    }
}
