// Arbitrary JSON text through juce::JSON::parse and setRoutesFromVar, then one audio callback
// with the routes it produced. So that fuzzing stays on this machine, the harness bounds what
// the document may open: at most a few input routes, listen ports mapped into an unprivileged
// range, and output hosts forced onto loopback, before the document reaches the engine.
#include "AudioEngine.h"

#include <cstdint>

namespace
{
    constexpr int maxInputRoutes = 4;

    void confine (juce::var& document)
    {
        if (auto* inputs = document["inputs"].getArray())
        {
            inputs->removeRange (maxInputRoutes, inputs->size());
            for (auto& element : *inputs)
                if (auto* obj = element.getDynamicObject())
                    if (obj->hasProperty ("listenPort"))
                        obj->setProperty ("listenPort", static_cast<int> (element["listenPort"]) % 2 == 0 ? 0 : -1);
        }

        if (auto* outputs = document["outputs"].getArray())
            for (auto& element : *outputs)
                if (auto* obj = element.getDynamicObject())
                    if (obj->hasProperty ("destHost"))
                    {
                        // Digits and dots never reach the resolver; anything else might.
                        const auto host = element["destHost"].toString();
                        if (! host.startsWith ("127.") || ! host.containsOnly ("0123456789."))
                            obj->setProperty ("destHost", "127.0.0.1");
                    }
    }

    AudioEngine& engine()
    {
        static AudioEngine e;
        return e;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto document = juce::JSON::parse (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size)));
    confine (document);
    engine().setRoutesFromVar (document);

    // The document read back must describe the same number of routes.
    const auto back = engine().routesToVar();
    if (back["outputs"].size() != static_cast<int> (engine().getOutputRoutes().size()))
        std::abort();

    float in0[64] {}, in1[64] {}, out0[64], out1[64];
    const float* ins[] = { in0, in1 };
    float* outs[] = { out0, out1 };
    engine().audioDeviceIOCallbackWithContext (ins, 2, outs, 2, 64, {});
    return 0;
}
