#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** The text of the session file: what a start takes from it and what a shut-down writes.
    Where the file lives and when it is read or written is the main component's business;
    this part knows no components, so it can be tested and fuzzed on its own. [message thread]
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
} // namespace SessionFile
