/*
 * Tests of the application window: its fixed 600 by 600 client area with a native title bar, the
 * embedded logo and icon, and on each page centred content, control names a screen reader can
 * speak and Tab order in reading order, plus the shortcuts that switch pages. Each window test
 * installs `VirtualMidiPorts` before making the window and installs nullptr after an inner block
 * has destroyed the window, so the window never lives without the port system that was set for it.
 */
#include "app/Application.h"
#include "sim/VirtualMidiPorts.h"
#include "support/TestSupport.h"
#include "ui/MainComponent.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

TEST (MainWindow, ShowsTheToolInAFixedClientAreaOf600By600)
{
    MidiPortSystem::install (std::make_shared<VirtualMidiPorts>());

    {
        velaHostAppApplication::MainWindow window ("QxPORT Tools");
        // Handles pending messages so the window is shown and laid out before its sizes are
        // checked.
        ASSERT_TRUE (testing_support::drainMessages());

        EXPECT_EQ (window.getName(), "QxPORT Tools");
        EXPECT_TRUE (window.isVisible());
        EXPECT_FALSE (window.isResizable());
        EXPECT_TRUE (window.isUsingNativeTitleBar());

        auto* content = dynamic_cast<MainComponent*> (window.getContentComponent());
        ASSERT_NE (content, nullptr);
        EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, 0, 600, 600));

        auto* peer = window.getPeer();
        ASSERT_NE (peer, nullptr);
        // The native title bar lies outside the client area, so the peer's size equals the
        // content's 600 by 600.
        EXPECT_EQ (peer->getBounds().getWidth(), 600);
        EXPECT_EQ (peer->getBounds().getHeight(), 600);
    }

    MidiPortSystem::install (nullptr);
}

TEST (Resources, LogoAndIconAreEmbeddedPictures)
{
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::vexloLogo_png, BinaryData::vexloLogo_pngSize);
    // The logo is checked at its exact size of 185 by 69.
    EXPECT_EQ (logo.getWidth(), 185);
    EXPECT_EQ (logo.getHeight(), 69);

    const auto icon = juce::ImageCache::getFromMemory (BinaryData::appIcon_png, BinaryData::appIcon_pngSize);
    EXPECT_TRUE (icon.isValid());
}

namespace
{
    /** Every control of a page: what a user can click, tick, or choose from. */
    std::vector<juce::Component*> controlsOf (juce::Component& page)
    {
        std::vector<juce::Component*> controls;

        // Only direct children of the page that are visible buttons or combo boxes count; controls
        // nested inside other components are not found.
        for (auto* child : page.getChildren())
            if (child->isVisible() && (dynamic_cast<juce::Button*> (child) != nullptr || dynamic_cast<juce::ComboBox*> (child) != nullptr))
                controls.push_back (child);

        return controls;
    }

    juce::String nameOf (juce::Component& c)
    {
        if (auto* button = dynamic_cast<juce::Button*> (&c))
            return button->getButtonText();

        return c.getName();
    }
}

TEST (MainWindow, PagesAreCentredNamedAndFocusedInReadingOrder)
{
    MidiPortSystem::install (std::make_shared<VirtualMidiPorts>());

    {
        velaHostAppApplication::MainWindow window ("QxPORT Tools");
        ASSERT_TRUE (testing_support::drainMessages());
        auto& main = *dynamic_cast<MainComponent*> (window.getContentComponent());
        auto& tabs = main.getTabs();

        for (int t = 0; t < tabs.getNumTabs(); ++t)
        {
            SCOPED_TRACE (tabs.getTabNames()[t].toStdString());
            tabs.setCurrentTabIndex (t);
            auto& page = *tabs.getTabContentComponent (t);

            // The content sits in the middle of the page.
            juce::Rectangle<int> content;

            // The first child's bounds start the union, because a union with the empty rectangle
            // at (0, 0) would stretch the area to the page's corner.
            for (auto* child : page.getChildren())
                if (child->isVisible() && ! child->getBounds().isEmpty())
                    content = content.isEmpty() ? child->getBounds() : content.getUnion (child->getBounds());

            // Checks only the horizontal centre: on a page 600 wide the content's centre must lie
            // between x = 296 and x = 304.
            EXPECT_LE (std::abs (content.getCentreX() - page.getWidth() / 2), 4) << content.toString();

            // A screen reader can say what each control is: its title, or a button's text if that says enough.
            for (auto* control : controlsOf (page))
            {
                // Title first, then a button's text; a combo box without a title gives an empty
                // string and fails the check below.
                const auto spoken = control->getTitle().isNotEmpty() ? control->getTitle()
                                  : dynamic_cast<juce::Button*> (control) != nullptr ? nameOf (*control) : juce::String();
                EXPECT_GT (spoken.length(), 2) << nameOf (*control);
            }

            // Tab goes through the controls as they are read: line by line, left to right.
            auto traverser = page.createKeyboardFocusTraverser();
            std::vector<juce::Component*> order;

            // `getAllComponents` returns components in Tab order; only those that want keyboard
            // focus are kept.
            for (auto* c : traverser->getAllComponents (&page))
                if (c->getWantsKeyboardFocus())
                    order.push_back (c);

            // (A page whose controls wait for an interface offers none yet.)
            for (size_t i = 1; i < order.size(); ++i)
            {
                // Converted to page coordinates, so controls with different parents can be
                // compared.
                const auto a = page.getLocalArea (order[i - 1], order[i - 1]->getLocalBounds());
                const auto b = page.getLocalArea (order[i], order[i]->getLocalBounds());
                // Each control must start lower than the one before it, or on the same top edge
                // and not further left.
                EXPECT_TRUE (a.getY() < b.getY() || (a.getY() == b.getY() && a.getX() <= b.getX()))
                    << nameOf (*order[i - 1]) << " before " << nameOf (*order[i]);
            }
        }
    }

    MidiPortSystem::install (nullptr);
}

TEST (MainWindow, TheKeyboardSwitchesPages)
{
    MidiPortSystem::install (std::make_shared<VirtualMidiPorts>());

    {
        velaHostAppApplication::MainWindow window ("QxPORT Tools");
        ASSERT_TRUE (testing_support::drainMessages());
        auto& main = *dynamic_cast<MainComponent*> (window.getContentComponent());
        auto& tabs = main.getTabs();
        auto* peer = window.getPeer();
        ASSERT_NE (peer, nullptr);

        // The window takes the focus once the display has made it active, which a busy machine may delay.
        ASSERT_TRUE (testing_support::pumpUntil ([&main] { return main.hasKeyboardFocus (true); }));

        const auto ctrl = juce::ModifierKeys::ctrlModifier;
        const auto alt = juce::ModifierKeys::altModifier;
        const auto shift = juce::ModifierKeys::shiftModifier;

        struct Case { juce::KeyPress key; int page; };
        // The window starts on page 0: Ctrl+Tab steps forward and wraps from 3 to 0,
        // Ctrl+Shift+Tab from 0 wraps back to 3, and Alt+digit opens page digit minus one.
        const Case cases[] = {
            { juce::KeyPress (juce::KeyPress::tabKey, ctrl, 0), 1 },
            { juce::KeyPress (juce::KeyPress::tabKey, ctrl, 0), 2 },
            { juce::KeyPress (juce::KeyPress::tabKey, ctrl, 0), 3 },
            { juce::KeyPress (juce::KeyPress::tabKey, ctrl, 0), 0 },
            { juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys (ctrl | shift), 0), 3 },
            { juce::KeyPress ('1', alt, 0), 0 },
            { juce::KeyPress ('3', alt, 0), 2 },
            { juce::KeyPress ('4', alt, 0), 3 },
            { juce::KeyPress ('2', alt, 0), 1 },
        };

        // Keys go where a user's keys go: to the focused control (here a button on the page), up to the window.
        for (const auto& c : cases)
        {
            // Sent through the peer, as the display would deliver a key, so it reaches whatever
            // holds the focus.
            peer->handleKeyPress (c.key);
            EXPECT_EQ (tabs.getCurrentTabIndex(), c.page) << c.key.getTextDescription();
        }

        auto& page = *tabs.getCurrentContentComponent();
        auto controls = controlsOf (page);
        ASSERT_FALSE (controls.empty());
        // The last case left page 1 showing; with one of its controls focused, Alt+1 must still
        // reach the window and switch to page 0.
        controls.front()->grabKeyboardFocus();
        peer->handleKeyPress (juce::KeyPress ('1', alt, 0));
        EXPECT_EQ (tabs.getCurrentTabIndex(), 0) << "from a focused control too";
    }

    MidiPortSystem::install (nullptr);
}
