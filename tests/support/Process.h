#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support
{
    /** Orders environment names as the system compares them: regardless of case on Windows. */
    struct EnvironmentNameOrder
    {
        bool operator() (const std::string& a, const std::string& b) const;
    };

    using Environment = std::map<std::string, std::string, EnvironmentNameOrder>;

    /** This process's environment. */
    Environment currentEnvironment();

    /** The exit status a killed program leaves: 128 + SIGKILL, as a shell tells it; the same code on Windows. */
    constexpr int killedExitStatus = 137;

    /**
        Another program started by a test (on Windows in a process group of its own), with a standard input that gives nothing. Its standard output and error go
        each to a file, or, where no file is named, to a pipe that this object drains while it waits (so none fills).
        Killed and reaped if it is still running when the object goes.
    */
    class Process
    {
    public:
        struct Options
        {
            std::vector<std::string> command;   // the program's path, then its arguments
            Environment environment;            // the whole of it
            juce::File workingFolder;           // none: this process's
            juce::File outFile, errFile;        // none: a pipe
        };

        /** Starts it; started() tells whether it did. */
        explicit Process (const Options& options);
        ~Process();

        bool started() const;
        int pid() const     { return processId; }

        /** True once it has ended (it is reaped then). */
        bool hasEnded();

        /** Waits until it ends, draining its pipes; past the deadline (only a hang reaches it) it is killed and false returned. */
        bool waitForEnd (int timeoutMs);

        /** Ends it as a crash would: SIGKILL, or TerminateProcess with killedExitStatus. */
        void kill();

        /** Interrupts it as the user at its terminal would: SIGINT, or Ctrl-Break to its own process group on Windows. */
        bool interrupt();

        /** Its exit code once ended; 128 + the signal that ended it. */
        int exitStatus() const  { return status; }

        /** What it wrote to the pipes so far (all of it once waitForEnd has returned). */
        const std::string& outText() const    { return outBytes; }
        const std::string& errText() const    { return errBytes; }

        struct Native;

    private:
        void drainPipes();
        void reapAfterKill();

        std::unique_ptr<Native> native;
        int processId = 0;
        int status = -1;
        bool ended = false;
        std::string outBytes, errBytes;

        JUCE_DECLARE_NON_COPYABLE (Process)
    };
}
