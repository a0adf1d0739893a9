// Finding, identifying and choosing interfaces, and interfaces that do not answer as they should.
#include "CliRun.h"

using namespace cli_testing;

namespace
{
    using CliInterfaces = CliTest;

    // Two Q4PORT Pro units on different firmware; only the second sets routing, with 01 as its
    // first field.
    juce::String twoQ4s()
    {
        return juce::String ("q4,serial=") + serialA + ",fw=1.3;q4,serial=" + serialB + ",fw=1.2,routing=01/02/10/20";
    }
}

TEST_F (CliInterfaces, ListIdentifiesEachInterfaceOnItsOwnLinkBesideABootloader)
{
    // The bootloader beside them shows that each unit is identified on its own link.
    const auto sim = twoQ4s() + ";q8,serial=0000000000000000000000C8,bootloader";

    const auto text = qxport ({ "list" }, sim);
    ASSERT_EQ (text.exitStatus, 0) << text.describe();
    const auto lines = juce::StringArray::fromLines (text.out.trimEnd());
    ASSERT_EQ (lines.size(), 4) << text.out;
    EXPECT_TRUE (lines[0].startsWith ("#  Model       Serial number")) << lines[0];
    // After Mode, each row repeats port names; the bootloader's are "QxPORT Upg", matching its
    // inputPort in the JSON below.
    EXPECT_EQ (lines[1], "1  Q4PORT Pro  0000012A00003F4100000007  V1.3      application  Q4PORT Pro  Q4PORT Pro");
    EXPECT_EQ (lines[2], "2  Q4PORT Pro  0000012A00003F4100020007  V1.2      application  Q4PORT Pro  Q4PORT Pro");
    EXPECT_EQ (lines[3], "3  Q8PORT Pro  0000000000000000000000C8  V1.0      bootloader   QxPORT Upg  QxPORT Upg");

    const auto json = qxport ({ "list", "--json" }, sim);
    ASSERT_EQ (json.exitStatus, 0) << json.describe();
    const auto list = juce::JSON::parse (json.out);
    // Plain list --json prints a bare array of interfaces, unlike the --all document with its
    // interfaces key.
    ASSERT_EQ (list.size(), 3) << json.out;
    EXPECT_EQ (list[1]["serialNumber"].toString(), serialB);
    EXPECT_EQ (list[1]["firmwareVersion"].toString(), "1.2");
    EXPECT_EQ (list[1]["mode"].toString(), "application");
    EXPECT_EQ (list[2]["model"].toString(), "Q8PORT Pro");
    EXPECT_EQ (list[2]["mode"].toString(), "bootloader");
    EXPECT_EQ (list[2]["inputPort"].toString(), "QxPORT Upg");
}

TEST_F (CliInterfaces, DeviceChoosesOneOfSeveralAndIsRequiredWhenSeveralAreFound)
{
    const struct
    {
        std::vector<std::string> arguments;
        int exitStatus;
        const char* saying;
    } cases[] = {
        { { "info" },                                   4, "2 interfaces found: choose one with --device" },
        { { "show" },                                   4, "2 interfaces found" },
        { { "route", "usb1", "midi2", "on" },           4, "2 interfaces found" },
        { { "upgrade", "--latest" },                    4, "2 interfaces found" },
        { { "info", "--device", "2" },                  0, serialB },
        { { "info", "--json", "--device", "2" },        0, "\"serialNumber\": \"0000012A00003F4100020007\"" },
        { { "info", "--device", "00000007" },           0, serialA },
        { { "info", "--device", "0000012a00003f4100020007" }, 0, serialB },
        { { "info", "--device", "0007" },               4, "matches 2 interfaces: give more digits" },
        { { "info", "--device", "9" },                  3, "There is no interface #9 (2 found)" },
        { { "info", "--device", "DEADBEEF" },           3, "No interface with serial number DEADBEEF" },
    };

    // --device takes a number or part of a serial, in either case. 00000007 fits only the first
    // unit, while 0007 fits both and is refused with 4. A number past the count, or a serial no
    // unit has, ends with 3.
    for (const auto& c : cases)
    {
        const auto run = qxport (c.arguments, twoQ4s());
        EXPECT_EQ (run.exitStatus, c.exitStatus) << c.saying << "\n" << run.describe();
        // Successes print to standard output and failures to standard error, so both are searched.
        EXPECT_TRUE ((run.out + run.err).contains (c.saying)) << c.saying << "\n" << run.describe();
    }

    // An edit reaches the one chosen and nothing else.
    const auto edit = qxport ({ "route", "usb1", "usb2", "on", "--device", "2" }, twoQ4s());
    ASSERT_EQ (edit.exitStatus, 0) << edit.describe();
    const auto state = simulatedState();
    // The second unit's first routing field was 01; routing usb1 to usb2 makes it 0x03. The first
    // unit keeps 0x10 and records no writes.
    EXPECT_EQ ((int) state[1]["routing"][0], 0x03);
    EXPECT_EQ ((int) state[0]["routing"][0], 0x10);
    EXPECT_EQ (state[0]["writes"].size(), 0);
}

TEST_F (CliInterfaces, AnInterfaceThatDoesNotAnswerAsItShouldEndsWithStatus5)
{
    const struct
    {
        const char* sim;
        std::vector<std::string> arguments;
        const char* saying;
    } cases[] = {
        { "q4,silent",          { "list" },  "The interface #1 (port \"Q4PORT Pro\") did not answer when asked who it is" },
        { "q4,silent",          { "info" },  "did not answer when asked who it is: check its USB cable" },
        { "q4,corrupt=1",       { "info" },  "sent a reply that makes no sense when asked who it is (errorCode: 7Eh)" },
        { "q4,drop-at=5",       { "show" },  "did not answer while its settings were read" },
        { "q4,corrupt-at=9",    { "show" },  "sent a reply that makes no sense while its settings were read (errorCode: 7Eh)" },
        { "q4,unplug-at=5",     { "backup", "settings.json" },  "while its settings were read" },
    };

    for (const auto& c : cases)
    {
        // The sim flags make the unit stay silent, garble a reply, or stop answering partway;
        // every such fault must end with 5.
        const auto run = qxport (c.arguments, c.sim);
        EXPECT_EQ (run.exitStatus, 5) << c.sim << "\n" << run.describe();
        EXPECT_TRUE (run.err.contains (c.saying)) << c.saying << "\n" << run.describe();
    }

    // The backup whose unit was unplugged left no settings.json: a partial read saves nothing.
    EXPECT_FALSE (file ("settings.json").exists()) << "nothing is saved of settings not read whole";
}
