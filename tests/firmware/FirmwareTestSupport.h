#pragma once

#include "support/DeviceRig.h"
#include "firmware/HexFileParser.h"
#include "ui/pages/Upgrader.h"

#include <gtest/gtest.h>

/** Intel HEX text, firmware images and a rig with the bootloader connected, for the firmware tests. */
namespace fw
{
    using Bytes = std::vector<std::uint8_t>;

    constexpr std::uint32_t applicationStart = 0x2800;

    inline juce::File fixture (const juce::String& name)
    {
        return juce::File (__FILE__).getSiblingFile ("fixtures").getChildFile (name);
    }

    /** A firmware file the repository ships for the demo: V1.4 of the product. */
    inline juce::File demoFirmware (int productKind)
    {
        return juce::File (__FILE__).getParentDirectory().getParentDirectory().getParentDirectory()
                   .getChildFile ("resources/firmware").getChildFile (juce::String::formatted ("Q%dPORT_Pro_V1.4.hex", 2 * productKind));
    }

    inline Bytes readBytes (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        auto* data = static_cast<const std::uint8_t*> (block.getData());
        return { data, data + block.getSize() };
    }

    /** One record, ":LLAAAATT<data>CC", with a correct checksum. */
    inline juce::String record (int type, std::uint32_t address, const Bytes& data)
    {
        Bytes body { (std::uint8_t) data.size(), (std::uint8_t) (address >> 8), (std::uint8_t) address, (std::uint8_t) type };
        body.insert (body.end(), data.begin(), data.end());

        int sum = 0;
        juce::String text (":");

        for (auto b : body)
        {
            sum += b;
            text << juce::String::toHexString ((int) b).paddedLeft ('0', 2).toUpperCase();
        }

        return text + juce::String::toHexString ((-sum) & 0xFF).paddedLeft ('0', 2).toUpperCase();
    }

    inline juce::String upperAddress (std::uint32_t upper16)
    {
        return record (0x04, 0, { (std::uint8_t) (upper16 >> 8), (std::uint8_t) upper16 });
    }

    inline const juce::String endOfFile = ":00000001FF";

    /** The text with the character at that position of that line (from 0) replaced by another hexadecimal digit; lines end in LF. */
    inline juce::String withDigitChanged (const juce::String& text, int line, int position)
    {
        auto lines = juce::StringArray::fromLines (text);
        const auto c = lines[line][position];
        lines.set (line, lines[line].replaceSection (position, 1, c == '0' ? "1" : "0"));
        return lines.joinIntoString ("\n");
    }

    /** The 12-byte product marker; bytes 5..7 say V<major>.<minor>. */
    inline Bytes marker (std::uint8_t productCode, int major = 1, int minor = 0)
    {
        return { 0xC0, 0xDE, 0xFA, 0xCE, productCode, (std::uint8_t) major, (std::uint8_t) minor, 0x56, 0xC0, 0xDE, 0xFA, 0xCE };
    }

    /** A marker with four more bytes: one 16-byte data record. */
    inline Bytes markerBlock (std::uint8_t productCode)
    {
        auto bytes = marker (productCode);
        bytes.resize (16);

        for (std::size_t i = 12; i < 16; ++i)
            bytes[i] = (std::uint8_t) (i - 11);

        return bytes;
    }

    /** An image of that length with a marker at byte 16 and varied bytes elsewhere. */
    inline Bytes image (std::size_t length, std::uint8_t productCode)
    {
        Bytes bytes (length);

        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = (std::uint8_t) (i * 7 + (i >> 8));

        const auto m = marker (productCode);
        std::copy (m.begin(), m.end(), bytes.begin() + 16);
        return bytes;
    }

    /** A whole HEX file: records of 16 bytes from the address, an address record at every 64 KB, the end record. */
    inline juce::String hexText (std::uint32_t address, const Bytes& bytes)
    {
        juce::StringArray lines;
        std::uint32_t upper = 0xFFFFFFFF;

        for (std::size_t i = 0; i < bytes.size(); i += 16)
        {
            const auto at = address + (std::uint32_t) i;

            if ((at >> 16) != upper)
                lines.add (upperAddress (upper = at >> 16));

            lines.add (record (0x00, at & 0xFFFF, Bytes (bytes.begin() + (std::ptrdiff_t) i,
                                                          bytes.begin() + (std::ptrdiff_t) std::min (bytes.size(), i + 16))));
        }

        lines.add (endOfFile);
        return lines.joinIntoString ("\n") + "\n";
    }

    inline Bytes imageOf (const MidiController& c, std::size_t count)
    {
        return { c.firmwareImage().begin(), c.firmwareImage().begin() + (std::ptrdiff_t) count };
    }

    /** Every status text the main component showed, in order. */
    struct StatusLog
    {
        explicit StatusLog (MainComponent& mainComponent) : main (mainComponent)
        {
            main.onStatusText = [this] (const juce::String& text) { texts.add (text); };
        }

        // The main component outlives the log and may still report.
        ~StatusLog()    { main.onStatusText = nullptr; }

        bool contains (const juce::String& text) const     { return texts.contains (text); }

        juce::StringArray startingWith (const juce::String& prefix) const
        {
            juce::StringArray found;

            for (auto& t : texts)
                if (t.startsWith (prefix))
                    found.add (t);

            return found;
        }

        MainComponent& main;
        juce::StringArray texts;
    };

    /** The programming requests the device received, as "START", "ADDRESS 2800", "DATA 64", ... */
    inline juce::StringArray icspRequests (const SimulatedInterface& device)
    {
        juce::StringArray steps;

        for (auto& r : device.getReceivedRequests())
        {
            if (r.size() < 10 || r[6] != SYSX_CMD_ICSP)
                continue;

            switch (r[7])
            {
                case SYSX_CMD_ICSP_START:           steps.add ("START"); break;
                case SYSX_CMD_ICSP_CONFIRM:         steps.add ("CONFIRM"); break;
                case SYSX_CMD_ICSP_ADDRESS:         steps.add ("ADDRESS " + juce::String::toHexString ((juce::int64) sysex::unpackWord32 (r.data() + 8))); break;
                case SYSX_CMD_ICSP_DATA:            steps.add ("DATA " + juce::String (r[8])); break;
                case SYSX_CMD_ICSP_FINISH_SUCCESS:  steps.add ("FINISH"); break;
                default:                            steps.add ("ICSP " + juce::String (r[7])); break;
            }
        }

        return steps;
    }

    /** Connects the application, sends the device to its bootloader as the tool would, and connects that. */
    inline bool connectBootloader (DeviceRig& rig)
    {
        using testing_support::pumpUntil;

        if (! rig.connect())
            return false;

        auto& c = rig.controller();

        if (c.buildRequest (SYSX_CMD_SYSTEM, SYSX_CMD_SYSTEM_BOOTLOADER, nullptr, 0) != SYSX_OK)
            return false;

        c.sendRequest (0.0f);

        // The output is added after the input: once it is there, both are listed.
        if (! pumpUntil ([&] { return rig.device.isInBootloader() && rig.device.getProtocolOutputIdentifier().isNotEmpty(); }))
            return false;

        rig.tick();     // the application's ports are gone
        rig.tick();     // the bootloader's are there
        return pumpUntil ([&] { return c.mode() == LinkMode::bootloader && rig.status() == "Bootloader connected"; });
    }

    inline Upgrader& page (DeviceRig& rig)
    {
        return *rig.main->getUpgrader();
    }

    /** The open top-level window of that class (an alert box, a file dialog), or nullptr. */
    template <typename WindowType>
    WindowType* findWindow()
    {
        for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
            if (auto* window = dynamic_cast<WindowType*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                return window;

        return nullptr;
    }

    /** Clicks the button with that text in the open window of that class, as a user would, and waits for the window to go. */
    template <typename WindowType = juce::AlertWindow>
    bool clickButtonIn (const juce::String& buttonText)
    {
        juce::Component::SafePointer<juce::Component> window (findWindow<WindowType>());

        if (window == nullptr)
            return false;

        std::function<juce::Button* (juce::Component&)> find = [&] (juce::Component& parent) -> juce::Button*
        {
            for (auto* child : parent.getChildren())
            {
                if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == buttonText)
                    return button;

                if (auto* inner = find (*child))
                    return inner;
            }

            return nullptr;
        };

        auto* button = find (*window);

        if (button == nullptr)
            return false;

        button->triggerClick();
        return testing_support::pumpUntil ([window] { return window == nullptr || ! window->isShowing(); });
    }

    /** Clicks a button of the tool as a user would: the click arrives as a message, handled when this returns. */
    inline void click (juce::Button& button)
    {
        button.triggerClick();
        testing_support::drainMessages();
    }

    /** The Q4PORT Pro's firmware loaded by hand on the Firmware page; what the device received so far is forgotten. */
    inline bool loadByHand (DeviceRig& rig)
    {
        auto& p = page (rig);
        click (*p.manualUpdateToggle);
        p.loadFirmwareFile (demoFirmware (2).getFullPathName());
        const auto loaded = testing_support::pumpUntil ([&] { return rig.status() == "Firmware file successfully loaded"; });
        rig.device.clearReceivedRequests();
        return loaded;
    }
}
