// Firmware files and downloads that are not text: a clear error, never a read past the end of a line.
#include "FaultRig.h"

#include "firmware/TextFromBytes.h"

using namespace reliability;
using testing_support::pumpUntil;

namespace
{
    Bytes bytesOf (const char* text, std::size_t size)
    {
        return { text, text + size };
    }

    const juce::String parseError ("Error while parsing firmware file : ");
}

TEST (FirmwareText, ThatIsNotTextIsRefusedWithTheParsersError)
{
    struct Case { const char* what; Bytes bytes; juce::String error; };

    // A record whose last character announces more UTF-8 bytes than the line holds.
    const char cut[] = ":01=0001\xC0\n:00000001FF\n";
    // The same found by the HEX fuzz target, with a NUL and more behind it.
    const char found[] = ":01=0001\xC0\xAC\x00\xFE\xFF\x00\x02" "0000";
    const char brokenData[] = ":0400000000\xE2\x82\xF0\x9F\n:00000001FF\n";
    // Overlong forms, which JUCE measured shorter than it copied them (found by the HEX fuzz target).
    const char overlong[] = ":04000000\xC0\xAC\xC0\xAC\xC0\xAC\xC0\xAC\xC0\xAC\xC0\xAC\xC0\xAC\xC0\xAC\n:00000001FF\n";

    const Case cases[] = {
        { "a record cut inside a character", bytesOf (cut, sizeof (cut) - 1), "Error 11: Wrong checksum in line 1" },
        { "a NUL behind a character", bytesOf (found, sizeof (found) - 1), "Error 11: Wrong checksum in line 1" },
        { "broken characters for data", bytesOf (brokenData, sizeof (brokenData) - 1), "Error 4: Lenght of line does not match with data lenght" },
        { "overlong forms for data", bytesOf (overlong, sizeof (overlong) - 1), "Error 4: Lenght of line does not match with data lenght" },
    };

    DeviceRig rig (kind);
    ASSERT_TRUE (rig.connect());
    auto& page = fw::page (rig);

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);

        juce::TemporaryFile file (".hex");
        ASSERT_TRUE (file.getFile().replaceWithData (k.bytes.data(), k.bytes.size()));
        page.loadFirmwareFile (file.getFile().getFullPathName());
        EXPECT_TRUE (pumpUntil ([&] { return rig.status() == parseError + k.error; })) << rig.status();
        EXPECT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
        EXPECT_EQ (DeviceRig::takeAlertText(), "Info. " + parseError + k.error);
        EXPECT_EQ (rig.controller().imageLength(), 0u);

        // Downloaded, the body becomes text as the download makes it.
        rig.main->setStatusText ({});
        page.loadDownloadedFirmware (textFromBytes (k.bytes.data(), k.bytes.size()));
        EXPECT_TRUE (pumpUntil ([&] { return rig.status() == parseError + k.error; })) << rig.status();
        EXPECT_EQ (rig.controller().imageLength(), 0u);
    }

    EXPECT_TRUE (fw::icspRequests (rig.device).isEmpty());
    EXPECT_FALSE (rig.device.isInBootloader());
}
