#pragma once

/** What a two-button question box (juce::AlertWindow::showAsync with two buttons) hands its completion. */
namespace QuestionBox
{
    enum Answer : int
    {
        secondButton = 0,   // also chosen by Escape
        firstButton = 1     // also chosen by Return
    };
}
