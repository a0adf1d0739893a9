#pragma once

#include <juce_core/juce_core.h>

/** The window's status line, as a page reports to it: the main component shows what it is given. */
class StatusLine
{
public:
    virtual ~StatusLine() = default;

    /** Shows the text now. */
    virtual void showStatus (const juce::String& text) = 0;

    /** Shows the text once the messages posted before it, the link's news among them, have been handled. */
    virtual void postStatus (const juce::String& text) = 0;
};
