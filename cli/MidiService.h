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

    /** What a computer without the ALSA sequencer is told. */
    constexpr const char* noSequencerText
        = "This computer has no MIDI service: the ALSA sequencer is not there (no /dev/snd/seq); load it with "
          "`sudo modprobe snd-seq`, or run qxport on the computer the interface is plugged into.";
}
