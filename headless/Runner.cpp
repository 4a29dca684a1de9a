/*
 * Runs the engine without a window: parses the command line, loads a session file or routing
 * preset, and keeps the device and routes going until stopped. The Runner constructor tries the
 * device first, then restores the routes, reports binds and starts a 50 ms timer. On each tick the
 * timer samples peaks, watches whether the wanted device still runs and retries it every retryMs,
 * retries unbound input routes, and prints a status line at the chosen interval. The stop and
 * reload methods are driven from outside. Every report goes through event and emit, either as
 * plain text or as one JSON object per line.
 */
#include "Runner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace headless
{
    namespace
    {
        // Trims the text, then allows only digits and dots, so a sign, exponent or letter fails
        // before conversion; the range test is inclusive. For example, " 48000 " with bounds 1000
        // to 768000 gives 48000 and true, while "-5" fails the character test.
        bool parsePositive (const juce::String& text, double low, double high, double& out)
        {
            const auto t = text.trim();

            // A value that is empty after trimming is refused before any conversion.
            if (t.isEmpty() || ! t.containsOnly ("0123456789."))
                return false;

            out = t.getDoubleValue();
            return out >= low && out <= high;
        }

        juce::String quoted (const juce::String& s) { return "\"" + s + "\""; }

        // Supplies the "time" key of every JSON line: the current time as ISO 8601 with divider
        // characters.
        juce::String nowIso() { return juce::Time::getCurrentTime().toISO8601 (true); }

        /** Whether a receiver could bind `port` now: a socket of the same kind (address reuse
            on, as JUCE's are) binds it. Checked before a receiver is replaced, so an unbound
            route does not start and join a thread every few seconds for nothing. */
        bool portLooksFree (int port)
        {
            // A port outside 16 bits cannot be bound, so it is reported as not free and never
            // retried; bindReason gives such a port its own wording.
            if (port < 0 || port > 65535)
                return false;

            // A UDP socket, the same kind a receiver listens on.
            const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);

            if (fd < 0)
                return false;

            // Address reuse is turned on so the probe binds under the same rules as a receiver's
            // socket.
            const int one = 1;
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
            sockaddr_in addr {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons (static_cast<std::uint16_t> (port));
            addr.sin_addr.s_addr = htonl (INADDR_ANY);
            // Binds on every local address and closes the socket at once, so the port is only
            // probed, not held.
            const bool ok = ::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0;
            ::close (fd);
            return ok;
        }

        // The cases are tested in order: the port range first, then an error of 0, meaning no
        // socket was made, and otherwise the system's text for the error in lower case. For
        // example, port 70000 always gives the range text, whatever the error.
        juce::String bindReason (int port, int error)
        {
            if (port < 0 || port > 65535)
                return "the port is outside 0 to 65535";

            if (error == 0)
                return "the socket could not be made";

            return juce::String (std::strerror (error)).toLowerCase();
        }

        // For example, label "Mic" and port 9000 give: input route "Mic" (port 9000).
        juce::String routeName (const InputRoute& r)
        {
            return "input route " + quoted (r.label) + " (port " + juce::String (r.listenPort) + ")";
        }
    } // namespace

    //==============================================================================
    const char* usageText()
    {
        return "usage: corvane-headless [--interval S] [--json] SESSION.json\n"
               "       corvane-headless --preset FILE [--type TYPE] [--output NAME] [--input NAME]\n"
               "                        [--rate HZ] [--block FRAMES] [--interval S] [--json]\n"
               "       corvane-headless --help | --version\n"
               "\n"
               "Runs Corvane's engine without a window: the audio device and routes of a session\n"
               "file saved by the app, or the routes of a routing preset on the device given.\n"
               "\n"
               "  --preset FILE    run the routes of a routing preset\n"
               "  --type TYPE      device type, e.g. JACK or ALSA (with --preset)\n"
               "  --output NAME    output device name (with --preset)\n"
               "  --input NAME     input device name (with --preset)\n"
               "  --rate HZ        sample rate (with --preset)\n"
               "  --block FRAMES   block size in frames (with --preset)\n"
               "                   (a device option left out is chosen as the app's first start does)\n"
               "  --interval S     seconds between status lines (default 10, 0 for none)\n"
               "  --json           one JSON object per line on standard output\n"
               "  --help           this text\n"
               "  --version        the version\n"
               "\n"
               "SIGHUP reads the file again and applies its routes; SIGINT or SIGTERM stops.\n"
               "The file is never written. Exit codes: 0 stopped, 1 runtime failure, 64 usage,\n"
               "65 not a session (or preset), 66 file missing or unreadable.\n";
    }

    // Walks the arguments once and stops at the first one that fails. Help or version wins only if
    // no earlier argument failed: "x --help" gives help, but "--rate x --help" is a usage error.
    // The checks that need every argument seen, a file given and device options only with
    // --preset, come after the loop.
    CommandLine parseCommandLine (const juce::StringArray& args)
    {
        CommandLine c;
        auto& o = c.options;
        juce::String file;
        // Set by any of --type, --output, --input, --rate or --block, so that they can be refused
        // without --preset whatever order they come in.
        bool deviceOption = false;

        // Marks the result as a usage error and returns a copy of it, so each caller can return
        // its result directly.
        const auto fail = [&c] (const juce::String& problem) {
            c.action = CommandLine::Action::usageError;
            c.problem = problem;
            return c;
        };

        for (int i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];
            // Takes the following argument as the option's value by moving the loop index past it,
            // so the value is not read again as an option or a file. It returns false when nothing
            // follows. A value that starts with "-" is still taken as the value.
            const auto value = [&] (juce::String& out) {
                if (i + 1 >= args.size())
                    return false;
                out = args[++i];
                return true;
            };

            if (a == "--help" || a == "-h")
            {
                c.action = CommandLine::Action::help;
                return c;
            }

            if (a == "--version")
            {
                c.action = CommandLine::Action::version;
                return c;
            }

            juce::String v;

            if (a == "--json")
                o.json = true;
            else if (a == "--preset")
            {
                if (! value (v) || v.isEmpty())
                    return fail ("--preset needs a file");
                // A --preset file and a plain file share one slot, so two files in either order
                // give "one file only".
                if (file.isNotEmpty())
                    return fail ("one file only");
                o.preset = true;
                file = v;
            }
            else if (a == "--type" || a == "--output" || a == "--input")
            {
                if (! value (v) || v.isEmpty())
                    return fail (a + " needs a value");
                (a == "--type" ? o.type : a == "--output" ? o.output
                                                          : o.input) = v;
                deviceOption = true;
            }
            else if (a == "--rate")
            {
                double rate = 0.0;
                // "--rate 48000" gives 48000, while "--rate 44.1" fails because it is below 1000.
                if (! value (v) || ! parsePositive (v, 1000.0, 768000.0, rate))
                    return fail ("--rate needs a sample rate in Hz");
                o.rate = rate;
                deviceOption = true;
            }
            else if (a == "--block")
            {
                double block = 0.0;
                // The block must be whole and at least 1: "256" passes, but "256.5" fails the
                // floor test and "0" fails the lower bound.
                if (! value (v) || ! parsePositive (v, 1.0, 65536.0, block) || block != std::floor (block))
                    return fail ("--block needs a number of frames");
                o.block = static_cast<int> (block);
                deviceOption = true;
            }
            else if (a == "--interval")
            {
                double seconds = 0.0;
                // 0 is allowed and turns status lines off, since timerCallback prints only when
                // the interval is above 0; the most allowed is one day.
                if (! value (v) || ! parsePositive (v, 0.0, 86400.0, seconds) || seconds != std::floor (seconds))
                    return fail ("--interval needs whole seconds");
                o.interval = static_cast<int> (seconds);
            }
            else if (a.startsWith ("-") && a != "-")
                return fail ("unknown option " + a);
            else
            {
                // A lone "-" is not taken as an option; it arrives here and is used as a file
                // name.
                if (file.isNotEmpty())
                    return fail ("one file only");
                file = a;
            }
        }

        if (file.isEmpty())
            return fail ("no session file given");

        if (deviceOption && ! o.preset)
            return fail ("--type, --output, --input, --rate and --block go with --preset (a session names its own device)");

        // A relative name is resolved against the current working directory.
        o.file = juce::File::getCurrentWorkingDirectory().getChildFile (file);
        c.action = CommandLine::Action::run;
        return c;
    }

    //==============================================================================
    Loaded load (const juce::File& file, bool preset)
    {
        Loaded loaded;

        // A session path: SessionFile::read sets the problem and whether the file could be read,
        // and the device state is moved into the result.
        if (! preset)
        {
            auto reading = SessionFile::read (file);
            loaded.problem = reading.problem;
            loaded.unreadable = reading.unreadable;
            loaded.routing = reading.saved.routing;
            loaded.device = std::move (reading.saved.device);

            // The device state is kept as text so that reload can tell whether the file's device
            // setup changed since the start.
            if (loaded.device != nullptr)
                loaded.deviceText = loaded.device->toString();

            return loaded;
        }

        // A preset is read as the app's Load Preset reads it, but a file that would leave no
        // routes at all is refused instead of run empty.
        if (file.isDirectory() || ! file.existsAsFile())
        {
            // Both cases count as unreadable; main turns that into the missing-input exit code
            // rather than the data-error one.
            loaded.problem = file.isDirectory() ? "it is a folder" : "there is no such file";
            loaded.unreadable = true;
            return loaded;
        }

        juce::FileInputStream in (file);

        if (in.failedToOpen())
        {
            loaded.problem = "it cannot be read (" + in.getStatus().getErrorMessage() + ")";
            loaded.unreadable = true;
            return loaded;
        }

        const auto text = in.readEntireStreamAsString();
        juce::var parsed;

        // The first test that fails sets the problem, and the routing is set only when every test
        // passes. A top-level "routing" key marks a session file, and at least one of "outputs" or
        // "inputs" must hold an array.
        if (text.trim().isEmpty())
            loaded.problem = "it is empty";
        else if (const auto result = juce::JSON::parse (text, parsed); result.failed())
            loaded.problem = "it is not JSON (" + result.getErrorMessage() + ")";
        else if (parsed.getDynamicObject() == nullptr)
            loaded.problem = "its top level is not a JSON object";
        else if (parsed.getDynamicObject()->hasProperty ("routing"))
            loaded.problem = "it is a session file, not a routing preset (run it without --preset)";
        else if (! parsed["outputs"].isArray() && ! parsed["inputs"].isArray())
            loaded.problem = "it holds neither \"outputs\" nor \"inputs\"";
        else
            loaded.routing = parsed;

        return loaded;
    }

    // For example, 12, 10 and 2 give "Sent 12   Received 10   Lost 2".
    juce::String countersText (std::uint64_t sent, std::uint64_t received, std::uint64_t lost)
    {
        return "Sent " + juce::String (static_cast<juce::uint64> (sent)) + "   Received " + juce::String (static_cast<juce::uint64> (received))
               + "   Lost " + juce::String (static_cast<juce::uint64> (lost));
    }

    // Turns a linear peak into decibels with one decimal. Zero, negative values and NaN give
    // "-inf", since a comparison with NaN is false. For example, 0.5 gives 20 × log10(0.5) ≈
    // -6.02, shown as "-6.0".
    juce::String peakText (float peak)
    {
        if (! (peak > 0.0f))
            return "-inf";

        return juce::String (20.0 * std::log10 (static_cast<double> (peak)), 1);
    }

    //==============================================================================
    Runner::Runner (Options o, Loaded loaded)
        : options (std::move (o))
    {
        // Held unchanged for the whole run, so that reload compares each reloaded file against the
        // device text of the start.
        startDeviceText = loaded.deviceText;

        // Where the wanted device comes from: the session's saved setup, otherwise one built from
        // the options, otherwise none, which tryDevice treats as the app's default.
        if (loaded.device != nullptr)
        {
            wantedDevice = std::move (loaded.device);
        }
        else if (options.namesADevice())
        {
            // Whatever the options leave out is filled in when the device is tried (the type's
            // default devices, the device's own rate and block size).
            wantedDevice = std::make_unique<juce::XmlElement> ("DEVICESETUP");
            // Options that were left out are written as empty attributes, and tryDevice fills
            // empty attributes in.
            wantedDevice->setAttribute ("deviceType", options.type);
            wantedDevice->setAttribute ("audioOutputDeviceName", options.output);
            wantedDevice->setAttribute ("audioInputDeviceName", options.input);

            // The rate and block size are written only when they were given, since both default to
            // 0 or less otherwise.
            if (options.rate > 0.0)
                wantedDevice->setAttribute ("audioDeviceRate", options.rate);

            if (options.block > 0)
                wantedDevice->setAttribute ("audioDeviceBufferSize", options.block);
        }

        event ("started", "corvane-headless " JUCE_APPLICATION_VERSION_STRING " running " + options.file.getFullPathName() + (options.preset ? " (preset)" : ""));

        // As the app starts: the device first, then the routes.
        tryDevice (true);
        // The routes are restored even when the device did not open; they run once the device
        // comes up later.
        SessionFile::restoreRoutes (engine, loaded.routing);

        const auto routes = engine.getInputRoutes();
        event ("routes", "routes: " + juce::String (engine.getOutputRoutes().size()) + " output, " + juce::String (routes.size()) + " input");
        // Reports each input route that cannot listen right from the start.
        checkBinds();

        // Starting the status clock here puts the first status line one full interval after start.
        // The 50 ms timer period matches the peak sampling.
        lastStatusMs = juce::Time::getMillisecondCounter();
        startTimer (50);
    }

    Runner::~Runner()
    {
        // Stopping the timer first means no tick can run while the runner is being destroyed.
        stopTimer();
    }

    void Runner::stop (const juce::String& why)
    {
        // Makes a second stop call, such as a repeated signal, do nothing.
        if (stopped)
            return;

        stopped = true;
        stopTimer();
        event ("stopping", "stopping (" + why + ")");

        // The device first, so no callback runs while the routes go; then every receiver.
        engine.getDeviceManager().closeAudioDevice();
        // An empty var is given as the new routes, which takes every route away.
        engine.setRoutesFromVar ({});
    }

    //==============================================================================
    void Runner::timerCallback()
    {
        const auto now = juce::Time::getMillisecondCounter();

        // Peaks as the app's meters read them, every 50 ms; a status line shows the highest
        // since the one before.
        for (auto& r : engine.getInputRoutes())
        {
            // Peaks are keyed by route id. A missing entry starts at 0 through operator[], and max
            // keeps the highest value until printStatus clears the map.
            auto& p = peaks[r.id.toString()];
            p = std::max (p, engine.getInputRoutePeak (r.id));
        }

        for (auto& r : engine.getOutputRoutes())
        {
            auto& p = outputPeaks[r.id.toString()];
            p = std::max (p, engine.getOutputRoutePeak (r.id));
        }

        // The device goes through two states. When it was up and no longer runs, the drop is
        // reported once and the retry clock starts. While it is down, tryDevice runs each time
        // retryMs has passed since the last attempt.
        const bool running = deviceRunning();

        if (deviceUp && ! running)
        {
            deviceUp = false;
            auto* d = engine.getDeviceManager().getCurrentAudioDevice();
            // The reason comes from the first case that fits: no current device means it was
            // closed; a JACK device means the server left; otherwise the device's last error, with
            // "it stopped running" in its place when that error is empty.
            juce::String why = d == nullptr ? "it was closed" : d->getTypeName() == "JACK" ? "the JACK server went away"
                                                                                           : d->getLastError();
            event ("device-stopped", "device " + wantedDeviceText() + " stopped (" + (why.isEmpty() ? juce::String ("it stopped running") : why)
                                         + "); trying again every " + juce::String (retryMs / 1000) + " s");
            // Setting this keeps tryDevice from reporting the same outage again as
            // "device-unavailable".
            deviceReported = true;
            lastAttemptMs = now;
        }
        else if (! deviceUp && now - lastAttemptMs >= static_cast<juce::uint32> (retryMs))
        {
            tryDevice (false);
        }

        // Bind retries run on their own clock, whether or not the device is up.
        if (now - lastBindCheckMs >= static_cast<juce::uint32> (retryMs))
            checkBinds();

        // The interval is in seconds and is compared in milliseconds: with 10, a line is printed
        // once 10000 ms have passed since the last one.
        if (options.interval > 0 && now - lastStatusMs >= static_cast<juce::uint32> (options.interval) * 1000u)
        {
            lastStatusMs = now;
            printStatus();
        }
    }

    // A device counts as running only when it is open, is playing, and matches the wanted type and
    // output name. A wanted attribute left empty matches any device.
    bool Runner::deviceRunning()
    {
        auto& manager = engine.getDeviceManager();
        auto* d = manager.getCurrentAudioDevice();

        if (d == nullptr || ! d->isOpen() || ! d->isPlaying())
            return false;

        // JUCE may have moved to another device on its own (its fallback when a device list
        // changes); only the device asked for counts.
        if (wantedDevice != nullptr)
        {
            const auto type = wantedDevice->getStringAttribute ("deviceType");
            const auto out = wantedDevice->getStringAttribute ("audioOutputDeviceName");

            // For example, if JACK is wanted and JUCE has fallen back to ALSA, this returns false,
            // so the timer treats the device as stopped and tries JACK again.
            if ((type.isNotEmpty() && d->getTypeName() != type) || (out.isNotEmpty() && manager.getAudioDeviceSetup().outputDeviceName != out))
                return false;
        }

        return true;
    }

    // For example, type ALSA with output and input both "hw:0" gives: ALSA "hw:0". An input of
    // "hw:1" adds: / input "hw:1". An empty output name is shown as "default".
    juce::String Runner::wantedDeviceText() const
    {
        if (wantedDevice == nullptr)
            return "(the app's default)";

        const auto type = wantedDevice->getStringAttribute ("deviceType");
        const auto out = wantedDevice->getStringAttribute ("audioOutputDeviceName");
        const auto in = wantedDevice->getStringAttribute ("audioInputDeviceName");
        juce::String text = type.isNotEmpty() ? type : juce::String ("(default type)");
        text << " " << quoted (out.isNotEmpty() ? out : juce::String ("default"));

        if (in.isNotEmpty() && in != out)
            text << " / input " << quoted (in);

        return text;
    }

    // Describes the device actually open, not the one wanted, including its sample rate rounded to
    // whole hertz, its block size and its counts of active channels.
    juce::String Runner::openDeviceText()
    {
        auto& manager = engine.getDeviceManager();
        auto* d = manager.getCurrentAudioDevice();

        if (d == nullptr)
            return "none";

        const auto setup = manager.getAudioDeviceSetup();
        juce::String text = d->getTypeName() + " " + quoted (setup.outputDeviceName);

        if (setup.inputDeviceName != setup.outputDeviceName)
            text << " / input " << quoted (setup.inputDeviceName);

        text << ", " << juce::roundToInt (d->getCurrentSampleRate()) << " Hz, " << d->getCurrentBufferSizeSamples() << " frames, "
             << d->getActiveInputChannels().countNumberOfSetBits() << " in, " << d->getActiveOutputChannels().countNumberOfSetBits() << " out";
        return text;
    }

    void Runner::tryDevice (bool firstAttempt)
    {
        auto& manager = engine.getDeviceManager();
        // The attempt time is set before the slow steps, so the next retry comes retryMs after
        // this one began.
        lastAttemptMs = juce::Time::getMillisecondCounter();

        // A device that died (a JACK server that went away) is closed before it is opened again.
        if (manager.getCurrentAudioDevice() != nullptr)
            manager.closeAudioDevice();

        // Device lists as they are now: a server started or an interface plugged in since.
        if (! firstAttempt)
            for (auto* type : manager.getAvailableDeviceTypes())
                if (wantedDevice == nullptr || wantedDevice->getStringAttribute ("deviceType").isEmpty()
                    || type->getTypeName() == wantedDevice->getStringAttribute ("deviceType"))
                    type->scanForDevices();

        juce::String error;

        if (wantedDevice == nullptr)
        {
            // The app's first start: the default device.
            error = SessionFile::openDevice (manager, nullptr, true);
        }
        else
        {
            // What the options leave out, as the app's first start would choose it.
            juce::XmlElement setup (*wantedDevice);
            // No type was named: the first type that lists the wanted output or input name is
            // taken. When no name is given, the first type that lists any output device is taken.
            auto typeName = setup.getStringAttribute ("deviceType");

            if (typeName.isEmpty())
            {
                for (auto* type : manager.getAvailableDeviceTypes())
                {
                    const auto names = type->getDeviceNames (false);
                    const auto out = setup.getStringAttribute ("audioOutputDeviceName");
                    const auto in = setup.getStringAttribute ("audioInputDeviceName");

                    if ((out.isNotEmpty() && names.contains (out)) || (in.isNotEmpty() && type->getDeviceNames (true).contains (in))
                        || (out.isEmpty() && in.isEmpty() && ! names.isEmpty()))
                    {
                        typeName = type->getTypeName();
                        break;
                    }
                }
            }

            // This loop does not break, so if two types shared a name the last one would be
            // chosen.
            juce::AudioIODeviceType* type = nullptr;

            for (auto* t : manager.getAvailableDeviceTypes())
                if (t->getTypeName() == typeName)
                    type = t;

            if (type == nullptr)
            {
                error = typeName.isEmpty() ? "no device type has such a device" : "there is no device type " + quoted (typeName);
            }
            else
            {
                setup.setAttribute ("deviceType", typeName);

                // Each empty device name is filled with the type's default for that direction. An
                // index outside the list, such as -1, leaves the name empty.
                for (const auto& [attribute, forInput] : { std::pair { "audioOutputDeviceName", false }, std::pair { "audioInputDeviceName", true } })
                {
                    if (setup.getStringAttribute (attribute).isEmpty())
                    {
                        const auto names = type->getDeviceNames (forInput);
                        const auto index = type->getDefaultDeviceIndex (forInput);

                        if (juce::isPositiveAndBelow (index, names.size()))
                            setup.setAttribute (attribute, names[index]);
                    }
                }

                // With neither name known there is nothing to open, so the attempt ends with an
                // error and no open call.
                if (setup.getStringAttribute ("audioOutputDeviceName").isEmpty() && setup.getStringAttribute ("audioInputDeviceName").isEmpty())
                    error = "the " + typeName + " type lists no device";
                else
                    error = SessionFile::openDevice (manager, &setup, false);
            }
        }

        auto* d = manager.getCurrentAudioDevice();
        // deviceRunning is part of the test, so a fallback device JUCE opened in place of the
        // wanted one counts as a failure and is closed below.
        const bool opened = d != nullptr && d->isOpen() && deviceRunning();

        if (! opened)
        {
            if (d != nullptr)
                manager.closeAudioDevice();

            if (error.isEmpty())
                error = "it did not open";

            // Once, and again only when the device has been up in between.
            if (! deviceReported)
            {
                event ("device-unavailable", "device " + wantedDeviceText() + " is not available (" + error + "); trying again every "
                                                 + juce::String (retryMs / 1000) + " s");
                deviceReported = true;
            }

            lastDeviceProblem = error;
            return;
        }

        // After the first success with a partial description, the device that opened is recorded
        // in full. From then on, retries and deviceRunning look for this exact device, not for
        // whatever default shows up. For example, "--type JACK" alone becomes JACK plus the output
        // name, rate and block size actually opened.
        if (wantedDevice == nullptr || wantedDevice->getStringAttribute ("deviceType").isEmpty()
            || wantedDevice->getStringAttribute ("audioOutputDeviceName").isEmpty())
        {
            // From now on this device is the one to keep, as a saved session names it.
            const auto s = manager.getAudioDeviceSetup();
            wantedDevice = std::make_unique<juce::XmlElement> ("DEVICESETUP");
            wantedDevice->setAttribute ("deviceType", d->getTypeName());
            wantedDevice->setAttribute ("audioOutputDeviceName", s.outputDeviceName);
            wantedDevice->setAttribute ("audioInputDeviceName", s.inputDeviceName);
            wantedDevice->setAttribute ("audioDeviceRate", s.sampleRate);
            wantedDevice->setAttribute ("audioDeviceBufferSize", s.bufferSize);
        }

        // Marks the device as up, and clearing the flag lets the next failure be reported again.
        deviceUp = true;
        deviceReported = false;
        event ("device-open", "device open: " + openDeviceText());
    }

    //==============================================================================
    void Runner::checkBinds()
    {
        // Builds a new map from the current routes, so the state of routes that were removed is
        // dropped.
        lastBindCheckMs = juce::Time::getMillisecondCounter();
        std::map<juce::String, BindState> next;

        for (auto& r : engine.getInputRoutes())
        {
            const auto key = r.id.toString();
            // count is checked before operator[], so a route seen for the first time starts from a
            // default state.
            auto state = binds.count (key) > 0 ? binds[key] : BindState {};

            // A route whose port changed is a new story.
            if (state.port != r.listenPort)
                state = BindState { state.reportedUnbound, r.listenPort };

            bool bound = engine.isInputRouteBound (r.id);

            // A new bind is tried only when the probe finds the port free, so a port held
            // elsewhere is not retried every time.
            if (! bound && portLooksFree (r.listenPort))
                bound = engine.retryInputRouteBind (r.id);

            // Each outage is reported once, and its recovery is reported once with "bound".
            if (! bound && ! state.reportedUnbound)
            {
                event ("bind-failed", routeName (r) + " cannot listen: " + bindReason (r.listenPort, engine.getInputRouteBindError (r.id)) + "; trying again every "
                                          + juce::String (retryMs / 1000) + " s");
                state.reportedUnbound = true;
            }
            else if (bound && state.reportedUnbound)
            {
                event ("bound", routeName (r) + " is listening now");
                state.reportedUnbound = false;
            }

            next[key] = state;
        }

        binds = std::move (next);
    }

    //==============================================================================
    void Runner::reload()
    {
        // The file is read exactly as at start. Any problem leaves the running routes as they are.
        auto loaded = load (options.file, options.preset);

        if (loaded.problem.isNotEmpty())
        {
            event ("reload-failed", "SIGHUP: " + options.file.getFullPathName() + " not applied: " + loaded.problem + "; the running routes go on");
            return;
        }

        // The routes are compared with the running ones, and the counts of kept, updated, removed
        // and added routes come back for the message.
        const auto changes = engine.applyRoutes (AudioEngine::routesFromVar (loaded.routing));
        juce::String message = "SIGHUP: routes of " + options.file.getFullPathName() + " applied: " + juce::String (changes.kept) + " kept, "
                               + juce::String (changes.updated) + " updated, " + juce::String (changes.removed) + " removed, "
                               + juce::String (changes.added) + " added";

        // Only the routes are applied again. A changed device setup in a session file is noted,
        // not acted on; a preset has no device setup to compare.
        if (! options.preset && loaded.deviceText != startDeviceText)
            message << "; the device setup in the file changed, which takes effect at the next start";

        // Passed to event, which wraps it in a var that takes ownership.
        auto* extra = new juce::DynamicObject();
        extra->setProperty ("kept", changes.kept);
        extra->setProperty ("updated", changes.updated);
        extra->setProperty ("removed", changes.removed);
        extra->setProperty ("added", changes.added);
        event ("reloaded", message, extra);
        // Routes that were just added or moved get their bind reported right away, not at the next
        // check.
        checkBinds();
    }

    //==============================================================================
    void Runner::printStatus()
    {
        // The counters are read once, so the text form and the number fields of one line agree.
        const auto sent = engine.getPacketsSent();
        const auto received = engine.getPacketsReceived();
        const auto lost = engine.getPacketsLost();
        const auto inputs = engine.getInputRoutes();

        if (! options.json)
        {
            auto line = countersText (sent, received, lost);

            for (auto& r : inputs)
                line << "   port " << r.listenPort << (engine.isInputRouteBound (r.id) ? " bound" : " not bound") << " peak "
                     << peakText (peaks[r.id.toString()]) << " dB";

            emit (line);
        }
        else
        {
            auto* status = new juce::DynamicObject();
            // The var owns the object, and the nested objects are owned through their properties.
            juce::var keep (status);
            status->setProperty ("type", "status");
            status->setProperty ("time", nowIso());
            status->setProperty ("sent", static_cast<juce::int64> (sent));
            status->setProperty ("received", static_cast<juce::int64> (received));
            status->setProperty ("lost", static_cast<juce::int64> (lost));
            status->setProperty ("text", countersText (sent, received, lost));

            auto* device = new juce::DynamicObject();
            status->setProperty ("device", juce::var (device));
            auto* d = engine.getDeviceManager().getCurrentAudioDevice();
            // Uses deviceRunning, so a fallback device is shown as not running while its type and
            // names are still listed.
            device->setProperty ("running", deviceRunning());

            if (d != nullptr)
            {
                const auto setup = engine.getDeviceManager().getAudioDeviceSetup();
                device->setProperty ("type", d->getTypeName());
                device->setProperty ("output", setup.outputDeviceName);
                device->setProperty ("input", setup.inputDeviceName);
                device->setProperty ("rate", d->getCurrentSampleRate());
                device->setProperty ("block", d->getCurrentBufferSizeSamples());
            }

            juce::Array<juce::var> in;

            for (auto& r : inputs)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("id", r.id.toString());
                o->setProperty ("label", r.label);
                o->setProperty ("port", r.listenPort);
                o->setProperty ("channel", r.destChannel);
                o->setProperty ("enabled", r.enabled);
                o->setProperty ("bound", engine.isInputRouteBound (r.id));
                // The JSON peak is the linear value; only the text line turns it into decibels.
                o->setProperty ("peak", peaks[r.id.toString()]);
                in.add (juce::var (o));
            }

            juce::Array<juce::var> out;

            for (auto& r : engine.getOutputRoutes())
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("id", r.id.toString());
                o->setProperty ("label", r.label);
                o->setProperty ("host", r.destHost);
                o->setProperty ("port", r.destPort);
                o->setProperty ("channel", r.sourceChannel);
                o->setProperty ("enabled", r.enabled);
                o->setProperty ("peak", outputPeaks[r.id.toString()]);
                out.add (juce::var (o));
            }

            status->setProperty ("inputs", in);
            status->setProperty ("outputs", out);
            emit (juce::JSON::toString (keep, true));
        }

        // Clearing the maps makes the next line show only the peaks since this one.
        peaks.clear();
        outputPeaks.clear();
    }

    void Runner::event (const juce::String& kind, const juce::String& message, juce::DynamicObject* extra)
    {
        // The var takes ownership of extra, or of an empty object, so it is freed on the text path
        // too, where it is not used.
        juce::var keep (extra != nullptr ? extra : new juce::DynamicObject());

        if (! options.json)
        {
            emit (message);
            return;
        }

        // Keys in a fixed order: type, time, event, message, then the event's own.
        auto* o = new juce::DynamicObject();
        juce::var line (o);
        o->setProperty ("type", "event");
        o->setProperty ("time", nowIso());
        o->setProperty ("event", kind);
        o->setProperty ("message", message);

        // The event's own keys are copied after the fixed four, so a key with the same name, such
        // as "type", would replace a fixed one.
        for (auto& p : keep.getDynamicObject()->getProperties())
            o->setProperty (p.name, p.value);

        // The second argument puts the whole object on one line, which keeps the output at one
        // JSON object per line.
        emit (juce::JSON::toString (line, true));
    }

    void Runner::emit (const juce::String& line)
    {
        // Each line is flushed at once, so a pipe or journal reading standard output sees it
        // without waiting for the buffer to fill.
        std::fputs ((line + "\n").toRawUTF8(), stdout);
        std::fflush (stdout);
    }
} // namespace headless
