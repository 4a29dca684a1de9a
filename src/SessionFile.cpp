/*
 * Converts between a session file's JSON text and a saved device setup (XML) plus a routing value,
 * and applies them to a device manager and an engine. parse is the lenient path a start uses. read
 * uses parse for `saved`, then parses the JSON again only to describe the first way the file falls
 * short of a whole session. makeText writes the same two keys that parse reads back.
 */
#include "SessionFile.h"

SessionFile::Saved SessionFile::parse (const juce::String& text)
{
    Saved saved;
    const auto parsed = juce::JSON::parse (text);

    // Arrays count as objects to juce::var; only a real JSON object is a session.
    if (auto* session = parsed.getDynamicObject())
    {
        // parseXML gives null for text that is not well-formed XML, so `device` stays empty.
        if (const auto deviceText = session->getProperty ("device").toString(); deviceText.isNotEmpty())
            saved.device = juce::parseXML (deviceText);

        // A missing key gives a void var, which the routing field keeps as it is.
        saved.routing = session->getProperty ("routing");
    }

    return saved;
}

juce::String SessionFile::makeText (const juce::XmlElement* deviceState, const juce::var& routing)
{
    // The var holds the DynamicObject by reference count, so it is not leaked.
    juce::var session { new juce::DynamicObject() };

    if (deviceState != nullptr)
        session.getDynamicObject()->setProperty ("device", deviceState->toString());

    session.getDynamicObject()->setProperty ("routing", routing);
    return juce::JSON::toString (session);
}

juce::File SessionFile::defaultLocation()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Corvane").getChildFile ("session.json");
}

SessionFile::Reading SessionFile::read (const juce::File& file)
{
    Reading reading;

    // Checked before existsAsFile, which is false for a folder and would otherwise report "there
    // is no such file".
    if (file.isDirectory())
    {
        reading.problem = "it is a folder";
        reading.unreadable = true;
        return reading;
    }

    if (! file.existsAsFile())
    {
        reading.problem = "there is no such file";
        reading.unreadable = true;
        return reading;
    }

    juce::FileInputStream in (file);

    if (in.failedToOpen())
    {
        reading.problem = "it cannot be read (" + in.getStatus().getErrorMessage() + ")";
        reading.unreadable = true;
        return reading;
    }

    const auto text = in.readEntireStreamAsString();
    // `saved` is filled before any diagnosis, so the caller gets exactly what parse gives even
    // when `problem` is set.
    reading.saved = parse (text);

    // Text of only whitespace counts as empty and gets this message instead of a JSON parse error.
    if (text.trim().isEmpty())
    {
        reading.problem = "it is empty";
        return reading;
    }

    juce::var parsed;

    // Parsed again with a Result so the message can carry JSON's own error text.
    if (const auto result = juce::JSON::parse (text, parsed); result.failed())
    {
        reading.problem = "it is not JSON (" + result.getErrorMessage() + ")";
        return reading;
    }

    auto* session = parsed.getDynamicObject();

    // Only the first failing check is reported. A preset keeps "outputs" and "inputs" at the top
    // level, which is how it is told apart.
    if (session == nullptr)
        reading.problem = "its top level is not a JSON object";
    else if (session->getProperty ("routing").getDynamicObject() == nullptr)
        reading.problem = session->hasProperty ("outputs") || session->hasProperty ("inputs") ? "it holds no \"routing\" object (it looks like a routing preset)"
                                                                                              : "it holds no \"routing\" object";
    else if (session->hasProperty ("device") && (reading.saved.device == nullptr || ! reading.saved.device->hasTagName ("DEVICESETUP")))
        reading.problem = "its \"device\" is not a device setup";

    return reading;
}

juce::String SessionFile::openDevice (juce::AudioDeviceManager& manager, const juce::XmlElement* savedDevice, bool fallBackToDefault)
{
    // Same channel count for inputs and outputs, with no preferred default device name and no
    // setup options.
    return manager.initialise (channelsRequested, channelsRequested, savedDevice, fallBackToDefault, {}, nullptr);
}

void SessionFile::restoreRoutes (AudioEngine& engine, const juce::var& routing)
{
    // A routing value that is not an object leaves the engine's current routes untouched.
    if (routing.getDynamicObject() != nullptr)
        engine.setRoutesFromVar (routing);
}
