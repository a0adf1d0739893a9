#pragma once

#include "TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testing_support
{
    /**
        Another program that holds an interface: qx_lock_holder, started with this process's environment (so with its
        runtime folder), takes the lock of that serial number until it is killed, at the latest when this object goes.
    */
    class LockHolderProcess
    {
    public:
        LockHolderProcess (const juce::String& serial, const juce::String& program, const juce::String& activity)
        {
            output = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-lock-holder", ".txt", false);
            std::string executable (QX_LOCK_HOLDER), a (serial.toStdString()), b (program.toStdString()), c (activity.toStdString());
            char* argv[] = { executable.data(), a.data(), b.data(), c.data(), nullptr };

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 1, output.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t spawned = 0;

            if (posix_spawn (&spawned, executable.c_str(), &actions, nullptr, argv, environ) == 0)
                pid = (int) spawned;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~LockHolderProcess()
        {
            kill();
            output.deleteFile();
        }

        /** Waits until it holds the lock; false when it ended without it. */
        bool waitUntilHeld()
        {
            const auto held = [this] { return output.loadFileAsString().contains ("held"); };
            pumpUntil ([&] { return held() || hasEnded(); });
            return pid > 0 && held();
        }

        /** Ends it as a crash would: the system lets go of its lock. */
        void kill()
        {
            if (pid <= 0)
                return;

            ::kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            pid = 0;
        }

        int pid = 0;

    private:
        bool hasEnded()
        {
            int status = 0;

            if (pid <= 0 || waitpid (pid, &status, WNOHANG) != pid)
                return pid <= 0;

            pid = 0;
            return true;
        }

        juce::File output;

        JUCE_DECLARE_NON_COPYABLE (LockHolderProcess)
    };
}
