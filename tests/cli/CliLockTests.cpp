// One program per interface: a second program is refused while another holds the interface, a holder that dies lets
// go, and a lock folder that others could reach is refused. The programs are real processes sharing a runtime folder.
#include "CliRun.h"

#include "device/InterfaceLock.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using namespace cli_testing;

namespace
{
    using CliLock = CliTest;

    // The firmware image the first run upgrades to; its hash is checked after that run finishes.
    const juce::File q4Firmware = firmwareFile ("Q4PORT_Pro_V1.4.hex");
    // A Q4PORT Pro with serialA at firmware 1.3 and default settings, so every run against it sees
    // the same interface.
    const juce::String plain = juce::String ("q4,serial=") + serialA + ",fw=1.3";

    // The test process's own id, which the in-process lock test expects to find in the lock file's
    // line.
    int thisProcessId()
    {
       #if JUCE_WINDOWS
        return (int) ::GetCurrentProcessId();
       #else
        return (int) ::getpid();
       #endif
    }

    // The whole standard error of a refused run: the holder's line (the lock file's text without
    // its newline) inside the fixed advice, ending with one newline.
    juce::String refusedBy (const juce::String& holderLine)
    {
        return "qxport: " + holderLine + ": wait until it has finished, or close it, and run the command again.\n";
    }
}

// The first run is held between its links, so each later run meets a lock that is surely taken.
TEST_F (CliLock, WhileOneProgramUpgradesAnInterfaceAnotherIsRefusedAndTouchesNothing)
{
    // The first upgrade stops between its links: programmed, it waits for the new firmware until the file "go" exists.
    const auto first = startQxport ({ "upgrade", q4Firmware.getFullPathName().toStdString(), "--progress", "none" },
                                    plain + ",routing=10/03/01/02,forget-settings,back-when=" + file ("go").getFullPathName(), "first");
    ASSERT_NE (first, nullptr);
    // The lock is taken before this output appears; if the run ends first, finish() shows its
    // output instead of leaving the test to hang.
    ASSERT_TRUE (first->waitForOutput ("Programmed; waiting for the interface to start its new firmware...")) << first->finish().describe();

    // The line the lock file holds names the first run's process id and what it is doing.
    const auto holder = "qxport, process " + juce::String (first->pid()) + ", is upgrading this interface";
    EXPECT_EQ (lockFile (serialA).loadFileAsString(), holder + "\n");

    // A readable settings file for restore, so that its refusal can only come from the lock and
    // not from a bad file.
    ASSERT_TRUE (file ("studio.json").replaceWithText (juce::String ("{ \"format\": \"QxPORT Tools settings\", \"formatVersion\": 1, ")
                                                       + "\"model\": \"Q4PORT Pro\", \"serialNumber\": \"" + serialA + "\", "
                                                       + "\"firmwareVersion\": \"1.3\", \"inputs\": { \"USB Input 1\": { \"routing\": [ \"USB Output 1\" ] } } }"));

    // A second program with the same interface: refused once it knows who it is, before it reads or writes anything.
    const std::vector<std::string> commands[] = {
        { "upgrade", q4Firmware.getFullPathName().toStdString() },
        { "restore", "studio.json" },
        { "route", "usb1", "midi2", "on" },
    };

    for (const auto& command : commands)
    {
        SCOPED_TRACE (command.front());
        // Each run gets a fresh default state file, separate from the first run's
        // "first-state.json", so the state below shows only what this refused run sent.
        const auto refused = qxport (command, plain);
        EXPECT_EQ (refused.exitStatus, 1) << refused.describe();
        EXPECT_EQ (refused.err, refusedBy (holder)) << refused.describe();

        const auto state = simulatedState()[0];
        // "1:0" alone shows the run asked the interface who it is, then stopped before reading or
        // writing settings.
        EXPECT_EQ (commandsOf (state), juce::StringArray { "1:0" }) << "only asked who it is";
        EXPECT_EQ (state["firmware"].toString(), "1.3");
    }

    // Listed, with its holder, rather than failing.
    const auto list = qxport ({ "list" }, plain);
    EXPECT_EQ (list.exitStatus, 0) << list.describe();
    // The second line of output is the interface's row; it must show the interface as in use
    // instead of failing.
    const auto row = juce::StringArray::fromLines (list.out)[1];
    EXPECT_TRUE (row.contains (serialA) && row.contains ("V1.3") && row.contains ("application (in use)")) << list.out;
    EXPECT_TRUE (list.out.contains ("#1 is in use: " + holder + ".")) << list.out;
    const auto json = qxport ({ "list", "--json" }, plain);
    // The JSON form carries the same holder line, without its newline.
    EXPECT_EQ (juce::JSON::parse (json.out)[0]["inUse"].toString(), holder) << json.describe();

    // The first goes on undisturbed: the new firmware, and the settings written back.
    ASSERT_TRUE (file ("go").create().wasOk());
    // Creating "go" released the first run, so it now ends by itself within the hang deadline.
    const auto upgraded = first->finish();
    EXPECT_EQ (upgraded.exitStatus, 0) << upgraded.describe();
    const auto state = simulatedState ("first")[0];
    EXPECT_EQ (state["firmware"].toString(), "1.4");
    EXPECT_EQ (state["flashHash"].toString(), imageHash (q4Firmware, 2));
    // The routing from the first run's sim string is back after the upgrade, so the settings were
    // written back.
    EXPECT_EQ (ints (state["routing"]), (std::vector<int> { 0x10, 0x03, 0x01, 0x02 }));
    EXPECT_FALSE (lockFile (serialA).exists()) << "the last holder removes its lock file";
}

TEST_F (CliLock, AHolderKilledWithoutAWordLetsGoAndTheNextRunSucceeds)
{
    // A separate program takes serialA's lock as "QxPORT Tools" doing "using" and keeps it until
    // killed.
    const auto holder = startLockHolder (serialA, "QxPORT Tools", "using");
    ASSERT_NE (holder, nullptr);
    // "held" is printed once the lock is taken; the refusal below depends on that.
    ASSERT_TRUE (holder->waitForOutput ("held")) << holder->finish().describe();

   #if ! JUCE_WINDOWS
    struct stat made {};
    ASSERT_EQ (::stat (lockFile (serialA).getParentDirectory().getFullPathName().toRawUTF8(), &made), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permissions.
    EXPECT_EQ (made.st_mode & 0777, 0700u) << "the lock folder is made for this user alone";
   #endif

    const auto refused = qxport ({ "route", "usb1", "midi2", "on" }, plain);
    EXPECT_EQ (refused.exitStatus, 1) << refused.describe();
    EXPECT_EQ (refused.err, refusedBy ("QxPORT Tools, process " + juce::String (holder->pid()) + ", is using this interface"));

    // A kill gives the holder no chance to release its lock, as in a crash.
    holder->kill();
    EXPECT_EQ (holder->finish().exitStatus, testing_support::killedExitStatus);
    // The stale file is left behind, yet the next run succeeds, so a hold depends on a live holder
    // and not on the file being there.
    EXPECT_TRUE (lockFile (serialA).existsAsFile()) << "left behind with the dead holder's line";

    const auto routed = qxport ({ "route", "usb1", "midi2", "on" }, plain);
    EXPECT_EQ (routed.exitStatus, 0) << routed.describe();
    // As the message says, 0x30 is USB Input 1 reaching MIDI Output 1 and 2.
    EXPECT_EQ (ints (simulatedState()[0]["routing"])[0], 0x30) << "USB Input 1 reaches MIDI Output 1 and 2";
}

TEST_F (CliLock, ALockFolderOthersCouldReachIsRefusedBeforeTheInterfaceIsTouched)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "on Windows the lock folder is in the user's own temporary folder, which no one else may enter";
   #else
    // Without XDG_RUNTIME_DIR the folder is /tmp/qxport-tools-<uid>, where anyone may have put something first.
    const auto fallback = juce::File ("/tmp/qxport-tools-" + juce::String ((int) ::getuid()));
    // An empty or relative runtime folder is not used; only an absolute one gets a "qxport-tools"
    // child.
    EXPECT_EQ (InterfaceLock::folderFor ({}), fallback);
    EXPECT_EQ (InterfaceLock::folderFor ("relative/run"), fallback);
    EXPECT_EQ (InterfaceLock::folderFor ("/run/user/1000"), juce::File ("/run/user/1000/qxport-tools"));

    // Each case builds a different unsafe lock folder and gives the start of the refusal it should
    // cause.
    const struct
    {
        const char* name;
        std::function<bool (const juce::File&)> make;
        const char* says;
    } cases[] = {
        { "a link to a folder", [] (const juce::File& f)
          {
              const auto target = f.getSiblingFile ("elsewhere");
              // The link's target is private, so the link itself is the only thing wrong.
              return target.createDirectory().wasOk() && ::chmod (target.getFullPathName().toRawUTF8(), 0700) == 0
                  && ::symlink (target.getFullPathName().toRawUTF8(), f.getFullPathName().toRawUTF8()) == 0;
          }, "is a symbolic link, which someone else may have placed there: remove it, and run the program again." },
        { "a folder open to others", [] (const juce::File& f)
          {
              return f.createDirectory().wasOk() && ::chmod (f.getFullPathName().toRawUTF8(), 0755) == 0;
          }, "is open to other users: make it yours alone (chmod 700 \"" },
        { "a file", [] (const juce::File& f) { return f.replaceWithText ("x"); }, "is not a folder: remove it, and run the program again." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets its own runtime folder, named after it, so one case's leftovers cannot
        // affect the next.
        const auto runtime = file (juce::String (c.name).replace (" ", "-"));
        ASSERT_TRUE (runtime.createDirectory().wasOk());
        const auto lockFolder = runtime.getChildFile ("qxport-tools");
        ASSERT_TRUE (c.make (lockFolder));

        // This XDG_RUNTIME_DIR replaces the fixture's, so the run looks for its locks in the
        // folder this case has spoilt.
        const auto refused = qxport ({ "route", "usb1", "midi2", "on" }, plain, { { "XDG_RUNTIME_DIR", runtime.getFullPathName().toStdString() } });
        EXPECT_EQ (refused.exitStatus, 1) << refused.describe();
        // The check is on the start only, because the "open to others" message goes on to name the
        // folder to chmod.
        EXPECT_TRUE (refused.err.startsWith ("qxport: The lock folder " + lockFolder.getFullPathName() + " " + c.says)) << refused.describe();
        // The run was refused after asking the interface who it is and before any other command.
        EXPECT_EQ (commandsOf (simulatedState()[0]), juce::StringArray { "1:0" }) << "only asked who it is";
    }
   #endif
}

// Runs in the test process itself, with no fixture, so the locks go to the folder that process's
// own environment gives.
TEST (InterfaceLock, HoldersInOneProcessShareTheLockAndItsLineTellsTheMostDemanding)
{
    // Two links of one program to one interface: flock alone would refuse the second.
    const auto lockOf = [] (const juce::String& serial) { return InterfaceLock::lockFolder().getChildFile (serial + ".lock"); };
    const auto line = [] (const char* doing) { return "QxPORT Tools, process " + juce::String (thisProcessId()) + ", " + doing + " this interface\n"; };

    // Without an activity a lock is "using"; the two holders share one lock file.
    InterfaceLock reading, upgrading (InterfaceLock::Activity::upgrading);
    ASSERT_TRUE (reading.take (serialA));
    EXPECT_EQ (lockOf (serialA).loadFileAsString(), line ("is using"));
    ASSERT_TRUE (upgrading.take (serialA)) << upgrading.refusal().text();
    // With a reader and an upgrader, the line names the upgrader, the more demanding of the two.
    EXPECT_EQ (lockOf (serialA).loadFileAsString(), line ("is upgrading"));

    upgrading.setActivity (InterfaceLock::Activity::writingSettings);
    EXPECT_EQ (lockOf (serialA).loadFileAsString(), line ("is writing settings to"));

    upgrading.release();
    // Releasing one holder rewrites the line for the holder that is left; the file stays.
    EXPECT_EQ (lockOf (serialA).loadFileAsString(), line ("is using")) << "held on by the other";

    // Moving to another interface lets go of the first once the second is had.
    ASSERT_TRUE (reading.take (serialB));
    // serialB's lock was taken first and serialA's was dropped after, and with no holder left
    // serialA's file is removed.
    EXPECT_FALSE (lockOf (serialA).exists());
    EXPECT_TRUE (lockOf (serialB).existsAsFile());

    // This serial is refused as unusable.
    EXPECT_FALSE (reading.take ("0000012A00003F41000000/7"));
    EXPECT_TRUE (reading.refusal().problem.contains ("no usable serial number")) << reading.refusal().problem;
    // The refusal leaves serialB held.
    EXPECT_EQ (reading.serial(), serialB) << "a refusal keeps what was held";

    reading.release();
    EXPECT_FALSE (lockOf (serialB).exists());
}
