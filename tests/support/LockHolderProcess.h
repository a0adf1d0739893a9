#pragma once

#include "Process.h"
#include "TestSupport.h"

namespace testing_support
{
    /**
        Another program that holds an interface: qx_lock_holder, started with this process's environment (so with its
        lock folder), takes the lock of that serial number until it is killed, at the latest when this object goes.
    */
    class LockHolderProcess
    {
    public:
        LockHolderProcess (const juce::String& serial, const juce::String& program, const juce::String& activity)
        {
            output = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-lock-holder", ".txt", false);
            Process::Options options;
            options.command = { QX_LOCK_HOLDER, serial.toStdString(), program.toStdString(), activity.toStdString() };
            options.environment = currentEnvironment();
            options.outFile = output;
            options.errFile = output.withFileExtension (".err");
            process = std::make_unique<Process> (options);
        }

        ~LockHolderProcess()
        {
            process.reset();
            output.deleteFile();
            output.withFileExtension (".err").deleteFile();
        }

        /** Waits until it holds the lock; false when it ended without it. */
        bool waitUntilHeld()
        {
            const auto held = [this] { return output.loadFileAsString().contains ("held"); };
            pumpUntil ([&] { return held() || process->hasEnded(); });
            return process->started() && held();
        }

        /** Ends it as a crash would: the system lets go of its lock. */
        void kill()     { process->kill(); }

        int pid() const { return process->pid(); }

    private:
        std::unique_ptr<Process> process;
        juce::File output;

        JUCE_DECLARE_NON_COPYABLE (LockHolderProcess)
    };
}
