/*
 * Tells whether a MIDI service can be reached. On Linux it opens the ALSA sequencer in duplex,
 * non-blocking mode and closes it at once; on other systems it answers yes without checking.
 */
#include "MidiService.h"

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
#endif

namespace qxcli
{
   #if JUCE_LINUX
    namespace
    {
        // The reason is told in one sentence of our own; ALSA need not say it on stderr too.
        void ignoreAlsaError (const char*, int, const char*, int, const char*, ...) {}
    }

    bool systemHasMidiService (juce::String& whyNot)
    {
        // The handler is set before the open so that a failing open prints nothing of ALSA's own.
        snd_lib_error_set_handler (ignoreAlsaError);
        snd_seq_t* sequencer = nullptr;
        const auto opened = snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);

        if (opened >= 0)
        {
            snd_seq_close (sequencer);
            return true;
        }

        // A missing device node means no sequencer at all; a node that exists but will not open
        // gets advice about group permission instead.
        const auto device = juce::File ("/dev/snd/seq");

        if (! device.exists())
            whyNot = noSequencerText;
        else
            whyNot = "This computer's MIDI service cannot be opened (the ALSA sequencer /dev/snd/seq: "
                   + juce::String (snd_strerror (opened)) + "); add your user to the group that owns it (usually audio) "
                     "and log in again.";

        return false;
    }
   #else
    bool systemHasMidiService (juce::String&)
    {
        return true;
    }
   #endif
}
