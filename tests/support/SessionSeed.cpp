/*
 * Turns a SessionSeed into the session file's JSON text, with an optional "device" string holding
 * device XML and a "routing" value made by AudioEngine's own writer, and writes it to
 * .config/Corvane/session.json under a given home folder.
 */
#include "SessionSeed.h"

namespace corvane::test
{
    juce::String SessionSeed::deviceXml (const Device& d)
    {
        // The rate gets ".0" appended, so 48000 is written as "48000.0", and one name serves as
        // both input and output device.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<DEVICESETUP deviceType=\"" + d.type + "\" audioOutputDeviceName=\"" + d.name
               + "\" audioInputDeviceName=\"" + d.name + "\" audioDeviceRate=\"" + juce::String (d.sampleRate) + ".0\" audioDeviceBufferSize=\""
               + juce::String (d.bufferSize) + "\"/>\r\n";
    }

    juce::var SessionSeed::routing() const { return AudioEngine::routesToVar (outputs, inputs); }

    juce::String SessionSeed::toJson() const
    {
        auto* session = new juce::DynamicObject();

        if (device.has_value())
            session->setProperty ("device", deviceXml (*device));

        session->setProperty ("routing", routing());
        return juce::JSON::toString (juce::var (session));
    }

    bool SessionSeed::writeTo (const juce::File& home) const
    {
        const auto file = sessionFileIn (home);
        // The folder is made first, because replaceWithText does not create missing parent
        // folders.
        return file.getParentDirectory().createDirectory() && file.replaceWithText (toJson());
    }

    juce::File sessionFileIn (const juce::File& home)
    {
        return home.getChildFile (".config").getChildFile ("Corvane").getChildFile ("session.json");
    }

    juce::String routeId (int number)
    {
        // For example, 26 becomes "1a" padded with zeros to 32 characters.
        return juce::String::toHexString (number).paddedLeft ('0', 32);
    }
} // namespace corvane::test
