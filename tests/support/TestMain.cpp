// GoogleTest entry point with JUCE initialised, so every test may use the message manager,
// timers, sockets and Graphics. Every test starts with no audio server in sight (see
// PrivateAudioEnvironment), whatever runs on the machine.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    corvane::test::PrivateAudioEnvironment environment;
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
