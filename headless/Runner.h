#pragma once

// corvane-headless: Corvane's engine without a window. It runs the device and routes of a
// session file written by the app (or the routes of a preset on a device named on the command
// line), keeps the device open through a server or interface that comes and goes, applies the
// file again on SIGHUP, and tells how it is doing on standard output.

#include "AudioEngine.h"
#include "SessionFile.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace headless
{
    /** Exit codes (also in the manual page): sysexits' numbers, as corvane-probe uses them. */
    enum ExitCode : int
    {
        exitStopped = 0,    // stopped by SIGINT or SIGTERM; --help, --version
        exitRuntime = 1,    // the runner could not set itself up (signals, message loop)
        exitUsage = 64,     // options it does not understand
        exitDataError = 65, // the file is not a session (or a preset, with --preset)
        exitNoInput = 66,   // the file is missing, a folder, or cannot be read
    };

    struct Options
    {
        juce::File file;
        bool preset = false;
        /** Device options (with --preset only); empty or 0 means "as the app's first start". */
        juce::String type, output, input;
        double rate = 0.0;
        int block = 0;
        /** Seconds between status lines; 0: none. */
        int interval = 10;
        bool json = false;

        bool namesADevice() const { return type.isNotEmpty() || output.isNotEmpty() || input.isNotEmpty() || rate > 0.0 || block > 0; }
    };

    /** What the command line asks for: run, print help or version, or a usage error. */
    struct CommandLine
    {
        enum class Action
        {
            run,
            help,
            version,
            usageError
        };

        Action action = Action::usageError;
        Options options;
        juce::String problem;
    };

    CommandLine parseCommandLine (const juce::StringArray& args);
    const char* usageText();

    /** The routes (and, for a session, the device setup) of the file given. `problem` says in
        words why it cannot be used ("" when it can); `unreadable` tells a missing or unreadable
        file from one read and found unusable. */
    struct Loaded
    {
        juce::var routing;
        std::unique_ptr<juce::XmlElement> device;
        juce::String deviceText;
        juce::String problem;
        bool unreadable = false;
    };

    Loaded load (const juce::File& file, bool preset);

    /** "Sent X   Received Y   Lost Z", as the app's status line. */
    juce::String countersText (std::uint64_t sent, std::uint64_t received, std::uint64_t lost);

    /** A peak (0..1) in dB full scale, one decimal: "-6.0", or "-inf" for silence. */
    juce::String peakText (float peak);

    //==============================================================================
    /** The running engine and everything that looks after it. [message thread] */
    class Runner final : private juce::Timer
    {
    public:
        Runner (Options options, Loaded loaded);
        ~Runner() override;

        /** SIGHUP: reads the file again and applies its routes route by route. */
        void reload();

        /** SIGINT, SIGTERM: closes the device and stops every receiver. */
        void stop (const juce::String& why);

    private:
        void timerCallback() override;

        void tryDevice (bool firstAttempt);
        bool deviceRunning();
        juce::String wantedDeviceText() const;
        juce::String openDeviceText();
        void checkBinds();
        void printStatus();

        /** One report line: words on stdout, or a JSON object with --json. */
        void event (const juce::String& kind, const juce::String& message, juce::DynamicObject* extra = nullptr);
        void emit (const juce::String& line);

        Options options;
        AudioEngine engine;
        juce::String startDeviceText;

        /** The device setup to open: the session's, the one named by options, or (after the
            first device opened with the app's first-start defaults) the one that opened. */
        std::unique_ptr<juce::XmlElement> wantedDevice;
        bool deviceUp = false;
        bool deviceReported = false;
        juce::String lastDeviceProblem;
        juce::uint32 lastAttemptMs = 0;

        struct BindState
        {
            bool reportedUnbound = false;
            int port = -1;
        };
        std::map<juce::String, BindState> binds;
        std::map<juce::String, float> peaks;
        std::map<juce::String, float> outputPeaks;

        juce::uint32 lastStatusMs = 0, lastBindCheckMs = 0;
        bool stopped = false;

        JUCE_DECLARE_NON_COPYABLE (Runner)
    };

    /** How often a missing device and an unbound port are tried again. */
    constexpr int retryMs = 3000;
} // namespace headless
