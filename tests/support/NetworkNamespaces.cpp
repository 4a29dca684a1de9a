/*
 * Creates two network namespaces joined by a veth pair by running ip steps in order, stopping at
 * the first failure and keeping the failed command and its output in `problem`. Names embed this
 * PID, so a later construction can delete pairs whose owner has died. Deleting both namespaces in
 * the destructor also removes the veth pair.
 */
#include "NetworkNamespaces.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <vector>

namespace corvane::test
{
    // Veth names use the PID modulo 1000000 to stay short: PID 12345678 gives "cve345678a", ten
    // characters.
    NamespacePair::NamespacePair()
        : prefix ("corvane_e2e_" + juce::String (::getpid()) + "_")
        , nsA (prefix + "a")
        , nsB (prefix + "b")
        , vethA ("cve" + juce::String (::getpid() % 1000000) + "a")
        , vethB ("cve" + juce::String (::getpid() % 1000000) + "b")
    {
        ip = findExecutable ("ip");

        if (ip.isEmpty())
        {
            problem = "the ip command (iproute2) is not installed";
            return;
        }

        removeStalePairs();

        // Namespaces must exist before the veth ends move into them, and addresses are set inside
        // each namespace. /30 leaves exactly the two host addresses .1 and .2.
        const std::vector<juce::StringArray> steps {
            { ip, "netns", "add", nsA },
            { ip, "netns", "add", nsB },
            { ip, "link", "add", vethA, "type", "veth", "peer", "name", vethB },
            { ip, "link", "set", vethA, "netns", nsA },
            { ip, "link", "set", vethB, "netns", nsB },
            { ip, "-n", nsA, "addr", "add", juce::String (addressA) + "/30", "dev", vethA },
            { ip, "-n", nsB, "addr", "add", juce::String (addressB) + "/30", "dev", vethB },
            { ip, "-n", nsA, "link", "set", vethA, "up" },
            { ip, "-n", nsB, "link", "set", vethB, "up" },
            { ip, "-n", nsA, "link", "set", "lo", "up" },
            { ip, "-n", nsB, "link", "set", "lo", "up" },
        };

        for (const auto& step : steps)
        {
            if (const auto r = runCommand (step); ! r.ok())
            {
                problem = step.joinIntoString (" ") + ": " + r.output.trim();
                return;
            }
        }
    }

    NamespacePair::~NamespacePair()
    {
        runCommand ({ ip, "netns", "delete", nsA });
        runCommand ({ ip, "netns", "delete", nsB });
    }

    CommandResult NamespacePair::tcOnA (const juce::StringArray& arguments) const
    {
        // tc runs through ip netns exec so it sees vethA, which exists only inside A.
        juce::StringArray command { ip, "netns", "exec", nsA, findExecutable ("tc") };
        command.addArray (arguments);
        return runCommand (command);
    }

    juce::String NamespacePair::netemProblem() const
    {
        if (findExecutable ("tc").isEmpty())
            return "the tc command (iproute2) is not installed";

        // Adding a zero-delay netem is a probe; it is deleted again straight away.
        const auto added = tcOnA ({ "qdisc", "add", "dev", vethA, "root", "netem", "delay", "0ms" });

        if (! added.ok())
            return "this kernel has no netem (sch_netem), so a lossy or jittery link cannot be made; tc says: " + added.output.trim();

        tcOnA ({ "qdisc", "del", "dev", vethA, "root" });
        return {};
    }

    void NamespacePair::removeStalePairs() const
    {
        for (const auto& line : juce::StringArray::fromLines (runCommand ({ ip, "netns", "list" }).output))
        {
            // A listed line may carry " (id: N)" after the name, so only the first word is taken.
            const auto name = line.upToFirstOccurrenceOf (" ", false, false).trim();

            if (! name.startsWith ("corvane_e2e_"))
                continue;

            // "corvane_e2e_4321_a" gives owner 4321. Only ESRCH, meaning no such process, deletes
            // the pair; a live owner or an EPERM reply keeps it.
            const auto owner = name.fromFirstOccurrenceOf ("corvane_e2e_", false, false).upToFirstOccurrenceOf ("_", false, false).getIntValue();

            if (owner > 0 && ::kill (owner, 0) != 0 && errno == ESRCH)
                runCommand ({ ip, "netns", "delete", name });
        }
    }
} // namespace corvane::test
