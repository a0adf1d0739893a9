#include "WholeFile.h"

#include <csignal>
#include <system_error>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #define QX_WHOLE_FILE_POSIX 1
 #include <cerrno>
 #include <climits>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#else
 #define QX_WHOLE_FILE_POSIX 0
#endif

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace
{
    juce::Result cannotWrite (const juce::File& file, const juce::String& why)
    {
        return juce::Result::fail ("cannot write " + file.getFullPathName() + ": " + why);
    }

    /** "studio.json.3fa9c2d1.tmp": beside the target, so that the rename stays in one file system. */
    juce::File temporaryBeside (const juce::File& target, juce::Random& random)
    {
        // A name near the system's limit of 255 bytes still leaves room for the suffix.
        auto name = target.getFileName();

        while (name.getNumBytesAsUTF8() > 200)
            name = name.dropLastCharacters (1);

        return target.getSiblingFile (name + "." + juce::String::toHexString (random.nextInt()).paddedLeft ('0', 8) + ".tmp");
    }

   #if QX_WHOLE_FILE_POSIX
    /** The system's words for an errno value, as strerror gives them (and safe on any thread). */
    juce::String reasonOf (int error)
    {
        return std::generic_category().message (error);
    }

    /** The descriptor of a new file beside the target, or -1 with errno set. */
    int createTemporary (const juce::File& target, mode_t mode, juce::File& created)
    {
        juce::Random random;

        for (int attempt = 0; attempt < 100; ++attempt)
        {
            created = temporaryBeside (target, random);
            const auto fd = ::open (created.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);

            if (fd >= 0)
                return fd;

            if (errno == EINTR)
                --attempt;
            else if (errno != EEXIST)
                return -1;
        }

        errno = EEXIST;
        return -1;
    }

    /** Every byte, through short writes and interruptions; false with errno set. */
    bool writeAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, std::min (size, (size_t) SSIZE_MAX));

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                return false;
            }

            // A regular file that takes nothing and says no error: taken as a full disk rather than looped on.
            if (written == 0)
            {
                errno = ENOSPC;
                return false;
            }

            data += written;
            size -= (size_t) written;
        }

        return true;
    }

    /** fsync, again when interrupted; a file system that cannot sync at all is no failure. */
    bool sync (int fd)
    {
        for (;;)
        {
            if (::fsync (fd) == 0)
                return true;

            if (errno == EINTR)
                continue;

            return errno == EINVAL || errno == ENOTSUP;
        }
    }

    /** The file a symbolic link names, so that the link stays a link; the path itself for anything else. */
    juce::File throughLinks (const juce::File& file)
    {
        struct stat link {};

        if (::lstat (file.getFullPathName().toRawUTF8(), &link) != 0 || ! S_ISLNK (link.st_mode))
            return file;

        char resolved[PATH_MAX];
        return ::realpath (file.getFullPathName().toRawUTF8(), resolved) != nullptr ? juce::File (juce::String::fromUTF8 (resolved))
                                                                                   : file;
    }

    juce::Result writePosix (const juce::File& file, const void* data, size_t size)
    {
        // Errors name the file as it was given; the bytes go where a link leads.
        const auto target = throughLinks (file);
        const auto path = target.getFullPathName();
        struct stat existing {};
        const auto hasEarlier = ::stat (path.toRawUTF8(), &existing) == 0;

        if (hasEarlier && S_ISDIR (existing.st_mode))
            return cannotWrite (file, "it is a folder");

        // Renaming over a device or a pipe would replace it, not write to it.
        if (hasEarlier && ! S_ISREG (existing.st_mode))
            return cannotWrite (file, "it is not a regular file");

        const auto mode = hasEarlier ? (mode_t) (existing.st_mode & 07777) : (mode_t) 0644;

        juce::File temporary;
        auto fd = createTemporary (target, mode, temporary);

        if (fd < 0)
            return cannotWrite (file, reasonOf (errno));

        const auto fail = [&] (int error)
        {
            if (fd >= 0)
                ::close (fd);

            ::unlink (temporary.getFullPathName().toRawUTF8());
            return cannotWrite (file, reasonOf (error));
        };

        if (hasEarlier)
        {
            // The umask applied at creation: the earlier file's permissions are set again. Owner first, since
            // changing it may clear bits. Either may be refused to an ordinary user, which only leaves the new
            // file less open than the earlier one.
            const auto owned = ::fchown (fd, existing.st_uid, existing.st_gid);
            const auto moded = ::fchmod (fd, mode);
            juce::ignoreUnused (owned, moded);
        }

        if (! writeAll (fd, static_cast<const char*> (data), size) || ! sync (fd))
            return fail (errno);

        // Linux releases the descriptor even when close is interrupted, and the data is synced by now.
        const auto closed = ::close (fd);
        const auto closeError = errno;
        fd = -1;

        if (closed != 0 && closeError != EINTR)
            return fail (closeError);

        if (::rename (temporary.getFullPathName().toRawUTF8(), path.toRawUTF8()) != 0)
            return fail (errno);

        // The rename itself is kept only once the folder is synced. A folder that cannot be opened for reading
        // cannot be synced by us, and the file is in place: that is no failure.
        const auto folder = ::open (target.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (folder >= 0)
        {
            const auto synced = sync (folder);
            const auto syncError = errno;
            ::close (folder);

            if (! synced)
                return juce::Result::fail ("cannot sync the folder " + target.getParentDirectory().getFullPathName()
                                           + " after replacing " + file.getFileName() + ": " + reasonOf (syncError));
        }

        return juce::Result::ok();
    }
   #endif

   #if JUCE_WINDOWS
    /** The system's words for an error code, as one clause: "Access is denied". */
    juce::String reasonOf (DWORD error)
    {
        wchar_t* text = nullptr;
        const auto length = ::FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                              nullptr, error, 0, (LPWSTR) &text, 0, nullptr);
        juce::String reason;

        if (length > 0 && text != nullptr)
            reason = juce::String (text, (size_t) length).trim();

        ::LocalFree (text);

        while (reason.endsWithChar ('.'))
            reason = reason.dropLastCharacters (1);

        return reason.isNotEmpty() ? reason : "system error " + juce::String ((juce::int64) error);
    }

    juce::Result writeWindows (const juce::File& file, const void* data, size_t size)
    {
        if (file.isDirectory())
            return cannotWrite (file, "it is a folder");

        juce::Random random;
        juce::File temporary;
        HANDLE handle = INVALID_HANDLE_VALUE;

        for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt)
        {
            temporary = temporaryBeside (file, random);
            handle = ::CreateFileW (temporary.getFullPathName().toWideCharPointer(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);

            if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
                return cannotWrite (file, reasonOf (::GetLastError()));
        }

        if (handle == INVALID_HANDLE_VALUE)
            return cannotWrite (file, reasonOf (ERROR_FILE_EXISTS));

        const auto fail = [&] (DWORD error)
        {
            if (handle != INVALID_HANDLE_VALUE)
                ::CloseHandle (handle);

            ::DeleteFileW (temporary.getFullPathName().toWideCharPointer());
            return cannotWrite (file, reasonOf (error));
        };

        for (auto* bytes = static_cast<const char*> (data); size > 0;)
        {
            DWORD written = 0;

            if (! ::WriteFile (handle, bytes, (DWORD) std::min (size, (size_t) 1 << 30), &written, nullptr))
                return fail (::GetLastError());

            // A file that takes nothing and says no error: taken as a full disk rather than looped on.
            if (written == 0)
                return fail (ERROR_DISK_FULL);

            bytes += written;
            size -= written;
        }

        if (! ::FlushFileBuffers (handle))
            return fail (::GetLastError());

        const auto closed = ::CloseHandle (handle);
        const auto closeError = ::GetLastError();
        handle = INVALID_HANDLE_VALUE;

        if (! closed)
            return fail (closeError);

        // In one step, and on the disk before it returns.
        if (! ::MoveFileExW (temporary.getFullPathName().toWideCharPointer(), file.getFullPathName().toWideCharPointer(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return fail (::GetLastError());

        return juce::Result::ok();
    }
   #endif
}

juce::Result writeWholeFileWithStreams (const juce::File& file, const void* data, size_t size)
{
    if (file.isDirectory())
        return cannotWrite (file, "it is a folder");

    const juce::TemporaryFile temporary (file);
    {
        // No buffer: each write reaches the system, so a short one is seen at once.
        juce::FileOutputStream out (temporary.getFile(), 0);

        if (out.failedToOpen())
            return cannotWrite (file, out.getStatus().getErrorMessage());

        const auto* bytes = static_cast<const char*> (data);

        for (size_t done = 0; done < size;)
        {
            const auto before = out.getPosition();
            out.write (bytes + done, size - done);

            if (out.getStatus().failed())
                return cannotWrite (file, out.getStatus().getErrorMessage());

            const auto advanced = (size_t) (out.getPosition() - before);

            if (advanced == 0)
                return cannotWrite (file, "the system took no more of it");

            done += advanced;
        }

        out.flush();

        if (out.getStatus().failed())
            return cannotWrite (file, out.getStatus().getErrorMessage());
    }

    // Where the system can, the earlier file is replaced in one step rather than deleted first.
    if (! temporary.getFile().replaceFileIn (file))
        return cannotWrite (file, "it could not be replaced");

    return juce::Result::ok();
}

juce::Result writeWholeFile (const juce::File& file, const void* data, size_t size)
{
   #if QX_WHOLE_FILE_POSIX
    return writePosix (file, data, size);
   #elif JUCE_WINDOWS
    return writeWindows (file, data, size);
   #else
    return writeWholeFileWithStreams (file, data, size);
   #endif
}

juce::Result writeWholeFile (const juce::File& file, const juce::String& text)
{
    const auto utf8 = text.toUTF8();
    return writeWholeFile (file, utf8.getAddress(), utf8.sizeInBytes() - 1);
}

void ignoreFileSizeSignal()
{
   #if defined (SIGXFSZ)
    std::signal (SIGXFSZ, SIG_IGN);
   #endif
}
