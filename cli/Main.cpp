// `qxport`: the command line of QxPORT Tools on the system's own MIDI ports.
#include "Cli.h"
#include "MidiService.h"

namespace
{
    class SystemPlatform final : public qxcli::Platform
    {
    public:
        bool hasMidiService (juce::String& whyNot) override     { return qxcli::systemHasMidiService (whyNot); }
    };
}

int main (int argc, char** argv)
{
    SystemPlatform platform;
    return qxcli::run (argc, argv, platform);
}
