#pragma once

#include "AudioEngine.h"

#include <juce_core/juce_core.h>

#include <memory>

/** The session file: its text, where it lives, and what a start does with it (open the saved
    device, then restore the routes). The app and corvane-headless both start this way. It knows
    no components, so it can be tested and fuzzed on its own. [message thread]
*/
namespace SessionFile
{
    struct Saved
    {
        /** The device manager's saved state, when "device" held well-formed XML. */
        std::unique_ptr<juce::XmlElement> device;
        /** The "routing" value, whatever its type (void when missing). */
        juce::var routing;
    };

    /** Reads a session file's text. Anything but a JSON object gives nothing; keys are matched
        exactly, case included.
    */
    Saved parse (const juce::String& text);

    /** The file's text: a JSON object with "device" (only when there is a device state) and
        "routing", in juce::JSON's default multi-line form.
    */
    juce::String makeText (const juce::XmlElement* deviceState, const juce::var& routing);

    /** Where the app keeps its session: "Corvane/session.json" in the user's application-data
        folder (~/.config on Linux). Creates nothing. */
    juce::File defaultLocation();

    /** A session file read from disk. `saved` is what a start uses, exactly as parse() gives it
        (nothing for a file that is missing or cannot be read). `problem` says, in words, why the
        file is not a whole session: it cannot be read, it is empty or not JSON, its top level is
        not an object, it has no "routing" object, or its "device" is not a device setup; empty
        when it is one. The app starts from `saved` whatever `problem` says.
    */
    struct Reading
    {
        Saved saved;
        juce::String problem;
        /** The file is missing or could not be read at all (as opposed to read and unusable). */
        bool unreadable = false;
    };

    Reading read (const juce::File& file);

    /** The number of device channels a start asks for, each way. */
    constexpr int channelsRequested = 2;

    /** Opens the device as a start does: the saved setup when there is one; with
        `fallBackToDefault` the default device when there is none or it cannot be opened.
        Returns JUCE's error text ("" when a device opened). */
    juce::String openDevice (juce::AudioDeviceManager& manager, const juce::XmlElement* savedDevice, bool fallBackToDefault);

    /** Restores the routes as a start does: a "routing" object replaces every route; anything
        else leaves the tables as they are. */
    void restoreRoutes (AudioEngine& engine, const juce::var& routing);
} // namespace SessionFile
