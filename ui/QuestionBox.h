#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/**
    Questions whose one answer changes the interface (programs firmware, overwrites settings) or drops
    work under way. Escape and Return give the answer that changes nothing; the other is reached by a
    click or by the first letter of its text. The buttons keep the order they are given in.
*/
namespace QuestionBox
{
    struct Question
    {
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::QuestionIcon;
        juce::String title;
        juce::String message;
        juce::String firstButton;
        juce::String secondButton;
        bool firstButtonActs = false;   // which of the two is the answer that acts
    };

    /** Shows the question; the callback hears whether the acting answer was chosen, and never after the box is gone. */
    inline juce::AlertWindow* ask (const Question& q, std::function<void (bool acts)> answered)
    {
        auto* box = new juce::AlertWindow (q.title, q.message, q.icon);
        const auto letterOf = [] (const juce::String& text) { return juce::KeyPress ((int) juce::CharacterFunctions::toLowerCase (text[0]), 0, 0); };

        // Return values: 1 acts, 0 does not; closing the box counts as 0.
        const auto addButton = [&] (const juce::String& text, bool acts)
        {
            if (acts)
                box->addButton (text, 1, letterOf (text));
            else
                box->addButton (text, 0, juce::KeyPress (juce::KeyPress::returnKey), juce::KeyPress (juce::KeyPress::escapeKey));
        };

        addButton (q.firstButton, q.firstButtonActs);
        addButton (q.secondButton, ! q.firstButtonActs);
        box->setEscapeKeyCancels (true);
        box->enterModalState (true, juce::ModalCallbackFunction::create ([answered] (int result) { answered (result == 1); }), true);
        return box;
    }
}
