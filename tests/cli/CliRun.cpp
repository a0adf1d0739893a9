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
        withSim["QXPORT_SIM_STATE"] = file ("state.json").getFullPathName().toStdString();
        file ("state.json").deleteFile();
        return spawn (QXPORT_SIMULATED, arguments, withSim);
    }

    Ran CliTest::realQxport (const std::vector<std::string>& arguments)
    {
        return spawn (QXPORT_REAL, arguments, {});
    }

    juce::var CliTest::simulatedState() const
    {
        return juce::JSON::parse (file ("state.json").loadFileAsString());
    }

    juce::File CliTest::pendingRestoreFile (const juce::String& serial) const
    {
        return folder.getChildFile (".config/QxPORT Tools/upgrade-backups/pending-restore-" + serial + ".json");
    }

    Ran CliTest::spawn (const std::string& executable, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment)
    {
        // The environment of the tests, less the display (the command line needs none), with HOME in the test's folder.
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

        for (const auto& [key, value] : environment)
            variables[key] = value;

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
        const auto outFile = file ("stdout.txt"), errFile = file ("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());

        Ran run;
        pid_t pid = 0;
        const auto spawned = posix_spawn (&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);

        if (spawned != 0)
        {
            run.err = "cannot start " + juce::String (executable);
            return run;
        }

        // Every run ends by itself; only a hang reaches this deadline.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;
        int status = 0;

        while (waitpid (pid, &status, WNOHANG) == 0)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                run.hung = true;
                kill (pid, SIGKILL);
                waitpid (pid, &status, 0);
                break;
            }

            juce::Thread::sleep (5);
        }

        run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        run.out = outFile.loadFileAsString();
        run.err = errFile.loadFileAsString();

        // JUCE built for debugging names itself on standard error before main() runs: no word of the tool's own.
        const auto banner = juce::SystemStats::getJUCEVersion() + "\n";

        if (run.err.startsWith (banner))
            run.err = run.err.substring (banner.length());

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
