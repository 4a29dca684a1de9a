#pragma once

// The tests' side of corvane_jack_probe (ProbeMain.cpp): the JACK test client in a process of
// its own, driven through its line protocol on standard input and output.

#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::test
{
    /** The project's JACK test client on one server, in a probe process of its own, driven by
        its line protocol (libjack serves one server per process, and a test needs two).
    */
    class JackProbe
    {
    public:
        /** Starts `binary` (corvane_jack_probe) on `server`, its error output in `log`, and
            waits for its greeting (check isOpen()). */
        JackProbe (const juce::File& binary, const std::string& server, const juce::File& log);
        ~JackProbe();

        bool isOpen() const { return greeting.rfind ("ok", 0) == 0; }
        const std::string& getGreeting() const { return greeting; }

        /** One command, one reply line ("" when the probe died or did not answer in time). */
        std::string call (const std::string& command, int timeoutMs = 10000);

        /** Waits for the app's JACK ports, feeds its first input from the probe alone and
            records its first output. */
        ::testing::AssertionResult wire (int timeoutMs = 30000);

        /** Plays `signal` and records `frames` frames from the same cycle on. */
        bool start (const std::vector<float>& signal, std::size_t frames);

        /** Xruns the server has reported since the probe connected (-1 if it did not answer). */
        int getXruns();

        bool waitForRecording (int timeoutMs) { return call ("wait " + std::to_string (timeoutMs), timeoutMs + 5000) == "ok"; }

        std::vector<float> takeRecording();

    private:
        std::string readLine (int timeoutMs);

        juce::File folder;
        Child child;
        std::string greeting, pending;
    };

    /** A private real-time, synchronous JACK dummy server at `period` frames, for a test process
        that opens no JACK client of its own, and the JACK test client on it; their logs go to
        `artifacts` as LABEL-jackd.log and LABEL-probe.log. */
    ::testing::AssertionResult startServerWithProbe (const juce::File& probeBinary, const juce::File& artifacts,
                                                     const juce::String& label, int period,
                                                     std::unique_ptr<JackServer>& server, std::unique_ptr<JackProbe>& probe);
} // namespace corvane::test
