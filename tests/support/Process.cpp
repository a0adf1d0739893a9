/*
 * Starts another program with a chosen command, environment, working folder and standard streams,
 * then follows it until it ends: on Windows through CreateProcessW and handles, elsewhere through
 * posix_spawn and waitpid. Each platform brings its own Native, constructor, destructor, started,
 * hasEnded, kill, interrupt and reapAfterKill, while drainPipes and waitForEnd are shared and
 * reach the streams through that platform's drain. A stream with no file named goes through a pipe
 * whose reading end stays here, and its Ended flag turns true once drain has read everything and
 * seen the writer gone. hasEnded reaps the child once and latches status and ended, so later calls
 * only report them. Until the constructor has started a child, the other calls treat it as already
 * ended.
 */
#include "Process.h"

#include <cctype>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <cerrno>
 #include <fcntl.h>
 #include <signal.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>

 // The process's own environment, walked up to its null entry by currentEnvironment.
 extern char** environ;
#endif

namespace testing_support
{
    bool EnvironmentNameOrder::operator() (const std::string& a, const std::string& b) const
    {
       #if JUCE_WINDOWS
        return std::lexicographical_compare (a.begin(), a.end(), b.begin(), b.end(), [] (char x, char y)
        {
            // Upper-casing both sides makes "Path" and "PATH" one key, so a later entry overwrites
            // the value while the spelling inserted first stays.
            return std::toupper ((unsigned char) x) < std::toupper ((unsigned char) y);
        });
       #else
        return a < b;
       #endif
    }

    namespace
    {
        void addEntry (Environment& variables, const std::string& entry)
        {
            // Windows keeps its per-drive folders as "=C:=C:\..." entries: the name is what follows the first '='.
            const auto equals = entry.find ('=', 1);

            // An entry with no '=' after its first character is dropped; "NAME=" is kept with an
            // empty value.
            if (equals != std::string::npos)
                variables[entry.substr (0, equals)] = entry.substr (equals + 1);
        }
    }

    Environment currentEnvironment()
    {
        Environment variables;

       #if JUCE_WINDOWS
        if (auto* block = ::GetEnvironmentStringsW())
        {
            // The block is a run of null-terminated strings that ends with an empty one, which
            // stops the loop.
            for (auto* e = block; *e != 0; e += wcslen (e) + 1)
                addEntry (variables, juce::String (e).toStdString());

            ::FreeEnvironmentStringsW (block);
        }
       #else
        for (auto** e = environ; *e != nullptr; ++e)
            addEntry (variables, *e);
       #endif

        return variables;
    }

   #if JUCE_WINDOWS
    //==============================================================================
    struct Process::Native
    {
        HANDLE process = nullptr;
        HANDLE outRead = nullptr, errRead = nullptr;
        // Both flags start true, so drainPipes skips a stream unless a child was started with a
        // pipe for it.
        bool outEnded = true, errEnded = true;
    };

    namespace
    {
        std::wstring wide (const std::string& utf8)
        {
            return juce::String::fromUTF8 (utf8.data(), (int) utf8.size()).toWideCharPointer();
        }

        /** One argument as the C runtime splits a command line: quoted when it must be, backslashes doubled before a quote. */
        std::wstring quoted (const std::wstring& argument)
        {
            // An argument with no blank or quote passes as it is; an empty one becomes "" so it
            // still counts as an argument.
            if (! argument.empty() && argument.find_first_of (L" \t\n\v\"") == std::wstring::npos)
                return argument;

            std::wstring result (L"\"");

            for (auto c = argument.begin();; ++c)
            {
                size_t backslashes = 0;

                while (c != argument.end() && *c == L'\\')
                {
                    ++c;
                    ++backslashes;
                }

                if (c == argument.end())
                {
                    result.append (backslashes * 2, L'\\');    // before the closing quote
                    break;
                }

                if (*c == L'"')
                    result.append (backslashes * 2 + 1, L'\\');
                else
                    result.append (backslashes, L'\\');

                result.push_back (*c);
            }

            result.push_back (L'"');
            return result;
        }

        // Returns the handle it was given, so the call can sit inside a condition.
        HANDLE inheritable (HANDLE h)
        {
            ::SetHandleInformation (h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            return h;
        }

        void closeHandle (HANDLE& h)
        {
            if (h != nullptr && h != INVALID_HANDLE_VALUE)
                ::CloseHandle (h);

            // Reset so that closing twice does nothing; INVALID_HANDLE_VALUE counts as no handle.
            h = nullptr;
        }

        /** A file the child writes, or a pipe whose reading end stays here; the child's end is inheritable. */
        bool openOutput (const juce::File& file, HANDLE& childEnd, HANDLE& readEnd)
        {
            if (file != juce::File())
            {
                // CREATE_ALWAYS empties a file that already exists; readEnd stays null, so that
                // stream is never drained.
                childEnd = ::CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
                return childEnd != INVALID_HANDLE_VALUE && inheritable (childEnd) != nullptr;
            }

            // Only the child's end becomes inheritable; the reading end stays with this process.
            if (! ::CreatePipe (&readEnd, &childEnd, nullptr, 0))
                return false;

            inheritable (childEnd);
            return true;
        }

        /** Whatever is waiting in the pipe now; true once the child's end is closed and all of it was read. */
        bool drain (HANDLE pipe, std::string& into)
        {
            for (;;)
            {
                DWORD available = 0;

                if (! ::PeekNamedPipe (pipe, nullptr, 0, nullptr, &available, nullptr))
                    return true;    // broken: the writer is gone and nothing is left

                // Nothing is waiting now: false, so the caller can try again later without
                // blocking.
                if (available == 0)
                    return false;

                char buffer[4096];
                DWORD got = 0;

                // Reading no more than is waiting keeps ReadFile from blocking.
                if (! ::ReadFile (pipe, buffer, std::min<DWORD> (available, sizeof (buffer)), &got, nullptr))
                    return true;

                into.append (buffer, got);
            }
        }
    }

    Process::Process (const Options& options) : native (std::make_unique<Native>())
    {
        std::wstring commandLine;

        for (const auto& argument : options.command)
            commandLine += (commandLine.empty() ? L"" : L" ") + quoted (wide (argument));

        std::wstring environmentBlock;

        for (const auto& [name, value] : options.environment)
        {
            environmentBlock += wide (name + "=" + value);
            environmentBlock.push_back (0);
        }

        environmentBlock.push_back (0);

        HANDLE input = ::CreateFileW (L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE out = nullptr, err = nullptr;

        // Only one test starts a program at a time: the handles made inheritable here reach this child alone.
        if (input != INVALID_HANDLE_VALUE && inheritable (input) != nullptr
             && openOutput (options.outFile, out, native->outRead) && openOutput (options.errFile, err, native->errRead))
        {
            STARTUPINFOW startup {};
            startup.cb = sizeof (startup);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = input;
            startup.hStdOutput = out;
            startup.hStdError = err;

            PROCESS_INFORMATION info {};
            const auto folder = options.workingFolder.getFullPathName();

            // The first argument is also given as the application name, so no search path is used;
            // CREATE_NEW_PROCESS_GROUP is what lets interrupt reach the child alone, and an empty
            // folder passes nullptr for this process's folder.
            if (::CreateProcessW (wide (options.command.front()).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environmentBlock.data(),
                                  folder.isEmpty() ? nullptr : folder.toWideCharPointer(), &startup, &info))
            {
                ::CloseHandle (info.hThread);
                native->process = info.hProcess;
                processId = (int) info.dwProcessId;
                // A stream counts as open only when a pipe was made for it.
                native->outEnded = native->outRead == nullptr;
                native->errEnded = native->errRead == nullptr;
            }
        }

        // This process's copies of the child's ends are closed whether the start succeeded or not;
        // a pipe reports its end only once every writer's handle is closed.
        closeHandle (input);
        closeHandle (out);
        closeHandle (err);
    }

    Process::~Process()
    {
        // A child still running when the object goes is killed and reaped, so it does not outlive
        // the test.
        if (started() && ! hasEnded())
            kill();

        closeHandle (native->process);
        closeHandle (native->outRead);
        closeHandle (native->errRead);
    }

    bool Process::started() const
    {
        return native->process != nullptr;
    }

    bool Process::hasEnded()
    {
        // A zero timeout only polls; the exit code is read once and latched.
        if (! ended && started() && ::WaitForSingleObject (native->process, 0) == WAIT_OBJECT_0)
        {
            DWORD code = 0;
            ::GetExitCodeProcess (native->process, &code);
            status = (int) code;
            ended = true;
        }

        return ended || ! started();
    }

    void Process::kill()
    {
        if (hasEnded())
            return;

        ::TerminateProcess (native->process, (UINT) killedExitStatus);
        // Waits for the child to be gone so that status is set when kill returns.
        reapAfterKill();
    }

    bool Process::interrupt()
    {
        // A group of its own, so that the event reaches this program alone and not the tests.
        return ! hasEnded() && ::GenerateConsoleCtrlEvent (CTRL_BREAK_EVENT, (DWORD) processId) != 0;
    }

    void Process::reapAfterKill()
    {
        ::WaitForSingleObject (native->process, INFINITE);
        hasEnded();
    }
   #else
    //==============================================================================
    struct Process::Native
    {
        // -1 means no pipe for that stream.
        int outRead = -1, errRead = -1;
        bool outEnded = true, errEnded = true;
    };

    namespace
    {
        /** Whatever is waiting in a pipe now; true once the child's end is closed and all of it was read. */
        bool drain (int fd, std::string& into)
        {
            char buffer[4096];

            for (;;)
            {
                // The pipes are non-blocking, so an empty pipe gives -1 with EAGAIN (false, try
                // later), 0 means every writer closed (true), and EINTR is retried.
                const auto got = ::read (fd, buffer, sizeof (buffer));

                if (got > 0)
                    into.append (buffer, (size_t) got);
                else if (got == 0)
                    return true;
                else if (errno != EINTR)
                    return false;
            }
        }

        // A named file is opened in the child, emptied, with mode 0644; otherwise the pipe's
        // writing end is duplicated onto the stream, and that copy survives exec although the
        // original ends close there.
        void addOutput (posix_spawn_file_actions_t& actions, int target, const juce::File& file, int pipeEnds[2])
        {
            if (file != juce::File())
                posix_spawn_file_actions_addopen (&actions, target, file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            else
                posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], target);
        }
    }

    Process::Process (const Options& options) : native (std::make_unique<Native>())
    {
        // Copies give posix_spawn the non-const char pointers it takes, and they live until the
        // call returns.
        std::vector<std::string> arguments (options.command), entries;
        std::vector<char*> argv, envp;

        for (const auto& [name, value] : options.environment)
            entries.push_back (name + "=" + value);

        for (auto& a : arguments)
            argv.push_back (a.data());

        for (auto& e : entries)
            envp.push_back (e.data());

        argv.push_back (nullptr);
        envp.push_back (nullptr);

        int outPipe[2] = { -1, -1 }, errPipe[2] = { -1, -1 };
        // A named file needs no pipe; O_CLOEXEC keeps stray pipe ends out of the child so the
        // reading end can see the end of data.
        const auto usePipe = [] (const juce::File& file, int ends[2]) { return file != juce::File() || pipe2 (ends, O_CLOEXEC) == 0; };

        if (usePipe (options.outFile, outPipe) && usePipe (options.errFile, errPipe))
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
            addOutput (actions, 1, options.outFile, outPipe);
            addOutput (actions, 2, options.errFile, errPipe);

            if (options.workingFolder != juce::File())
                posix_spawn_file_actions_addchdir_np (&actions, options.workingFolder.getFullPathName().toRawUTF8());

            pid_t pid = 0;

            // The path is used as given, without a PATH search; processId stays 0 when the spawn
            // fails.
            if (posix_spawn (&pid, arguments.front().c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
                processId = (int) pid;

            posix_spawn_file_actions_destroy (&actions);
        }

        for (auto* ends : { outPipe, errPipe })
        {
            // The writing ends are closed here, since only the child's copies should keep a pipe
            // open.
            if (ends[1] >= 0)
                ::close (ends[1]);

            // After a failed start the reading ends go too; otherwise they turn non-blocking for
            // drain.
            if (ends[0] >= 0 && processId == 0)
                ::close (ends[0]);
            else if (ends[0] >= 0)
                ::fcntl (ends[0], F_SETFL, O_NONBLOCK);
        }

        if (processId != 0)
        {
            native->outRead = outPipe[0];
            native->errRead = errPipe[0];
            native->outEnded = outPipe[0] < 0;
            native->errEnded = errPipe[0] < 0;
        }
    }

    Process::~Process()
    {
        if (started() && ! hasEnded())
            kill();

        for (auto fd : { native->outRead, native->errRead })
            if (fd >= 0)
                ::close (fd);
    }

    bool Process::started() const
    {
        return processId != 0;
    }

    bool Process::hasEnded()
    {
        int waitStatus = 0;

        if (! ended && started() && ::waitpid (processId, &waitStatus, WNOHANG) == processId)
        {
            // An exit gives its code and a signal gives 128 + its number: SIGKILL (9) gives 137,
            // SIGINT (2) gives 130.
            status = WIFEXITED (waitStatus) ? WEXITSTATUS (waitStatus) : 128 + WTERMSIG (waitStatus);
            ended = true;
        }

        return ended || ! started();
    }

    void Process::kill()
    {
        if (hasEnded())
            return;

        ::kill (processId, SIGKILL);
        reapAfterKill();
    }

    bool Process::interrupt()
    {
        return ! hasEnded() && ::kill (processId, SIGINT) == 0;
    }

    void Process::reapAfterKill()
    {
        int waitStatus = 0;

        // Blocks until the killed child is gone, so status is set when kill returns.
        if (::waitpid (processId, &waitStatus, 0) == processId)
        {
            status = WIFEXITED (waitStatus) ? WEXITSTATUS (waitStatus) : 128 + WTERMSIG (waitStatus);
            ended = true;
        }
    }
   #endif

    //==============================================================================
    void Process::drainPipes()
    {
        // Each stream is drained until drain reports its end, and is skipped after that.
        if (! native->outEnded)
            native->outEnded = drain (native->outRead, outBytes);

        if (! native->errEnded)
            native->errEnded = drain (native->errRead, errBytes);
    }

    bool Process::waitForEnd (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        auto endedByItself = true;

        // Draining every 5 ms keeps a full pipe from blocking the child before it can exit.
        while (! hasEnded())
        {
            drainPipes();

            // Past the deadline the child is killed and false is returned, but its pipes are still
            // read below.
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                kill();
                endedByItself = false;
                break;
            }

            juce::Thread::sleep (5);
        }

        // It is gone: its ends are closed, so the pipes read to their end (unless it left a child holding them).
        for (auto until = juce::Time::getMillisecondCounter() + 1000u; juce::Time::getMillisecondCounter() < until;)
        {
            drainPipes();

            if (native->outEnded && native->errEnded)
                break;

            juce::Thread::sleep (5);
        }

        return endedByItself;
    }
}
