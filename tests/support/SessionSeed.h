#pragma once

// A Corvane session written before the app starts, so it comes up with its device and routes
// already chosen: the one writer of seeded session files for the tests and, through the
// corvane_seed_session program, for the benchmark and screenshot scripts.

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

        struct Output
        {
            juce::String id, label;
            int sourceChannel = 0;
            juce::String destHost = "127.0.0.1";
            int destPort = 0;
            bool enabled = true;
        };

        struct Input
        {
            juce::String id, label;
            int listenPort = 0;
            int destChannel = 0;
            bool enabled = true;
        };

        /** Without a device, the app picks its default one. */
        std::optional<Device> device;
        std::vector<Output> outputs;
        std::vector<Input> inputs;

        /** The session's "device" string: the XML JUCE's device manager writes. */
        static juce::String deviceXml (const Device& device);

        /** The "routing" document, keys in the order the app writes them. */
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
