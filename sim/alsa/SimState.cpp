/*
 * Saves and loads the simulated interfaces. capture copies an interface's identity, settings,
 * flash and counters into an InterfaceState. write stores a list of these as one JSON file plus
 * one raw flash file per interface beside it, and read checks such files and turns them back into
 * InterfaceStates. restore applies one state to an interface already of the same model. Model
 * names and flash sizes are both indexed by productKind - 1.
 */
#include "SimState.h"

#include "device/SettingsFile.h"

namespace simstate
{
    namespace
    {
        // read refuses a file whose format or formatVersion differs from these values.
        constexpr const char* formatName = "qxport-sim state";
        constexpr int formatVersion = 1;
        const juce::StringArray modelNames { "Q2PORT Pro", "Q4PORT Pro", "Q6PORT Pro", "Q8PORT Pro" };
        // Bytes of flash per model, indexed like modelNames: a Q8PORT Pro's flash file must be
        // 262144 bytes.
        constexpr std::size_t flashSizes[] = { 32 * 1024, 128 * 1024, 128 * 1024, 256 * 1024 };

        juce::String hexOf (std::uint64_t value)
        {
            // Padded to 16 hex digits so every hash has the same width.
            return juce::String::toHexString ((juce::int64) value).paddedLeft ('0', 16);
        }

        /** An array of at most `limit` integers 0..maximum; false if it is anything else. */
        bool readInts (const juce::var& value, std::size_t limit, int maximum, std::vector<int>& numbers)
        {
            // Fewer than limit entries, even none, are accepted. A non-integer such as 1.5 or a
            // string, a negative number, or one above maximum fails the whole array.
            const auto* array = value.getArray();

            if (array == nullptr || (std::size_t) array->size() > limit)
                return false;

            numbers.clear();

            for (auto& v : *array)
            {
                if (! (v.isInt() || v.isInt64()) || (juce::int64) v < 0 || (juce::int64) v > maximum)
                    return false;

                numbers.push_back ((int) v);
            }

            return true;
        }
    }

    std::uint64_t applicationHash (const SimulatedInterface::Bytes& flash)
    {
        // Each byte from applicationStart on is xored in and then multiplied by the constant,
        // wrapping in 64 bits, so the bootloader area below applicationStart has no effect. A
        // flash no longer than applicationStart gives the starting value.
        std::uint64_t hash = 0xcbf29ce484222325ull;

        for (std::size_t i = SimulatedInterface::applicationStart; i < flash.size(); ++i)
            hash = (hash ^ flash[i]) * 0x100000001b3ull;

        return hash;
    }

    InterfaceState capture (const SimulatedInterface& device)
    {
        InterfaceState state;
        state.productKind = device.getProductKind();
        state.serial = device.getSerialNumber();
        state.firmware = device.getFirmwareVersion();
        state.inBootloader = device.isInBootloader();
        state.hasApplication = device.hasApplication();
        state.routing = device.getRoutingTable();
        state.channels = device.getChannelFilters();
        state.messages = device.getMessageFilters();
        // The whole flash from address 0, bootloader area included.
        state.flash = device.readFlash (0, device.getFlashSize());
        state.requests = device.getReceivedRequestCount();
        state.replies = (int) device.getSentReplies().size();
        return state;
    }

    void restore (SimulatedInterface& device, const InterfaceState& state)
    {
        // The device must already be of the state's model, and jassert checks this only in debug
        // builds.
        jassert (device.getProductKind() == state.productKind);
        device.setSerialNumber (state.serial);
        device.setFirmwareVersion (state.firmware);
        device.setHasApplication (state.hasApplication);
        device.setRoutingTable (state.routing);
        device.setChannelFilters (state.channels);
        device.setMessageFilters (state.messages);
        // The saved image is written from address 0, so it covers the bootloader area too.
        device.writeFlash (0, state.flash);
    }

    juce::File flashFileOf (const juce::File& stateFile, int index)
    {
        // index is 0-based and the file name 1-based: q4.json with index 0 gives
        // q4.json.flash1.bin in the same directory.
        return stateFile.getSiblingFile (stateFile.getFileName() + ".flash" + juce::String (index + 1) + ".bin");
    }

    bool write (const juce::File& file, const std::vector<InterfaceState>& interfaces, juce::String& error)
    {
        juce::Array<juce::var> all;

        for (std::size_t n = 0; n < interfaces.size(); ++n)
        {
            const auto& state = interfaces[n];
            const auto flashFile = flashFileOf (file, (int) n);
            // Each flash goes to a temporary file and replaces the target only once it is fully
            // written. A failure returns before the JSON is written, so the JSON file keeps its
            // previous contents, though flash files for earlier interfaces may already be new.
            juce::TemporaryFile temporary (flashFile);

            if (! temporary.getFile().replaceWithData (state.flash.data(), state.flash.size()) || ! temporary.overwriteTargetFileWithTemporary())
            {
                error = "the flash file " + flashFile.getFullPathName().quoted() + " cannot be written";
                return false;
            }

            // productKind 1..4 gives 2, 4, 6 or 8 inputs, so a Q4PORT Pro (2) writes four entries
            // in each list.
            const auto inputs = (std::size_t) (2 * state.productKind);
            juce::Array<juce::var> routing, channels, messages;

            for (std::size_t i = 0; i < inputs; ++i)
            {
                routing.add ((int) state.routing[i]);
                channels.add ((int) state.channels[i]);
                juce::Array<juce::var> statuses;

                // Each message filter is stored as the list of its status bytes, and read turns
                // such a list back into slots with slotsOf.
                for (auto s : settingsfile::statusesOf (state.messages[i]))
                    statuses.add ((int) s);

                messages.add (statuses);
            }

            // The var holds the DynamicObject through its reference count, so nothing here deletes
            // it.
            auto* object = new juce::DynamicObject();
            object->setProperty ("model", modelNames[state.productKind - 1]);
            object->setProperty ("serial", settingsfile::serialText (state.serial));
            object->setProperty ("firmware", juce::String (state.firmware.majorNumber) + "." + juce::String (state.firmware.minorNumber));
            object->setProperty ("mode", state.inBootloader ? "bootloader" : "application");
            object->setProperty ("application", state.hasApplication);
            object->setProperty ("routing", routing);
            object->setProperty ("channels", channels);
            object->setProperty ("messages", messages);
            object->setProperty ("flashFile", flashFile.getFileName());
            object->setProperty ("flashHash", hexOf (applicationHash (state.flash)));
            object->setProperty ("requests", state.requests);
            object->setProperty ("replies", state.replies);
            all.add (juce::var (object));
        }

        auto* root = new juce::DynamicObject();
        root->setProperty ("format", formatName);
        root->setProperty ("formatVersion", formatVersion);
        root->setProperty ("interfaces", all);

        // The JSON is written last, after every flash file, ending with a newline.
        if (! file.replaceWithText (juce::JSON::toString (juce::var (root)) + "\n"))
        {
            error = "the state file " + file.getFullPathName().quoted() + " cannot be written";
            return false;
        }

        return true;
    }

    std::optional<std::vector<InterfaceState>> read (const juce::File& file, juce::String& error)
    {
        const auto where = "the state file " + file.getFullPathName().quoted();
        const auto fail = [&error] (const juce::String& sentence) { error = sentence; return std::nullopt; };

        // A file larger than 1 MB is refused before it is loaded. A missing file gives the same
        // "cannot be read" sentence without the size note.
        if (! file.existsAsFile() || file.getSize() > 1024 * 1024)
            return fail (where + " cannot be read" + (file.existsAsFile() ? " (larger than 1 MB)" : ""));

        juce::var root;

        if (juce::JSON::parse (file.loadFileAsString(), root).failed() || root["format"].toString() != formatName)
            return fail (where + " is not a state file of qxport-sim");

        // A missing formatVersion reads as 0 and is refused like any other number.
        if ((int) root["formatVersion"] != formatVersion)
            return fail (where + " is of format version " + root["formatVersion"].toString() + "; this qxport-sim reads version 1");

        const auto* list = root["interfaces"].getArray();

        if (list == nullptr || list->isEmpty() || list->size() > 16)
            return fail (where + " describes no interface, or more than 16");

        std::vector<InterfaceState> interfaces;

        for (int n = 0; n < list->size(); ++n)
        {
            const auto& item = list->getReference (n);
            const auto which = where + ", interface " + juce::String (n + 1) + ",";
            InterfaceState state;
            // The model must match one of modelNames exactly, case included. Otherwise indexOf
            // gives -1 and productKind is 0.
            state.productKind = modelNames.indexOf (item["model"].toString()) + 1;

            if (state.productKind < 1)
                return fail (which + " names no model (Q2PORT Pro .. Q8PORT Pro)");

            const auto serial = settingsfile::parseSerial (item["serial"].toString());
            const auto version = item["firmware"].toString();
            const auto major = version.upToFirstOccurrenceOf (".", false, false), minor = version.fromFirstOccurrenceOf (".", false, false);

            if (! serial.has_value())
                return fail (which + " has no serial number of 24 hexadecimal digits");

            // Unlike on the command line, the number of digits is not limited here, only the value
            // 0..15.
            if (! version.containsChar ('.') || ! major.containsOnly ("0123456789") || ! minor.containsOnly ("0123456789")
                || major.isEmpty() || minor.isEmpty() || major.getIntValue() > 15 || minor.getIntValue() > 15)
                return fail (which + " has no firmware version MAJOR.MINOR");

            state.serial = *serial;
            state.firmware = { major.getIntValue(), minor.getIntValue() };
            // A mode other than "bootloader", or none at all, means the application. A state with
            // no "application" property counts as having an application.
            state.inBootloader = item["mode"].toString() == "bootloader";
            state.hasApplication = ! item.hasProperty ("application") || (bool) item["application"];

            const auto inputs = (std::size_t) (2 * state.productKind);
            std::vector<int> routing, channels;

            // The lists may be shorter than the number of inputs, and inputs they miss keep
            // InterfaceState's own values. Routing entries must fit a byte and channel entries 16
            // bits.
            if (! readInts (item["routing"], inputs, 0xFF, routing) || ! readInts (item["channels"], inputs, 0xFFFF, channels))
                return fail (which + " has a routing or channel list that is not one number per input");

            for (std::size_t i = 0; i < routing.size(); ++i)
                state.routing[i] = (std::uint8_t) routing[i];

            for (std::size_t i = 0; i < channels.size(); ++i)
                state.channels[i] = (std::uint16_t) channels[i];

            const auto* messages = item["messages"].getArray();

            if (messages == nullptr || (std::size_t) messages->size() > inputs)
                return fail (which + " has a message filter list that is not one list per input");

            for (int i = 0; i < messages->size(); ++i)
            {
                std::vector<int> statuses;

                // Each input's list holds at most sysex::messageFilterSlots status bytes.
                if (! readInts (messages->getReference (i), sysex::messageFilterSlots, 0xFF, statuses))
                    return fail (which + " has a message filter list of more than 18 status bytes, or not of bytes");

                std::vector<std::uint8_t> bytes (statuses.begin(), statuses.end());
                state.messages[(std::size_t) i] = settingsfile::slotsOf (bytes);
            }

            const auto flashFile = file.getSiblingFile (item["flashFile"].toString());
            const auto flashSize = flashSizes[state.productKind - 1];
            juce::MemoryBlock flash;

            // The flash file is looked up beside the state file, and its size must equal the
            // model's flash size exactly, so a flash file from another model is refused.
            if (item["flashFile"].toString().isEmpty() || ! flashFile.existsAsFile() || flashFile.getSize() != (juce::int64) flashSize
                || ! flashFile.loadFileAsData (flash))
                return fail (which + " has no flash file of " + juce::String ((int) flashSize) + " bytes beside it ("
                             + flashFile.getFullPathName().quoted() + ")");

            state.flash.assign ((const std::uint8_t*) flash.getData(), (const std::uint8_t*) flash.getData() + flash.getSize());
            interfaces.push_back (std::move (state));
        }

        return interfaces;
    }
}
