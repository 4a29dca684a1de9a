// Arbitrary bytes as a session file, down the path a start takes: parse the text, hand the
// saved device state to a device manager, restore the routes, and write the text back.
// As with the routing document, the harness keeps the routes it restores on this machine.
#include "AudioEngine.h"
#include "SessionFile.h"

#include <cstdint>

namespace
{
    AudioEngine& engine()
    {
        static AudioEngine e;
        return e;
    }

    void confine (juce::var& document)
    {
        if (auto* inputs = document["inputs"].getArray())
        {
            inputs->removeRange (4, inputs->size());
            for (auto& element : *inputs)
                if (auto* obj = element.getDynamicObject())
                    obj->setProperty ("listenPort", 0);
        }

        if (auto* outputs = document["outputs"].getArray())
            for (auto& element : *outputs)
                if (auto* obj = element.getDynamicObject())
                    obj->setProperty ("destHost", "127.0.0.1");
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));
    auto saved = SessionFile::parse (text);

    // The framework takes only a DEVICESETUP state; anything it takes must not upset it.
    if (saved.device != nullptr)
        engine().getDeviceManager().initialise (2, 2, saved.device.get(), true, {}, nullptr);

    if (saved.routing.getDynamicObject() != nullptr)
    {
        confine (saved.routing);
        engine().setRoutesFromVar (saved.routing);
    }

    // What would be written at shut-down reads back as the same routes.
    const auto written = SessionFile::makeText (saved.device.get(), engine().routesToVar());
    const auto reread = SessionFile::parse (written);
    if (reread.routing["outputs"].size() != static_cast<int> (engine().getOutputRoutes().size())
        || reread.routing["inputs"].size() != static_cast<int> (engine().getInputRoutes().size()))
        std::abort();

    return 0;
}
