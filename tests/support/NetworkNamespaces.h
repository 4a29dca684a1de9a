#pragma once

// Two network namespaces joined by a veth pair, for tests that put two Corvane processes on
// two hosts of their own, and tc (netem) on the link between them.

#include "ChildProcess.h"

#include <juce_core/juce_core.h>

namespace corvane::test
{
    /** Two network namespaces joined by a veth pair, A at 10.201.0.1 and B at 10.201.0.2, each
        with its loopback up. Both are deleted with the object (which removes the veth pair);
        pairs left by a test process that died are deleted on the next construction.
    */
    class NamespacePair
    {
    public:
        static constexpr const char* addressA = "10.201.0.1";
        static constexpr const char* addressB = "10.201.0.2";

        NamespacePair();
        ~NamespacePair();

        bool isReady() const { return problem.isEmpty(); }
        const juce::String& whyNot() const { return problem; }
        const juce::String& getA() const { return nsA; }
        const juce::String& getB() const { return nsB; }

        /** Runs tc inside A for A's end of the link, e.g. { "qdisc", "add", "dev", <veth>, ... }. */
        CommandResult tcOnA (const juce::StringArray& arguments) const;

        const juce::String& getVethA() const { return vethA; }

        /** Whether tc can attach netem here; otherwise why not. */
        juce::String netemProblem() const;

    private:
        void removeStalePairs() const;

        juce::String ip, prefix, nsA, nsB, vethA, vethB, problem;
    };
} // namespace corvane::test
