#pragma once

#include <juce_core/juce_core.h>

namespace qxcli
{
    /**
        Whether this computer has a MIDI service the tool can use. On Linux that is the ALSA sequencer, which is
        opened and closed again: a missing kernel module, a missing /dev/snd/seq or a device without permission
        all fail that way. Elsewhere the system always has one. If not, `whyNot` says what to do.
    */
    bool systemHasMidiService (juce::String& whyNot);
}
