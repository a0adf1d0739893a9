#include "Cli.h"
#include "Commands.h"
#include "device/WholeFile.h"

#include "device/InterfaceLock.h"

#include <juce_events/juce_events.h>

#include <string>
#include <vector>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <shellapi.h>
#endif

namespace qxcli
{
    namespace
    {
        int runCommand (const Options& options, const Console& console)
        {
            const auto& c = options.command;

            // The options allow --all only with the commands that read, and the upgrade.
            if (options.all)
                return allInterfacesCommand (options, console);

            if (c == "list")          return listCommand (options, console);
            if (c == "info")          return infoCommand (options, console);
            if (c == "show")          return showCommand (options, console);
            if (c == "backup")        return backupCommand (options, console);
            if (c == "restore")       return restoreCommand (options, console);
            if (c == "route")         return routeCommand (options, console);
            if (c == "filter")        return filterCommand (options, console);
            if (c == "reset")         return resetCommand (options, console);
            if (c == "upgrade")       return upgradeCommand (options, console);
            if (c == "check-update")  return checkUpdateCommand (options, console);

            return console.fail (exitcode::usage, "Unknown command " + c.quoted() + ": run `qxport --help` to see the commands.");
        }

        int runWithInterrupts (const Options& options, const Console& console, Platform& platform)
        {
            // A file that cannot be used is refused before anything is asked of the MIDI service or an interface.
            if (const auto refused = checkBeforeInterfaces (options, console); refused >= 0)
                return refused;

            juce::String whyNot;

            if (! platform.hasMidiService (whyNot))
                return console.fail (exitcode::noInterface, whyNot);

            // Named so in the lock of each interface it uses, for another program that is refused.
            InterfaceLock::setProgramName ("qxport");
            platform.start();
            const auto status = runCommand (options, console);

            // What the links posted before they closed is handled while the platform still stands.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
            platform.stop();
            return status;
        }
    }

    int run (int argc, char** argv, Platform& platform)
    {
        // A file size limit makes a write fail with its reason rather than end the command.
        ignoreFileSizeSignal();
        const ScopedConsoleOutput consoleOutput;

       #if JUCE_WINDOWS
        // main() has the arguments in the ANSI code page, which holds few letters of other languages: taken as typed instead.
        std::vector<std::string> typed;
        std::vector<char*> typedPointers;
        int typedCount = 0;

        if (auto** wide = ::CommandLineToArgvW (::GetCommandLineW(), &typedCount))
        {
            for (int i = 0; i < typedCount; ++i)
                typed.push_back (juce::String (wide[i]).toStdString());

            ::LocalFree (wide);

            for (auto& argument : typed)
                typedPointers.push_back (argument.data());

            typedPointers.push_back (nullptr);
            argc = typedCount;
            argv = typedPointers.data();
        }
       #endif

        Options options;
        const auto parsed = parseOptions (argc, argv, options);

        if (! parsed.runCommand)
            return parsed.exitStatus;

        const Console console (options);
        static const juce::StringArray jsonCommands { "list", "info", "show", "check-update" };

        // upgrade --all ends with one document of how each interface ended; one upgrade has nothing of the kind to say.
        if (options.json && ! jsonCommands.contains (options.command) && ! (options.all && options.command == "upgrade"))
            return console.fail (exitcode::usage, "--json is for list, info, show, check-update and upgrade --all, not for "
                                                  + options.command + (options.command == "upgrade" ? " of one interface." : "."));

        // The message loop runs on this thread, with no window and no display.
        const juce::ScopedJuceInitialiser_GUI juce;
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        installInterruptHandler();

        const auto status = runWithInterrupts (options, console, platform);

        // A console that is closing holds the process until now, so that the sentence above is the last word.
        commandStopped (status);
        return status;
    }
}
