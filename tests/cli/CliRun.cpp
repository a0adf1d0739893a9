#include "CliRun.h"

#include "device/Products.h"
#include "firmware/HexFileParser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cli_testing
{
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
        const auto process = start (executable, arguments, environment, {});

        if (process == nullptr)
        {
            Ran run;
            run.err = "cannot start " + juce::String (executable);
            return run;
        }

        return process->finish();
    }

    std::unique_ptr<Running> CliTest::start (const std::string& executable, const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& environment, const juce::String& name)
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

        std::vector<std::string> envStrings, argStrings { executable };

        for (const auto& [key, value] : variables)
            envStrings.push_back (key + "=" + value);

        argStrings.insert (argStrings.end(), arguments.begin(), arguments.end());

        std::vector<char*> argv, envp;

        for (auto& a : argStrings)
            argv.push_back (a.data());

        for (auto& e : envStrings)
            envp.push_back (e.data());

        argv.push_back (nullptr);
        envp.push_back (nullptr);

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
        run.err = err.loadFileAsString();
        return run;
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
