#pragma once

// corvane-probe run as a process by the tests, and what its --json summary says of one stream.
#include "TestSupport.h"

#include <juce_core/juce_core.h>

namespace corvane::test
{
    inline const juce::String probeBinary { CORVANE_PROBE_BINARY };

    /** A probe process started now and finished later; `withStderr` merges its error output
        into the result's output. */
    class Probe : public Command
    {
    public:
        explicit Probe (const juce::StringArray& args, bool withStderr = false)
            : Command (withBinary (args), withStderr)
        {
        }

    private:
        static juce::StringArray withBinary (const juce::StringArray& args)
        {
            juce::StringArray command { probeBinary };
            command.addArray (args);
            return command;
        }
    };

    inline CommandResult runProbe (const juce::StringArray& args, int timeoutMs = 10000) { return Probe (args, true).finish (timeoutMs); }

    inline juce::var onlyStream (const juce::var& summary)
    {
        const auto* senders = summary["senders"].getArray();
        if (senders == nullptr || senders->size() != 1)
            return {};
        const auto* streams = (*senders)[0]["streams"].getArray();
        return streams != nullptr && streams->size() == 1 ? (*streams)[0] : juce::var();
    }

} // namespace corvane::test
