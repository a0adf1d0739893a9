// Every part of the firmware layer, linked with the protocol and JUCE only.
#include "firmware/FileDownloadThread.h"
#include "firmware/HexFileParser.h"
#include "firmware/TextFromBytes.h"

#include <memory>

int main()
{
    auto image = std::make_unique<hexfile::Image>();
    const auto parsed = hexfile::parseText (textFromBytes (":00000001FF", 11), {}, 0x00, *image);
    const FileDownloadThread thread ("fileDwthread");

    return parsed.error == "Error 8: Product ID Not found in firmware file" ? 0 : 1;
}
