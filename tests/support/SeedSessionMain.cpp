// corvane_seed_session: writes a seeded Corvane session for the benchmark and screenshot
// scripts, with the same writer the tests use.
//
//   corvane_seed_session HOME [--device TYPE NAME RATE PERIOD]
//                             [--output ID LABEL SOURCE_CHANNEL HOST PORT]...
//                             [--input ID LABEL LISTEN_PORT DEST_CHANNEL]...
//
// An ID is a number (written as 32 hex digits, as the app's ids are) or 32 hex digits.
#include "SessionSeed.h"

#include <cstdio>

using corvane::test::SessionSeed;

namespace
{
    int usage()
    {
        std::fputs ("usage: corvane_seed_session HOME [--device TYPE NAME RATE PERIOD]\n"
                    "           [--output ID LABEL SOURCE_CHANNEL HOST PORT]... [--input ID LABEL LISTEN_PORT DEST_CHANNEL]...\n",
                    stderr);
        return 2;
    }

    bool isNumber (const juce::String& s) { return s.isNotEmpty() && s.containsOnly ("0123456789"); }

    juce::String idFrom (const juce::String& s)
    {
        if (s.length() == 32 && s.containsOnly ("0123456789abcdef"))
            return s;

        return isNumber (s) ? corvane::test::routeId (s.getIntValue()) : juce::String();
    }
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::CharPointer_UTF8 (argv[i]));

    if (args.isEmpty() || args[0].startsWith ("-"))
        return usage();

    const juce::File home (juce::File::getCurrentWorkingDirectory().getChildFile (args[0]));
    SessionSeed seed;

    for (int i = 1; i < args.size();)
    {
        const auto option = args[i];
        const auto has = [&] (int count) { return i + count < args.size(); };

        if (option == "--device" && has (4) && isNumber (args[i + 3]) && isNumber (args[i + 4]))
        {
            seed.device = SessionSeed::Device { args[i + 1], args[i + 2], args[i + 3].getIntValue(), args[i + 4].getIntValue() };
            i += 5;
        }
        else if (option == "--output" && has (5) && idFrom (args[i + 1]).isNotEmpty() && isNumber (args[i + 3]) && isNumber (args[i + 5]))
        {
            seed.outputs.push_back ({ idFrom (args[i + 1]), args[i + 2], args[i + 3].getIntValue(), args[i + 4], args[i + 5].getIntValue(), true });
            i += 6;
        }
        else if (option == "--input" && has (4) && idFrom (args[i + 1]).isNotEmpty() && isNumber (args[i + 3]) && isNumber (args[i + 4]))
        {
            seed.inputs.push_back ({ idFrom (args[i + 1]), args[i + 2], args[i + 3].getIntValue(), args[i + 4].getIntValue(), true });
            i += 5;
        }
        else
        {
            std::fprintf (stderr, "corvane_seed_session: cannot read %s\n", option.toRawUTF8());
            return usage();
        }
    }

    if (! seed.writeTo (home))
    {
        std::fprintf (stderr, "corvane_seed_session: cannot write %s\n", corvane::test::sessionFileIn (home).getFullPathName().toRawUTF8());
        return 1;
    }

    return 0;
}
