#include "CliRun.h"

#include "device/Products.h"
#include "firmware/HexFileParser.h"

namespace cli_testing
{
    namespace
    {
        /** JUCE built for debugging names itself on standard error before main() runs: no word of the tool's own. */
        juce::String withoutBanner (const juce::String& err)
        {
            const auto banner = juce::SystemStats::getJUCEVersion() + "\n";
            return err.startsWith (banner) ? err.substring (banner.length()) : err;
        }

        /** Output as the tests compare it: Windows ends a line with "\r\n" where a program writes "\n". */
        juce::String lines (const juce::String& text)
        {
           #if JUCE_WINDOWS
            return text.replace ("\r\n", "\n");
           #else
            return text;
           #endif
        }

        juce::String textOf (const std::string& bytes)
        {
            return lines (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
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

    testing_support::Environment CliTest::environmentFor (const std::map<std::string, std::string>& changes) const
    {
        // The environment of the tests, less the display (the command line needs none), with the home, settings and
        // lock folders in the test's folder: programs started by one test share their interface locks, and only those.
        auto variables = testing_support::currentEnvironment();
        const auto home = folder.getFullPathName().toStdString();

       #if ! JUCE_WINDOWS
        // Wine passes messages between a program's threads only with a display: there it stays.
        variables.erase ("DISPLAY");
       #endif

        variables.erase ("QXPORT_CATALOGUE_URL");
        variables["HOME"] = home;
        variables["XDG_RUNTIME_DIR"] = home;

       #if JUCE_WINDOWS
        // Where Windows puts the temporary folder (the locks') and the roaming settings for a program it starts.
        variables["TMP"] = variables["TEMP"] = home;
        variables["APPDATA"] = folder.getChildFile ("AppData/Roaming").getFullPathName().toStdString();
       #endif

        for (const auto& [key, value] : changes)
        {
            if (value.empty())
                variables.erase (key);
            else
                variables[key] = value;
        }

        return variables;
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
       #if JUCE_WINDOWS
        return folder.getChildFile ("AppData/Roaming/QxPORT Tools/upgrade-backups/pending-restore-" + serial + ".json");
       #else
        return folder.getChildFile (".config/QxPORT Tools/upgrade-backups/pending-restore-" + serial + ".json");
       #endif
    }

    Ran CliTest::spawn (const std::string& executable, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment)
    {
        // Output comes through pipes, drained while the test waits so that none fills: a run under a file size
        // limit could write no file, and the test's folder holds only what the command itself wrote.
        testing_support::Process::Options options;
        options.command = { executable };
        options.command.insert (options.command.end(), arguments.begin(), arguments.end());
        options.environment = environmentFor (environment);
        options.workingFolder = folder;

        testing_support::Process process (options);
        Ran run;

        if (! process.started())
        {
            run.err = "cannot start " + juce::String (executable);
            return run;
        }

        // Every run ends by itself; only a hang reaches this deadline.
        run.hung = ! process.waitForEnd (testing_support::hangTimeoutMs);
        run.exitStatus = process.exitStatus();
        run.out = textOf (process.outText());
        run.err = withoutBanner (textOf (process.errText()));
        return run;
    }

    std::unique_ptr<Running> CliTest::start (const std::string& executable, const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& environment, const juce::String& name)
    {
        // Output goes to files, so that no pipe fills while the test waits.
        const auto prefix = name.isEmpty() ? juce::String() : name + "-";
        testing_support::Process::Options options;
        options.command = { executable };
        options.command.insert (options.command.end(), arguments.begin(), arguments.end());
        options.environment = environmentFor (environment);
        options.workingFolder = folder;
        options.outFile = file (prefix + "stdout.txt");
        options.errFile = file (prefix + "stderr.txt");

        auto process = std::make_unique<testing_support::Process> (options);

        if (! process->started())
            return nullptr;

        return std::make_unique<Running> (std::move (process), options.outFile, options.errFile);
    }

    //==============================================================================
    Running::Running (std::unique_ptr<testing_support::Process> p, const juce::File& outFile, const juce::File& errFile)
        : process (std::move (p)), out (outFile), err (errFile)
    {
    }

    Running::~Running() = default;

    bool Running::waitForOutput (const juce::String& text)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::hangTimeoutMs;

        while (! out.loadFileAsString().contains (text))
        {
            // What it wrote before it ended is in the file: one more look, then no more waiting.
            if (process->hasEnded() || juce::Time::getMillisecondCounter() > deadline)
                return out.loadFileAsString().contains (text);

            juce::Thread::sleep (5);
        }

        return true;
    }

    Ran Running::finish()
    {
        // Every run ends by itself; only a hang reaches this deadline.
        Ran run;
        run.hung = ! process->waitForEnd (testing_support::hangTimeoutMs);
        run.exitStatus = process->exitStatus();
        run.out = lines (out.loadFileAsString());
        run.err = withoutBanner (lines (err.loadFileAsString()));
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
