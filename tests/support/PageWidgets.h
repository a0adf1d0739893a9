#pragma once

#include "support/TestSupport.h"

/** Widgets of a page as a user finds them: by kind and text, clicked through the button's own click path. */
namespace page_widgets
{
    template <typename WidgetType>
    WidgetType* find (juce::Component& page, const juce::String& text)
    {
        for (auto* child : page.getChildren())
            if (auto* widget = dynamic_cast<WidgetType*> (child))
                if (widget->getButtonText() == text)
                    return widget;

        return nullptr;
    }

    template <typename WidgetType>
    WidgetType& get (juce::Component& page, const juce::String& text)
    {
        auto* widget = find<WidgetType> (page, text);

        if (widget == nullptr)
            throw std::runtime_error (("no widget \"" + text + "\"").toStdString());

        return *widget;
    }

    inline juce::ComboBox& selector (juce::Component& page)
    {
        for (auto* child : page.getChildren())
            if (auto* box = dynamic_cast<juce::ComboBox*> (child))
                return *box;

        throw std::runtime_error ("no combo box");
    }

    /** Clicks as the mouse would; false when the button ignored the click (disabled). */
    inline bool click (juce::Button& button)
    {
        struct Probe : juce::Button::Listener
        {
            void buttonClicked (juce::Button*) override   { clicked = true; }
            bool clicked = false;
        };

        Probe probe;
        button.addListener (&probe);
        button.triggerClick();
        testing_support::drainMessages();   // the click is a message: handled by now, or ignored
        button.removeListener (&probe);
        return probe.clicked;
    }

    /** Choosing an item of the selector, as from its menu. */
    inline void choose (juce::ComboBox& box, int itemIndex)
    {
        box.setSelectedItemIndex (itemIndex, juce::sendNotificationSync);
    }

    inline juce::StringArray itemTexts (const juce::ComboBox& box)
    {
        juce::StringArray texts;

        for (int i = 0; i < box.getNumItems(); ++i)
            texts.add (box.getItemText (i));

        return texts;
    }
}
