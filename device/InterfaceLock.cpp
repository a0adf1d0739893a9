#include "InterfaceLock.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #define QX_INTERFACE_LOCK_POSIX 1
 #include <cerrno>
 #include <cstring>
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/stat.h>
 #include <unistd.h>
#else
 #define QX_INTERFACE_LOCK_POSIX 0
#endif

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace
{
    /** One serial number locked by this process, with every holder of it here. */
    struct Entry
    {
        int fd = -1;
       #if JUCE_WINDOWS
        HANDLE handle = INVALID_HANDLE_VALUE;
       #endif
        juce::String path;
        std::vector<const InterfaceLock*> holders;
        juce::String line;      // what the file says now
    };

    struct Registry
    {
        std::mutex mutex;
        std::map<juce::String, Entry> entries;
        juce::String program { "QxPORT Tools" };
    };

    Registry& registry()
    {
        // Never destroyed: a holder may let go while the program's static objects are destroyed at its end.
        static auto* shared = new Registry();
        return *shared;
    }

    int processId()
    {
       #if QX_INTERFACE_LOCK_POSIX
        return (int) ::getpid();
       #elif JUCE_WINDOWS
        return (int) ::GetCurrentProcessId();
       #else
        return 0;
       #endif
    }

    bool isSerialNumber (const juce::String& text)
    {
        return text.length() == 24 && text.containsOnly ("0123456789ABCDEF");
    }

    const char* phraseOf (InterfaceLock::Activity activity)
    {
        switch (activity)
        {
            case InterfaceLock::Activity::upgrading:        return "is upgrading";
            case InterfaceLock::Activity::writingSettings:  return "is writing settings to";
            case InterfaceLock::Activity::inUse:            break;
        }

        return "is using";
    }

    /** The line the file must hold: the most demanding activity of the holders here. */
    void writeLine (Entry& entry, const juce::String& program)
    {
        auto activity = InterfaceLock::Activity::inUse;

        for (const auto* holder : entry.holders)
            activity = std::max (activity, holder->getActivity());

        const auto line = InterfaceLock::holderLine (program, processId(), activity);

        if (line == entry.line)
            return;

        entry.line = line;

       #if QX_INTERFACE_LOCK_POSIX
        const auto text = (line + "\n").toStdString();

        // A line that cannot be written leaves the lock held all the same: a refused program then names no one.
        if (::ftruncate (entry.fd, 0) == 0)
        {
            const auto written = ::pwrite (entry.fd, text.data(), text.size(), 0);
            juce::ignoreUnused (written);
        }
       #elif JUCE_WINDOWS
        const auto text = (line + "\n").toStdString();
        LARGE_INTEGER start {};
        DWORD written = 0;

        if (::SetFilePointerEx (entry.handle, start, nullptr, FILE_BEGIN) && ::SetEndOfFile (entry.handle))
            ::WriteFile (entry.handle, text.data(), (DWORD) text.size(), &written, nullptr);
       #endif
    }

   #if QX_INTERFACE_LOCK_POSIX || JUCE_WINDOWS
    constexpr const char* unknownHolder = "Another program is using this interface";

    /** The holder's line, as far as the start of the file is one readable line of text. */
    juce::String holderIn (const char* buffer, long length)
    {
        if (length <= 0)
            return unknownHolder;

        const auto* end = std::find (buffer, buffer + length, '\n');
        const auto lineLength = (int) (end - buffer);

        if (! juce::CharPointer_UTF8::isValidString (buffer, lineLength))
            return unknownHolder;

        const auto line = juce::String::fromUTF8 (buffer, lineLength);
        juce::String printable;

        // Shown on a status line and a terminal: no control characters of whoever wrote it.
        for (auto c : line)
            if (c >= 0x20 && c != 0x7F)
                printable << juce::String::charToString (c);

        printable = printable.trim().substring (0, 160);
        return printable.isNotEmpty() ? printable : unknownHolder;
    }

    /** The lock file of that serial number, in a folder fit for it; empty, with the refusal's reason, when there is none. */
    juce::String lockPathOf (const juce::String& serial, InterfaceLock::Refusal& refusal)
    {
        const auto folder = InterfaceLock::lockFolder();

        if (const auto checked = InterfaceLock::checkFolder (folder); checked.failed())
        {
            refusal.problem = checked.getErrorMessage();
            return {};
        }

        return folder.getChildFile (serial + ".lock").getFullPathName();
    }
   #endif

   #if QX_INTERFACE_LOCK_POSIX
    juce::String readHolder (int fd)
    {
        char buffer[256];
        return holderIn (buffer, (long) ::pread (fd, buffer, sizeof (buffer), 0));
    }

    juce::String errorText (int error)
    {
        return juce::String (std::strerror (error));
    }

    /** Opens the lock file of that serial number and locks it; the entry gets its descriptor. */
    bool openAndLock (const juce::String& serial, Entry& entry, InterfaceLock::Refusal& refusal)
    {
        const auto path = lockPathOf (serial, refusal);

        if (path.isEmpty())
            return false;

        // The last holder removes its file as it lets go: one locked after its removal is no lock, so it is tried again.
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            const auto fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

            if (fd < 0)
            {
                refusal.problem = "The lock file " + path + " cannot be opened (" + errorText (errno) + "): remove it, and run the program again.";
                return false;
            }

            if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
            {
                const auto error = errno;

                if (error == EWOULDBLOCK)
                    refusal.holder = readHolder (fd);
                else
                    refusal.problem = "The lock file " + path + " cannot be locked (" + errorText (error) + "): check the folder "
                                      + juce::File (path).getParentDirectory().getFullPathName()
                                      + ", and run the program again.";

                ::close (fd);
                return false;
            }

            struct stat opened {}, named {};

            if (::fstat (fd, &opened) == 0 && ::lstat (path.toRawUTF8(), &named) == 0
                 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            {
                entry.fd = fd;
                entry.path = path;
                return true;
            }

            ::close (fd);
        }

        refusal.problem = "The lock file " + path + " keeps changing: close the other programs that use the interface, and run the program again.";
        return false;
    }

    void unlockAndRemove (Entry& entry)
    {
        // Removed while still locked, so that no one locks the old file after it is gone.
        ::unlink (entry.path.toRawUTF8());
        ::close (entry.fd);
    }
   #elif JUCE_WINDOWS
    juce::String errorText (DWORD error)
    {
        wchar_t* text = nullptr;
        const auto length = ::FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                              nullptr, error, 0, (LPWSTR) &text, 0, nullptr);
        auto reason = length > 0 && text != nullptr ? juce::String (text, (size_t) length).trim() : juce::String();
        ::LocalFree (text);

        while (reason.endsWithChar ('.'))
            reason = reason.dropLastCharacters (1);

        return reason.isNotEmpty() ? reason : "system error " + juce::String ((juce::int64) error);
    }

    /** The byte locked: far beyond any line, so that a refused program still reads the holder's. */
    OVERLAPPED lockedRange()
    {
        OVERLAPPED range {};
        range.OffsetHigh = 1;
        return range;
    }

    juce::String readHolder (HANDLE handle)
    {
        char buffer[256];
        OVERLAPPED start {};
        DWORD got = 0;
        return holderIn (buffer, ::ReadFile (handle, buffer, sizeof (buffer), &got, &start) ? (long) got : 0L);
    }

    /** Opens the lock file of that serial number and locks it; the entry gets its handle. */
    bool openAndLock (const juce::String& serial, Entry& entry, InterfaceLock::Refusal& refusal)
    {
        const auto path = lockPathOf (serial, refusal);

        if (path.isEmpty())
            return false;

        // The last holder removes its file as it lets go: until its handle is closed the name cannot be opened, and one
        // opened before and locked after the removal is no lock. Either is tried again.
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            const auto handle = ::CreateFileW (path.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr);

            if (handle == INVALID_HANDLE_VALUE)
            {
                const auto error = ::GetLastError();

                if (error == ERROR_ACCESS_DENIED)
                {
                    ::Sleep (1);
                    continue;
                }

                refusal.problem = "The lock file " + path + " cannot be opened (" + errorText (error) + "): remove it, and run the program again.";
                return false;
            }

            auto range = lockedRange();

            if (! ::LockFileEx (handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
            {
                const auto error = ::GetLastError();

                if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
                    refusal.holder = readHolder (handle);
                else
                    refusal.problem = "The lock file " + path + " cannot be locked (" + errorText (error) + "): check the folder "
                                      + juce::File (path).getParentDirectory().getFullPathName()
                                      + ", and run the program again.";

                ::CloseHandle (handle);
                return false;
            }

            FILE_STANDARD_INFO info {};

            if (::GetFileInformationByHandleEx (handle, FileStandardInfo, &info, sizeof (info)) && ! info.DeletePending)
            {
                entry.handle = handle;
                entry.path = path;
                return true;
            }

            ::CloseHandle (handle);
        }

        refusal.problem = "The lock file " + path + " keeps changing: close the other programs that use the interface, and run the program again.";
        return false;
    }

    void unlockAndRemove (Entry& entry)
    {
        // Removed while still locked, so that no one locks the old file after it is gone.
        FILE_DISPOSITION_INFO disposition {};
        disposition.DeleteFile = TRUE;
        ::SetFileInformationByHandle (entry.handle, FileDispositionInfo, &disposition, sizeof (disposition));
        ::CloseHandle (entry.handle);
        entry.handle = INVALID_HANDLE_VALUE;
    }
   #else
    // Without the system's calls for it no lock is taken between programs; within one process the holders still
    // share the registry.
    bool openAndLock (const juce::String&, Entry&, InterfaceLock::Refusal&)    { return true; }
    void unlockAndRemove (Entry&)                                               {}
   #endif
}

//==============================================================================
InterfaceLock::InterfaceLock (Activity a) : activity (a)
{
}

InterfaceLock::~InterfaceLock()
{
    release();
}

bool InterfaceLock::take (const juce::String& serialNumber)
{
    const std::lock_guard<std::mutex> guard (registry().mutex);
    return takeLocked (serialNumber.toUpperCase());
}

bool InterfaceLock::takeLocked (const juce::String& serialNumber)
{
    lastRefusal = {};

    if (serialNumber == heldSerial)
        return true;

    if (! isSerialNumber (serialNumber))
    {
        lastRefusal.problem = "The interface gave no usable serial number (" + serialNumber.quoted()
                            + "), so it cannot be told apart from others: unplug it and plug it back in.";
        return false;
    }

    auto& shared = registry();
    auto found = shared.entries.find (serialNumber);

    if (found == shared.entries.end())
    {
        Entry entry;

        if (! openAndLock (serialNumber, entry, lastRefusal))
            return false;

        found = shared.entries.emplace (serialNumber, std::move (entry)).first;
    }

    releaseLocked();
    found->second.holders.push_back (this);
    heldSerial = serialNumber;
    writeLine (found->second, shared.program);
    return true;
}

void InterfaceLock::release()
{
    const std::lock_guard<std::mutex> guard (registry().mutex);
    releaseLocked();
}

void InterfaceLock::releaseLocked()
{
    if (heldSerial.isEmpty())
        return;

    auto& shared = registry();
    const auto found = shared.entries.find (heldSerial);
    heldSerial = {};

    if (found == shared.entries.end())
        return;

    auto& holders = found->second.holders;
    holders.erase (std::remove (holders.begin(), holders.end(), this), holders.end());

    if (holders.empty())
    {
        unlockAndRemove (found->second);
        shared.entries.erase (found);
        return;
    }

    writeLine (found->second, shared.program);
}

void InterfaceLock::setActivity (Activity newActivity)
{
    // Only this holder changes its activity: unchanged, it changes no line.
    if (newActivity == activity)
        return;

    auto& shared = registry();
    const std::lock_guard<std::mutex> guard (shared.mutex);
    activity = newActivity;

    if (const auto found = shared.entries.find (heldSerial); found != shared.entries.end())
        writeLine (found->second, shared.program);
}

//==============================================================================
void InterfaceLock::setProgramName (const juce::String& name)
{
    const std::lock_guard<std::mutex> guard (registry().mutex);
    registry().program = name;
}

juce::String InterfaceLock::holderLine (const juce::String& program, int pid, Activity a)
{
    return program + ", process " + juce::String (pid) + ", " + phraseOf (a) + " this interface";
}

juce::File InterfaceLock::folderFor (const juce::String& runtimeDirectory)
{
   #if JUCE_WINDOWS
    // Windows has no runtime folder: the user's temporary folder, which Windows makes for that user alone.
    juce::ignoreUnused (runtimeDirectory);
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qxport-tools");
   #else
    if (runtimeDirectory.isNotEmpty() && juce::File::isAbsolutePath (runtimeDirectory))
        return juce::File (runtimeDirectory).getChildFile ("qxport-tools");

   #if QX_INTERFACE_LOCK_POSIX
    return juce::File ("/tmp/qxport-tools-" + juce::String ((juce::int64) ::getuid()));
   #else
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qxport-tools");
   #endif
   #endif
}

juce::File InterfaceLock::lockFolder()
{
    return folderFor (juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {}));
}

juce::Result InterfaceLock::checkFolder (const juce::File& folder)
{
   #if QX_INTERFACE_LOCK_POSIX
    const auto path = folder.getFullPathName();
    const auto named = "The lock folder " + path;

    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return juce::Result::fail (named + " cannot be made (" + errorText (errno) + "): check that "
                                   + folder.getParentDirectory().getFullPathName() + " exists and is yours, and run the program again.");

    struct stat info {};

    if (::lstat (path.toRawUTF8(), &info) != 0)
        return juce::Result::fail (named + " cannot be read (" + errorText (errno) + "): run the program again.");

    // Anyone may put something under /tmp first: a link or a folder of another user would let them hold or free the lock.
    if (S_ISLNK (info.st_mode))
        return juce::Result::fail (named + " is a symbolic link, which someone else may have placed there: remove it, "
                                   "and run the program again.");

    if (! S_ISDIR (info.st_mode))
        return juce::Result::fail (named + " is not a folder: remove it, and run the program again.");

    if (info.st_uid != ::geteuid())
        return juce::Result::fail (named + " belongs to another user: remove it, and run the program again.");

    if ((info.st_mode & 077) != 0)
        return juce::Result::fail (named + " is open to other users: make it yours alone (chmod 700 \"" + path
                                   + "\") or remove it, and run the program again.");
   #else
    // On Windows the folder is within the user's own temporary folder, which no one else may enter.
    if (folder.existsAsFile())
        return juce::Result::fail ("The lock folder " + folder.getFullPathName() + " is not a folder: remove it, and run the program again.");

    if (const auto made = folder.createDirectory(); made.failed())
        return juce::Result::fail ("The lock folder " + folder.getFullPathName() + " cannot be made (" + made.getErrorMessage()
                                   + "): check that " + folder.getParentDirectory().getFullPathName() + " exists and is yours, "
                                   "and run the program again.");
   #endif

    return juce::Result::ok();
}

//==============================================================================
bool LinkHold::claim (const juce::String& serialNumber, bool keepHeldOnRefusal)
{
    if (lock.take (serialNumber))
    {
        refused = false;
        return true;
    }

    // Refused, the link talks to that interface no more, so the one it held before is not kept for it.
    if (! keepHeldOnRefusal)
        lock.release();

    refusedSerial = serialNumber.toUpperCase();
    return false;
}

void LinkHold::refusedAt (const juce::String& inputIdentifier, const juce::String& outputIdentifier, bool bootloader)
{
    refused = true;
    refusedIsBootloader = bootloader;
    refusedInput = inputIdentifier;
    refusedOutput = outputIdentifier;
    shownText = lock.refusal().text();
}

bool LinkHold::stillRefused (const juce::String& inputIdentifier, const juce::String& outputIdentifier, bool& holderChanged)
{
    holderChanged = false;

    if (! refused)
        return false;

    // Other ports: another interface, or the same one plugged in again, which is asked who it is afresh.
    if (inputIdentifier != refusedInput || outputIdentifier != refusedOutput || lock.take (refusedSerial))
    {
        refused = false;
        return false;
    }

    holderChanged = lock.refusal().text() != shownText;
    shownText = lock.refusal().text();
    return true;
}

void LinkHold::release()
{
    lock.release();
    refused = false;
}
