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
        EXPECT_EQ (peer->getBounds().getWidth(), 600);
        EXPECT_EQ (peer->getBounds().getHeight(), 600);
    }

    MidiPortSystem::install (nullptr);
}

TEST (Resources, LogoAndIconAreEmbeddedPictures)
{
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::vexloLogo_png, BinaryData::vexloLogo_pngSize);
    EXPECT_EQ (logo.getWidth(), 185);
    EXPECT_EQ (logo.getHeight(), 69);

    const auto icon = juce::ImageCache::getFromMemory (BinaryData::appIcon_png, BinaryData::appIcon_pngSize);
    EXPECT_TRUE (icon.isValid());
}
