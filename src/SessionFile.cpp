#include "SessionFile.h"

SessionFile::Saved SessionFile::parse (const juce::String& text)
{
    Saved saved;
    const auto parsed = juce::JSON::parse (text);

    // Arrays count as objects to juce::var; only a real JSON object is a session.
    if (auto* session = parsed.getDynamicObject())
    {
        if (const auto deviceText = session->getProperty ("device").toString(); deviceText.isNotEmpty())
            saved.device = juce::parseXML (deviceText);

        saved.routing = session->getProperty ("routing");
    }

    return saved;
}

juce::String SessionFile::makeText (const juce::XmlElement* deviceState, const juce::var& routing)
{
    juce::var session { new juce::DynamicObject() };

    if (deviceState != nullptr)
        session.getDynamicObject()->setProperty ("device", deviceState->toString());

    session.getDynamicObject()->setProperty ("routing", routing);
    return juce::JSON::toString (session);
}
