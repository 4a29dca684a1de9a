#pragma once

// A Corvane session written before the app starts, so it comes up with its device and routes
// already chosen: the one writer of seeded session files for the tests and, through the
// corvane_seed_session program, for the benchmark and screenshot scripts.

#include "AudioEngine.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace corvane::test
{
    struct SessionSeed
    {
        /** The device setup JUCE saves for a device chosen at a rate and buffer size. */
        struct Device
        {
            juce::String type = "JACK";
            juce::String name = "system";
            int sampleRate = 48000;
            int bufferSize = 128;
        };

        /** Routes as the app keeps them (ids as 32 hex digits convert to their Uuid). */
        using Output = OutputRoute;
        using Input = InputRoute;

        /** Without a device, the app picks its default one. */
        std::optional<Device> device;
        std::vector<Output> outputs;
        std::vector<Input> inputs;

        /** The session's "device" string: the XML JUCE's device manager writes. */
        static juce::String deviceXml (const Device& device);

        /** The "routing" document, written by the app's own writer. */
        juce::var routing() const;

        /** The whole session file's text. */
        juce::String toJson() const;

        /** Writes the session where the app looks for it under `home` (creating folders). */
        bool writeTo (const juce::File& home) const;
    };

    /** Where Corvane keeps its session under `home` (JUCE's ~/.config on Linux). */
    juce::File sessionFileIn (const juce::File& home);

    /** A route id from a number: 32 hex digits, as the app makes them. */
    juce::String routeId (int number);
} // namespace corvane::test
