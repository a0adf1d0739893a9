#include "CliRun.h"

#include "device/Products.h"
#include "firmware/HexFileParser.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cli_testing
{
    namespace
    {
        /** The program's arguments and environment as posix_spawn takes them, and the strings they point into. */
        struct CommandLine
        {
            std::vector<std::string> argStrings, envStrings;
            std::vector<char*> argv, envp;
        };

        void prepare (CommandLine& c, const juce::File& folder, const std::string& executable, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment)
        {
            // The environment of the tests, less the display (the command line needs none), with HOME and the runtime
            // folder in the test's folder: programs started by one test share their interface locks, and only those.
            std::map<std::string, std::string> variables;

            for (auto** e = environ; *e != nullptr; ++e)
            {
                const std::string entry (*e);
                const auto equals = entry.find ('=');

                if (equals != std::string::npos)
                    variables[entry.substr (0, equals)] = entry.substr (equals + 1);
            }

            variables.erase ("DISPLAY");
            variables.erase ("QXPORT_CATALOGUE_URL");
            variables["HOME"] = folder.getFullPathName().toStdString();
            variables["XDG_RUNTIME_DIR"] = folder.getFullPathName().toStdString();

            for (const auto& [key, value] : environment)
            {
                if (value.empty())
                    variables.erase (key);
                else
                    variables[key] = value;
            }

            c.argStrings = { executable };

            for (const auto& [key, value] : variables)
                c.envStrings.push_back (key + "=" + value);

            c.argStrings.insert (c.argStrings.end(), arguments.begin(), arguments.end());

            for (auto& a : c.argStrings)
                c.argv.push_back (a.data());

            for (auto& e : c.envStrings)
                c.envp.push_back (e.data());

            c.argv.push_back (nullptr);
            c.envp.push_back (nullptr);
        }

        /** JUCE built for debugging names itself on standard error before main() runs: no word of the tool's own. */
        juce::String withoutBanner (const juce::String& err)
        {
            const auto banner = juce::SystemStats::getJUCEVersion() + "\n";
            return err.startsWith (banner) ? err.substring (banner.length()) : err;
        }
    }

    juce::String Ran::describe() const
    {
        return "exit " + juce::String (exitStatus) + (hung ? " (hung, killed)" : "") + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
    }

    CliTest::CliTest()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("qxport-cli-test", {}, false);
        folder.createDirectory();
    }

    CliTest::~CliTest()
    {
        folder.deleteRecursively();
    }

    Ran CliTest::qxport (const std::vector<std::string>& arguments, const juce::String& sim,
                         const std::map<std::string, std::string>& environment)
    {
        auto withSim = environment;
        withSim["QXPORT_SIM"] = sim.toStdString();
        withSim["QXPORT_SIM_STATE"] = stateFile ({}).getFullPathName().toStdString();
        stateFile ({}).deleteFile();
        return spawn (QXPORT_SIMULATED, arguments, withSim);
    }

    std::unique_ptr<Running> CliTest::startQxport (const std::vector<std::string>& arguments, const juce::String& sim,
                                                   const juce::String& name)
    {
        stateFile (name).deleteFile();
        return start (QXPORT_SIMULATED, arguments, { { "QXPORT_SIM", sim.toStdString() },
                                                     { "QXPORT_SIM_STATE", stateFile (name).getFullPathName().toStdString() } }, name);
    }

    std::unique_ptr<Running> CliTest::startLockHolder (const juce::String& serial, const juce::String& program, const juce::String& activity)
    {
        return start (QX_LOCK_HOLDER, { serial.toStdString(), program.toStdString(), activity.toStdString() }, {}, "holder");
    }

    Ran CliTest::realQxport (const std::vector<std::string>& arguments)
    {
        return spawn (QXPORT_REAL, arguments, {});
    }

    juce::File CliTest::stateFile (const juce::String& name) const
    {
        return file (name.isEmpty() ? juce::String ("state.json") : name + "-state.json");
    }

    juce::var CliTest::simulatedState (const juce::String& name) const
    {
        return juce::JSON::parse (stateFile (name).loadFileAsString());
    }

    juce::File CliTest::lockFile (const juce::String& serial) const
    {
        return folder.getChildFile ("qxport-tools").getChildFile (serial + ".lock");
    }

    juce::File CliTest::pendingRestoreFile (const juce::String& serial) const
    {
        return folder.getChildFile (".config/QxPORT Tools/upgrade-backups/pending-restore-" + serial + ".json");
    }

    Ran CliTest::spawn (const std::string& executable, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment)
    {
        CommandLine c;
        prepare (c, folder, executable, arguments, environment);
        auto& argv = c.argv;
        auto& envp = c.envp;

        // Output comes through pipes, drained while the test waits so that none fills: a run under a file size
        // limit could write no file, and the test's folder holds only what the command itself wrote.
        int outPipe[2] = { -1, -1 }, errPipe[2] = { -1, -1 };
        Ran run;

        if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
        {
            for (auto fd : { outPipe[0], outPipe[1], errPipe[0], errPipe[1] })
                if (fd >= 0)
                    close (fd);

            run.err = "cannot make pipes for " + juce::String (executable);
            return run;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, errPipe[1], 2);
        posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());

        pid_t pid = 0;
        const auto spawned = posix_spawn (&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
        close (outPipe[1]);
        close (errPipe[1]);

        std::string outBytes, errBytes;

        // Whatever is waiting in a pipe now; true once the child's end is closed and all of it was read.
        const auto drain = [] (int fd, std::string& into)
        {
            char buffer[4096];

            for (;;)
            {
                const auto got = read (fd, buffer, sizeof (buffer));

                if (got > 0)
                    into.append (buffer, (size_t) got);
                else if (got == 0)
                    return true;
                else if (errno != EINTR)
                    return false;
            }
        };

        fcntl (outPipe[0], F_SETFL, O_NONBLOCK);
        fcntl (errPipe[0], F_SETFL, O_NONBLOCK);

        if (spawned != 0)
        {
            close (outPipe[0]);
            close (errPipe[0]);
            run.err = "cannot start " + juce::String (executable);
            return run;
        }

        // Every run ends by itself; only a hang reaches this deadline.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;
        int status = 0;

        while (waitpid (pid, &status, WNOHANG) == 0)
        {
            drain (outPipe[0], outBytes);
            drain (errPipe[0], errBytes);

            if (juce::Time::getMillisecondCounter() > deadline)
            {
                run.hung = true;
                kill (pid, SIGKILL);
                waitpid (pid, &status, 0);
                break;
            }

            juce::Thread::sleep (5);
        }

        // The child is gone: its ends are closed, so the pipes read to their end (unless it left a child holding them).
        for (auto until = juce::Time::getMillisecondCounter() + 1000u; juce::Time::getMillisecondCounter() < until;)
        {
            const auto outEnded = drain (outPipe[0], outBytes);
            const auto errEnded = drain (errPipe[0], errBytes);

            if (outEnded && errEnded)
                break;

            juce::Thread::sleep (5);
        }

        close (outPipe[0]);
        close (errPipe[0]);

        run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        run.out = juce::String::fromUTF8 (outBytes.data(), (int) outBytes.size());
        run.err = withoutBanner (juce::String::fromUTF8 (errBytes.data(), (int) errBytes.size()));
        return run;
    }

    std::unique_ptr<Running> CliTest::start (const std::string& executable, const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& environment, const juce::String& name)
    {
        CommandLine c;
        prepare (c, folder, executable, arguments, environment);
        auto& argv = c.argv;
        auto& envp = c.envp;

        // Output goes to files, so that no pipe fills while the test waits.
        const auto prefix = name.isEmpty() ? juce::String() : name + "-";
        const auto outFile = file (prefix + "stdout.txt"), errFile = file (prefix + "stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());

        pid_t pid = 0;
        const auto spawned = posix_spawn (&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);

        if (spawned != 0)
            return nullptr;

        return std::make_unique<Running> ((int) pid, outFile, errFile);
    }

    //==============================================================================
    Running::Running (int id, const juce::File& outFile, const juce::File& errFile) : processId (id), out (outFile), err (errFile)
    {
    }

    Running::~Running()
    {
        if (! hasEnded())
        {
            kill (processId, SIGKILL);
            waitpid (processId, &waitStatus, 0);
        }
    }

    bool Running::hasEnded()
    {
        if (! reaped && waitpid (processId, &waitStatus, WNOHANG) == processId)
            reaped = true;

        return reaped;
    }

    bool Running::waitForOutput (const juce::String& text)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;

        while (! out.loadFileAsString().contains (text))
        {
            // What it wrote before it ended is in the file: one more look, then no more waiting.
            if (hasEnded() || juce::Time::getMillisecondCounter() > deadline)
                return out.loadFileAsString().contains (text);

            juce::Thread::sleep (5);
        }

        return true;
    }

    void Running::signal (int signalNumber)
    {
        if (! hasEnded())
            kill (processId, signalNumber);
    }

    Ran Running::finish()
    {
        // Every run ends by itself; only a hang reaches this deadline.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;
        Ran run;

        while (! hasEnded())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                run.hung = true;
                kill (processId, SIGKILL);
                waitpid (processId, &waitStatus, 0);
                reaped = true;
                break;
            }

            juce::Thread::sleep (5);
        }

        run.exitStatus = WIFEXITED (waitStatus) ? WEXITSTATUS (waitStatus) : 128 + WTERMSIG (waitStatus);
        run.out = out.loadFileAsString();
        run.err = withoutBanner (err.loadFileAsString());
        return run;
    }

    std::vector<int> ints (const juce::var& list)
    {
        std::vector<int> values;

        if (const auto* items = list.getArray())
            for (const auto& v : *items)
                values.push_back ((int) v);

        return values;
    }

    juce::StringArray commandsOf (const juce::var& device)
    {
        juce::StringArray commands;

        if (const auto* list = device["commands"].getArray())
            for (const auto& c : *list)
                commands.add (c.toString());

        return commands;
    }

    juce::File firmwareFile (const juce::String& name)
    {
        return juce::File (QX_SOURCE_DIR).getChildFile ("resources/firmware").getChildFile (name);
    }

    juce::String imageHash (const juce::File& hexFile, int productKind)
    {
        const auto flashEnd = (std::uint32_t) products::flashKBOf (productKind) * 1024u;
        auto image = std::make_unique<hexfile::Image>();
        const auto parsed = hexfile::parseFile (hexFile.getFullPathName(), { flashEnd, flashEnd - products::applicationStart },
                                                products::codeOf (productKind), *image);

        if (! parsed.isLoaded())
            return "not loaded: " + parsed.error;

        std::uint64_t hash = 0xcbf29ce484222325ull;

        for (std::uint32_t i = 0; i < flashEnd - products::applicationStart; ++i)
            hash = (hash ^ (*image)[i]) * 0x100000001b3ull;

        return juce::String::toHexString ((juce::int64) hash);
    }
}
