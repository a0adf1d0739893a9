#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/**
    Files written whole or not at all. The bytes go to a new file beside the target, created for this write alone;
    every write is checked, the file is synced and closed, renamed over the target, and the folder is synced. On a
    failure before the rename the new file is removed, an earlier file of that name is left as it was, and the result
    says why in one sentence with the system's reason: "cannot write /home/u/studio.json: File too large". (A failed
    sync of the folder, after the rename, is reported too: the new file may not outlast a crash.)

    A file that exists keeps its permissions (and, where the writer may set it, its owner); a new one gets 0644 less
    the umask. A symbolic link stays a link: the file it names is replaced. A folder, device or pipe of that name is
    refused, never replaced.
*/
juce::Result writeWholeFile (const juce::File& file, const void* data, size_t size);

/** The text as UTF-8, as it is: no byte order mark, line endings untouched. */
juce::Result writeWholeFile (const juce::File& file, const juce::String& text);

/**
    The same with JUCE's streams and no system call of its own, for systems without the POSIX ones: every write and
    the flush checked, then the new file put in place of the target. Its new file is not created exclusively and
    its folder is not synced.
*/
juce::Result writeWholeFileWithStreams (const juce::File& file, const void* data, size_t size);

/**
    A write past a file size limit then fails with "File too large" rather than ending the process (SIGXFSZ, where
    the system has that signal). Called once at the start of each program.
*/
void ignoreFileSizeSignal();
