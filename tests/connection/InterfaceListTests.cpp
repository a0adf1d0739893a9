// The window's list of every interface plugged in, and the user's choice of the one the pages show.
#include "firmware/FirmwareTestSupport.h"
#include "support/DeviceRig.h"
#include "ui/InterfaceChooser.h"
#include "ui/pages/Settings.h"

#include <gtest/gtest.h>

using testing_support::pumpUntil;

namespace
{
    /** A Q8PORT Pro on V1.2 plugged in beside the rig's Q4PORT Pro, after it in the lists. */
    struct SecondInterface
    {
        explicit SecondInterface (DeviceRig& rig)
        {
            device.setSerialNumber ({ 0, 0, 0x99 });
            device.setFirmwareVersion ({ 1, 2 });
            device.plug (*rig.ports);
        }

        ~SecondInterface()      { device.unplug(); }

        SimulatedInterface device { 4 };
    };

    juce::StringArray itemsOf (const juce::ComboBox& box)
    {
        juce::StringArray items;

        for (int i = 0; i < box.getNumItems(); ++i)
            items.add (box.getItemText (i));

        return items;
    }

    bool listsBothAnswered (const InterfaceChooser& chooser)
    {
        const auto& entries = chooser.roster().entries();
        return entries.size() == 2 && std::all_of (entries.begin(), entries.end(), [] (auto& e) { return e.state == InterfaceRoster::Entry::State::answered; });
    }

    /** The link shows that model, identified, with every setting read. */
    bool shows (DeviceRig& rig, int kind)
    {
        return rig.news().identified.has_value() && rig.news().identified->productKind == kind && ! rig.news().identified->bootloader
            && rig.latestTransferDone() && rig.controller().firstPendingBlock() == 255;
    }
}

TEST (InterfaceList, ShowsEveryInterfaceAndTheChoiceSwitchesThePagesAtOnce)
{
    DeviceRig rig (2);
    SecondInterface other (rig);
    ASSERT_TRUE (rig.connect());
    auto& chooser = rig.main->getInterfaceChooser();

    ASSERT_TRUE (pumpUntil ([&] { return listsBothAnswered (chooser); }));
    EXPECT_EQ (itemsOf (chooser.box()), juce::StringArray ({ "#1 Q4PORT Pro, V1.0, application, 0000012A00003F4100000007",
                                                             "#2 Q8PORT Pro, V1.2, application, 000000000000000000000099" }));
    EXPECT_EQ (chooser.box().getSelectedId(), 1);

    // Chosen in the list: connected and read with no look at the ports to wait for (the rig's search is stopped).
    const auto firstAsked = rig.device.getReceivedRequestCount();
    chooser.box().setSelectedId (2);
    ASSERT_TRUE (pumpUntil ([&] { return shows (rig, 4); }));
    EXPECT_TRUE (rig.info().startsWith ("Q8PORT Pro\nFirmware: V1.2")) << rig.info();
    EXPECT_EQ (chooser.box().getSelectedId(), 2);
    EXPECT_EQ (rig.main->getSettings()->productBox->getSelectedItemIndex(), 1);
    EXPECT_EQ (rig.device.getReceivedRequestCount(), firstAsked) << "the interface let go of is asked nothing more";

    // And back, through the Settings page's product list.
    rig.main->getSettings()->productBox->setSelectedItemIndex (0);
    ASSERT_TRUE (pumpUntil ([&] { return shows (rig, 2); }));
    EXPECT_EQ (chooser.box().getSelectedId(), 1);
    EXPECT_EQ (DeviceRig::findAlert(), nullptr) << "nothing to ask while nothing is written";
}

TEST (InterfaceList, AWriteOrAnUpgradeUnderWayIsKeptUnlessTheUserInsists)
{
    enum class Busy { writing, upgrading };

    for (const auto busy : { Busy::writing, Busy::upgrading })
    {
        for (const auto answer : { juce::KeyPress::escapeKey, juce::KeyPress::returnKey, 0 })
        {
            const auto insist = answer == 0;
            SCOPED_TRACE (std::string (busy == Busy::writing ? "writing" : "upgrading")
                          + (insist ? ", insisted" : answer == juce::KeyPress::escapeKey ? ", Escape" : ", Return"));
            DeviceRig rig (2);
            SecondInterface other (rig);
            ASSERT_TRUE (rig.connect());
            TestClock clock (rig.controller());     // nothing times out while the question is open
            auto& link = rig.controller();
            auto& chooser = rig.main->getInterfaceChooser();
            ASSERT_TRUE (pumpUntil ([&] { return listsBothAnswered (chooser); }));

            if (busy == Busy::writing)
            {
                // The interface takes the write in and stays silent: it is in flight.
                rig.device.setSilent (true);
                ASSERT_TRUE (link.editRouting (0, 0x03));
                link.writeRouting();
                ASSERT_NE (link.firstWriteBlock(), 255);
            }
            else
            {
                // The upgrade restarted the interface and waits out the restart's delay on the test's clock.
                std::array<std::uint8_t, products::imageCapacity> image;
                image.fill (0xFF);
                ASSERT_TRUE (link.loadImage (image, 256));
                link.startUpgrade();
                ASSERT_TRUE (link.isAwaitingBootloader());
            }

            chooser.choose (1);
            ASSERT_TRUE (pumpUntil ([] { return DeviceRig::findAlert() != nullptr; }));
            EXPECT_EQ (DeviceRig::findAlert()->getName(), busy == Busy::writing ? "Settings being written" : "Upgrade in progress");

            if (! insist)
            {
                DeviceRig::pressInAlert (answer);
                EXPECT_EQ (DeviceRig::findAlert(), nullptr);
                EXPECT_EQ (chooser.box().getSelectedId(), 1);
                EXPECT_EQ (other.device.getReceivedRequestCount(), 1) << "the other was only asked who it is";

                if (busy == Busy::writing)
                {
                    EXPECT_NE (link.firstWriteBlock(), 255) << "the write is still awaited";
                }
                else
                {
                    EXPECT_TRUE (link.isAwaitingBootloader()) << "the upgrade goes on";
                }

                continue;
            }

            ASSERT_TRUE (fw::clickButtonIn ("Stop and show the other"));

            if (busy == Busy::upgrading)
            {
                EXPECT_TRUE (DeviceRig::takeAlertText().startsWith ("Upgrade stopped")) << "the user is told how to finish it";
            }

            EXPECT_FALSE (link.isUpgrading());
            ASSERT_TRUE (pumpUntil ([&] { return shows (rig, 4); }));
        }
    }
}
