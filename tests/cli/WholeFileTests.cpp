// Files written whole or not at all: all of the content on success; on a failure the earlier file as it was, no
// stray file beside it, and the system's reason.
#include "device/WholeFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>

using testing_support::ScopedFileSizeLimit;
#endif

namespace
{
    using Writer = juce::Result (*) (const juce::File&, const void*, size_t);

    // Every test below runs each of the two writers in turn, and SCOPED_TRACE puts the writer's
    // name on a failure. The cast picks the overload of writeWholeFile that takes bytes and a
    // size; the overload that takes text is tested on its own further down.
    const struct
    {
        const char* name;
        Writer write;
    } writers[] = {
        { "system calls", static_cast<Writer> (&writeWholeFile) },
        { "JUCE streams", &writeWholeFileWithStreams },
    };

    /** Bytes of every value, zeros among them. */
    juce::MemoryBlock sampleBytes (size_t size)
    {
        juce::MemoryBlock bytes (size);
        // A fixed seed gives the same bytes on every run, so a failure repeats. nextInt (256)
        // yields 0 to 255, so zero bytes and high bytes both occur.
        juce::Random random (7);

        for (size_t i = 0; i < size; ++i)
            bytes[i] = (char) random.nextInt (256);

        return bytes;
    }

    /** Everything in the folder, hidden files too. */
    juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;

        // Only the folder's direct children are listed, not recursively, so a temporary file left
        // beside the target shows up here.
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());

        // The list is sorted so that two listings compare equal whatever order the system returns
        // entries in.
        names.sort (false);
        return names;
    }

   #if ! JUCE_WINDOWS
    mode_t modeOf (const juce::File& file)
    {
        struct stat s {};
        // lstat reads the path's own mode, so a link is not followed. The mask keeps the
        // permission, setuid, setgid and sticky bits and drops the file type, so a regular file
        // with mode 0100644 gives 0644. A missing file gives 0, which no case expects.
        return ::lstat (file.getFullPathName().toRawUTF8(), &s) == 0 ? (mode_t) (s.st_mode & 07777) : (mode_t) 0;
    }
   #endif

    // Each test gets a folder under the temporary directory that did not exist before. It is made
    // in the constructor and deleted recursively afterwards, so listings start empty and one
    // test's leftovers never reach another.
    class WholeFile : public ::testing::Test
    {
    protected:
        WholeFile()             { folder.createDirectory(); }
        ~WholeFile() override   { folder.deleteRecursively(); }

        juce::File file (const juce::String& name) const   { return folder.getChildFile (name); }

        juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-whole-file", {}, false) };
    };
}

TEST_F (WholeFile, TheWholeContentReplacesAnEarlierFileAndNothingElseIsLeft)
{
    // More than any buffer on the way holds at once.
    const auto bytes = sampleBytes (300 * 1024);

    for (const auto& w : writers)
    {
        SCOPED_TRACE (w.name);
        const auto target = file ("studio.json");
        // The earlier content makes each write replace an existing file instead of creating a new
        // one.
        ASSERT_TRUE (target.replaceWithText ("earlier"));

        const auto written = w.write (target, bytes.getData(), bytes.getSize());
        ASSERT_TRUE (written.wasOk()) << written.getErrorMessage();
        EXPECT_TRUE (testing_support::bytesOfFile (target) == bytes);
        // Only the target's name remains, so no temporary file was left behind.
        EXPECT_EQ (namesIn (folder), juce::StringArray ("studio.json"));

        // Zero bytes must still succeed and must truncate: the size goes from 300 KiB to 0, not
        // stay as it was.
        ASSERT_TRUE (w.write (target, bytes.getData(), 0).wasOk());
        EXPECT_EQ (target.getSize(), 0);
        EXPECT_EQ (namesIn (folder), juce::StringArray ("studio.json"));
        // The file is deleted so that the next writer again starts by writing "earlier" over a
        // fresh file.
        target.deleteFile();
    }

    // The text as UTF-8, with no mark before it and its line endings as they are.
    const juce::String text (juce::CharPointer_UTF8 ("{\n  \"name\": \"Studio \xc3\xa9t\xc3\xa9\"\r\n}\n"));
    ASSERT_TRUE (writeWholeFile (file ("text.json"), text).wasOk());
    const auto data = testing_support::bytesOfFile (file ("text.json"));
    // Equal strings and a byte count equal to the UTF-8 length together show that nothing was
    // prepended (a UTF-8 byte-order mark would add 3 bytes) and that the \r\n was kept.
    EXPECT_EQ (data.toString(), text);
    EXPECT_EQ (data.getSize(), text.getNumBytesAsUTF8());
}

#if JUCE_WINDOWS
TEST_F (WholeFile, WhatCannotBeReplacedKeepsTheEarlierFileAndSaysWhy)
{
    // Open in another program that lets no one replace it, as an editor may hold it.
    const auto held = file ("studio.json");
    ASSERT_TRUE (held.replaceWithText ("earlier"));
    // The open stream holds the file for the rest of the test, so every write in the loop meets it
    // held.
    const juce::FileInputStream reader (held);
    ASSERT_TRUE (reader.openedOk());
    ASSERT_TRUE (file ("folder.json").createDirectory().wasOk());
    // The listing taken before the writes lets the last check catch any file the failed writes
    // leave behind.
    const auto names = namesIn (folder);

    for (const auto& target : { held, file ("folder.json"), file ("missing").getChildFile ("a.json") })
    {
        SCOPED_TRACE (target.getFullPathName());
        const auto message = writeWholeFile (target, "{}").getErrorMessage();
        const auto prefix = "cannot write " + target.getFullPathName() + ": ";
        EXPECT_TRUE (message.startsWith (prefix)) << message;

        // The system's own words, as one clause of the sentence.
        const auto reason = message.substring (prefix.length());
        // The reason must be non-empty, fit on one line and not end in a full stop, so it reads as
        // the tail of "cannot write PATH: ...".
        EXPECT_TRUE (reason.isNotEmpty() && ! reason.containsAnyOf ("\r\n") && ! reason.endsWithChar ('.')) << message;
    }

    EXPECT_EQ (writeWholeFile (file ("folder.json"), "{}").getErrorMessage(), "cannot write " + file ("folder.json").getFullPathName() + ": it is a folder");
    EXPECT_EQ (held.loadFileAsString(), "earlier");
    EXPECT_EQ (namesIn (folder), names) << "no temporary file is left";
}
#else
TEST_F (WholeFile, AFileThatCannotGrowLeavesTheEarlierOneAndSaysWhy)
{
    const auto bytes = sampleBytes (1000);
    const auto target = file ("studio.json");
    const juce::String earlier ("earlier settings");

    const struct
    {
        std::uint64_t limit;
        bool hasEarlier;
    } cases[] = {
        { 0, true },        // not a byte written
        { 100, true },      // cut short after 100 bytes
        { 0, false },
        { 100, false },
    };

    for (const auto& w : writers)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (w.name) + ", limit " + juce::String (c.limit) + (c.hasEarlier ? ", over an earlier file" : ", a new file"));
            // Deleting the file first makes the cases without an earlier file really start with
            // nothing at the path.
            target.deleteFile();

            if (c.hasEarlier)
            {
                ASSERT_TRUE (target.replaceWithText (earlier));
            }

            const auto names = namesIn (folder);
            auto result = juce::Result::ok();
            {
                // The inner block ends the limit's lifetime before the checks read and list files,
                // so the checks themselves are not limited.
                const ScopedFileSizeLimit limit (c.limit);
                result = w.write (target, bytes.getData(), bytes.getSize());
            }

            // With limit 0 nothing is written; with 100 the write stops partway. Both must fail
            // with the system's text, not report a short success.
            EXPECT_EQ (result.getErrorMessage(), "cannot write " + target.getFullPathName() + ": File too large");

            if (c.hasEarlier)
            {
                EXPECT_EQ (target.loadFileAsString(), earlier);
            }
            else
            {
                // A failed write of a new file leaves nothing at the path.
                EXPECT_FALSE (target.exists());
            }

            EXPECT_EQ (namesIn (folder), names) << "no temporary file is left";
        }
    }
}

TEST_F (WholeFile, AFolderWhereNothingMayBeWrittenIsSaidSo)
{
    // Root ignores the folder's permissions, so the refusal tested here cannot happen under root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write in any folder; the file size limit cases stand for this one here";

    const auto locked = file ("locked");
    ASSERT_TRUE (locked.createDirectory().wasOk());
    const auto target = locked.getChildFile ("studio.json");
    ASSERT_TRUE (target.replaceWithText ("earlier"));
    // Mode 0500 lets the folder be read and entered but nothing created in it. It is set back to
    // 0700 at the end so the fixture can delete the folder.
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0500), 0);

    for (const auto& w : writers)
    {
        SCOPED_TRACE (w.name);
        const auto result = w.write (target, "new", 3);
        EXPECT_EQ (result.getErrorMessage(), "cannot write " + target.getFullPathName() + ": Permission denied");
        EXPECT_EQ (target.loadFileAsString(), "earlier");
        EXPECT_EQ (namesIn (locked), juce::StringArray ("studio.json"));
    }

    ::chmod (locked.getFullPathName().toRawUTF8(), 0700);
}

TEST_F (WholeFile, TheTargetKeepsItsPermissionsAndALinkStaysALink)
{
    const struct
    {
        // All three fields are octal modes.
        mode_t umask, earlier, expected;    // earlier 0: no file before
    } cases[] = {
        { 022, 0, 0644 },       // as readable as any file the user makes, not private as a temporary one
        { 022, 0600, 0600 },    // a private file stays private
        { 077, 0664, 0664 },    // a shared one stays shared, whatever the umask
    };

    const auto target = file ("studio.json");

    for (const auto& c : cases)
    {
        // std::oct makes the trace show modes as 0644 rather than in decimal.
        SCOPED_TRACE (testing::Message() << std::oct << "umask " << c.umask << ", earlier " << c.earlier);
        target.deleteFile();

        if (c.earlier != 0)
        {
            ASSERT_TRUE (target.replaceWithText ("earlier"));
            ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), c.earlier), 0);
        }

        // The umask is process-wide, so it is changed only around the write and restored straight
        // after, before anything else creates files.
        const auto saved = ::umask (c.umask);
        const auto written = writeWholeFile (target, "{}");
        ::umask (saved);

        ASSERT_TRUE (written.wasOk()) << written.getErrorMessage();
        // With umask 022 a new file gets 0666 & ~022 = 0644. In the cases with an earlier file,
        // its mode is kept: 0664 survives a umask of 077, which would otherwise give 0600.
        EXPECT_EQ (modeOf (target), c.expected);
        EXPECT_EQ (target.loadFileAsString(), "{}");
    }

    // The file a link names is replaced; the link stays.
    const auto real = file ("settings").getChildFile ("real.json");
    // File::create also makes the missing "settings" folder.
    ASSERT_TRUE (real.create().wasOk());
    // A link named "link.json" in the test folder points at the real file, and an existing link is
    // not overwritten.
    ASSERT_TRUE (real.createSymbolicLink (file ("link.json"), false));
    ASSERT_TRUE (writeWholeFile (file ("link.json"), "{ \"through\": true }").wasOk());
    EXPECT_TRUE (file ("link.json").isSymbolicLink());
    EXPECT_EQ (real.loadFileAsString(), "{ \"through\": true }");
    // The real file's folder holds nothing but the real file after the write.
    EXPECT_EQ (namesIn (real.getParentDirectory()), juce::StringArray ("real.json"));
}

TEST_F (WholeFile, WhatIsNoFileIsRefusedAndLeftAsItIs)
{
    ASSERT_TRUE (file ("folder.json").createDirectory().wasOk());
    // The named pipe is created with mode 0600, beside the target of the first case.
    ASSERT_EQ (::mkfifo (file ("pipe.json").getFullPathName().toRawUTF8(), 0600), 0);
    const auto names = namesIn (folder);

    const struct
    {
        juce::File target;
        const char* reason;
    } cases[] = {
        { file ("folder.json"),                     "it is a folder" },
        { file ("pipe.json"),                       "it is not a regular file" },     // renamed over, the pipe would be gone
        { file ("missing").getChildFile ("a.json"), "No such file or directory" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target.getFullPathName());
        EXPECT_EQ (writeWholeFile (c.target, "{}").getErrorMessage(), "cannot write " + c.target.getFullPathName() + ": " + c.reason);
    }

    EXPECT_TRUE (file ("folder.json").isDirectory());
    struct stat fifo {};
    // lstat confirms the path is still a pipe, not a regular file renamed over it.
    EXPECT_TRUE (::lstat (file ("pipe.json").getFullPathName().toRawUTF8(), &fifo) == 0 && S_ISFIFO (fifo.st_mode));
    EXPECT_EQ (namesIn (folder), names);
}
#endif
