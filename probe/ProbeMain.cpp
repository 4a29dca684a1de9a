// corvane-probe: listens to Corvane's audio datagrams on a port and tells what arrives, or
// sends a paced test stream in the same format. No audio device, no display.
//
//   corvane-probe listen PORT [--seconds S] [--json] [--rate R] [--window S]
//   corvane-probe send HOST:PORT [--rate R] [--block N] [--tone HZ] [--level DBFS] [--ppm D]
//                      [--seconds S] [--first-sequence N]
//
// Exit codes: 0 done, 1 a runtime failure (a host that does not resolve, a socket that cannot
// be made), 2 a port that cannot be listened on, 64 arguments it does not understand.
#include "StreamAnalysis.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr int exitRuntime = 1, exitBind = 2, exitUsage = 64;

    // Exit statuses of this program: 1 when a socket cannot be made or a host does not resolve, 2
    // when listen gets a port that is not a number from 0 to 65535 or cannot bind it, and 64 from
    // usage() for anything it does not understand.
    volatile std::sig_atomic_t interrupted = 0;

    void onSignal (int) { interrupted = 1; }

    const char* usageText = "usage: corvane-probe listen PORT [--seconds S] [--json] [--rate R] [--window S]\n"
                            "       corvane-probe send HOST:PORT [--rate R] [--block N] [--tone HZ] [--level DBFS]\n"
                            "                          [--ppm D] [--seconds S] [--first-sequence N]\n";

    // Prints the problem, then the full usage text, to stderr and exits with 64; being noreturn
    // lets Options and the subcommands call it where a value would otherwise have to be returned.
    [[noreturn]] void usage (const std::string& problem)
    {
        std::fprintf (stderr, "corvane-probe: %s\n%s", problem.c_str(), usageText);
        std::exit (exitUsage);
    }

    // CLOCK_MONOTONIC does not jump when the wall clock is set, so every deadline and arrival time
    // in listen and send lies on one steady timeline.
    double monotonicSeconds()
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);
        return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) * 1e-9;
    }

    /** When a datagram reached this machine: the kernel's receive timestamp (taken as the
        packet is queued, so a busy probe does not make it late), moved onto the monotonic
        clock, or the time now where there is none. */
    double arrivalSeconds (msghdr& message)
    {
        // Read once, before the loop, so the kernel's stamp is converted against the same instant
        // that is returned when there is no stamp.
        const double now = monotonicSeconds();

        // Only a SCM_TIMESTAMPNS message is used; listen asks for it with SO_TIMESTAMPNS, and any
        // other control message is skipped.
        for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
        {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;

            timespec stamp {}, real {};
            std::memcpy (&stamp, CMSG_DATA (c), sizeof (stamp));
            ::clock_gettime (CLOCK_REALTIME, &real);
            // The kernel's stamp is on the realtime clock, so its age is measured against realtime
            // and then subtracted from monotonic now: real 100.500 s and stamp 100.498 s give an
            // age of 0.002 s and an arrival of now - 0.002.
            const double age = (static_cast<double> (real.tv_sec - stamp.tv_sec) + static_cast<double> (real.tv_nsec - stamp.tv_nsec) * 1e-9);

            // A realtime clock stepped between the two readings gives a nonsensical age.
            if (age >= 0.0 && age < 10.0)
                return now - age;
        }

        // Reached when the socket gave no timestamp or every one found had an age outside 0 to 10
        // s.
        return now;
    }

    /** A whole number in [low, high], or nothing. */
    bool parseInteger (const std::string& text, long long low, long long high, long long& out)
    {
        // The largest long long has 19 digits, so 20 characters leave room for a sign; anything
        // longer cannot be in range and is refused before strtoll sees it.
        if (text.empty() || text.size() > 20)
            return false;

        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll (text.c_str(), &end, 10);

        // end must reach the terminating zero, so "12x" is refused; ERANGE in errno catches values
        // strtoll could not hold. Leading spaces and a sign are still accepted by strtoll.
        if (errno != 0 || end == nullptr || *end != '\0' || v < low || v > high)
            return false;

        out = v;
        return true;
    }

    /** A finite number in [low, high], or nothing. */
    bool parseNumber (const std::string& text, double low, double high, double& out)
    {
        // Length cap for strtod, the same idea as the 20 characters for integers.
        if (text.empty() || text.size() > 64)
            return false;

        char* end = nullptr;
        errno = 0;
        const double v = std::strtod (text.c_str(), &end);

        // strtod parses "inf" and "nan", so isfinite is what keeps them out before the range test.
        if (errno != 0 || end == nullptr || *end != '\0' || ! std::isfinite (v) || v < low || v > high)
            return false;

        out = v;
        return true;
    }

    /** --key value options after the subcommand's positional argument. */
    struct Options
    {
        // Pairs in command-line order; a key given twice is stored twice.
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> flags;

        // first is the index of the first option, after the subcommand and its positional
        // argument. Names in withValue take the next argument as their value, names in bare are
        // flags, and anything else ends the program through usage().
        Options (int argc, char** argv, int first, const std::vector<std::string>& withValue, const std::vector<std::string>& bare)
        {
            for (int i = first; i < argc; ++i)
            {
                const std::string key = argv[i];
                auto known = [&key] (const std::vector<std::string>& names) {
                    for (auto& n : names)
                        if (key == "--" + n)
                            return true;
                    return false;
                };

                // Matching is exact against "--" plus the name, so "--rate=5" or "-rate" is an
                // unknown argument.
                if (known (bare))
                    flags.push_back (key.substr (2));
                else if (known (withValue))
                {
                    if (i + 1 >= argc)
                        usage (key + " needs a value");
                    // ++i consumes the value whatever it looks like, so "--level -6" works and
                    // "--seconds --json" takes "--json" as the value.
                    values.emplace_back (key.substr (2), argv[++i]);
                }
                else
                    usage ("unknown argument '" + key + "'");
            }
        }

        // The loop keeps the last match, so a later "--rate 44100" overrides an earlier one. The
        // pointer is into values and lives as long as this Options.
        const std::string* get (const std::string& key) const
        {
            const std::string* found = nullptr;
            for (auto& [k, v] : values)
                if (k == key)
                    found = &v;
            return found;
        }

        bool has (const std::string& flag) const
        {
            for (auto& f : flags)
                if (f == flag)
                    return true;
            return false;
        }

        // An absent key returns fallback without the range test, so a fallback may lie outside
        // [low, high] to mean "not given", as listen's --rate does with 0.0 against a low of 1.0.
        double number (const std::string& key, double fallback, double low, double high) const
        {
            const auto* text = get (key);

            if (text == nullptr)
                return fallback;

            double v = 0.0;

            if (! parseNumber (*text, low, high, v))
                usage ("--" + key + " wants a number from " + std::to_string (low) + " to " + std::to_string (high) + ", not '" + *text + "'");

            return v;
        }

        // Same as number() for whole numbers: an absent key gives fallback unchecked, and a bad
        // value exits through usage().
        long long integer (const std::string& key, long long fallback, long long low, long long high) const
        {
            const auto* text = get (key);

            if (text == nullptr)
                return fallback;

            long long v = 0;

            if (! parseInteger (*text, low, high, v))
                usage ("--" + key + " wants a whole number from " + std::to_string (low) + " to " + std::to_string (high) + ", not '" + *text + "'");

            return v;
        }
    };

    //==============================================================================
    // JSON and display text.

    std::string jsonNumber (double v, int decimals)
    {
        // JSON has no NaN or infinity, so those become null.
        if (! std::isfinite (v))
            return "null";

        char buffer[64];
        std::snprintf (buffer, sizeof (buffer), "%.*f", decimals, v);
        return buffer;
    }

    // An empty optional, such as a level of silence, is also written as null.
    std::string jsonOptional (const std::optional<double>& v, int decimals) { return v ? jsonNumber (*v, decimals) : "null"; }

    // The total followed by each of reasons 0 to 4 under the name MalformedCounts::name gives it.
    std::string malformedJson (const probe::MalformedCounts& m)
    {
        std::string s = "{\"total\": " + std::to_string (m.total());
        for (int r = 0; r < 5; ++r)
            s += ", \"" + std::string (probe::MalformedCounts::name (r)) + "\": " + std::to_string (m.byReason[(std::size_t) r]);
        return s + "}";
    }

    std::string streamJson (const probe::Stream& st)
    {
        // Span from the first datagram's arrival to the last, in seconds on the monotonic clock.
        const double duration = st.lastArrival - st.firstArrival;
        const auto drift = st.drift.estimate();
        // RMS is the square root of sumSquares over samples: 0.5 over 2 samples gives sqrt(0.25) =
        // 0.5 before conversion to dB; with no samples it is empty and written as null.
        const auto rms = st.samples > 0 ? probe::decibels (std::sqrt (st.sumSquares / (double) st.samples)) : std::nullopt;

        std::string s = "{";
        s += "\"stream\": " + std::to_string (st.number);
        // Sequences are cast to 32-bit unsigned before printing, as they are in the text summary.
        s += ", \"first_sequence\": " + std::to_string (static_cast<std::uint32_t> (st.firstSequence));
        s += ", \"highest_sequence\": " + std::to_string (static_cast<std::uint32_t> (st.highestSequence));
        s += ", \"received\": " + std::to_string (st.received);
        s += ", \"lost\": " + std::to_string (st.lost());
        s += ", \"duplicated\": " + std::to_string (st.duplicated);
        s += ", \"reordered\": " + std::to_string (st.reordered);
        s += ", \"seconds\": " + jsonNumber (duration, 3);
        // received - 1 counts the gaps between first and last arrival: 101 datagrams over 1.0 s
        // give 100 per second. A single datagram has a duration of 0 and gives null.
        s += ", \"datagrams_per_second\": " + (duration > 0.0 ? jsonNumber ((double) (st.received - 1) / duration, 2) : "null");
        s += ", \"block_size\": " + std::to_string (st.blockSize);
        s += ", \"block_size_min\": " + std::to_string (st.minBlockSize);
        s += ", \"block_size_max\": " + std::to_string (st.maxBlockSize);
        s += ", \"rate_field\": " + std::to_string (st.rateField);
        s += ", \"nominal_rate\": " + jsonNumber (st.nominalRate, 0);
        // Jitter is reported only once a nominal rate is known; with nominalRate 0 it is null.
        s += ", \"jitter_ms\": " + (st.nominalRate > 0.0 ? jsonNumber (st.jitter.seconds() * 1000.0, 4) : "null");
        s += ", \"peak_dbfs\": " + jsonOptional (probe::decibels (st.peak), 2);
        s += ", \"rms_dbfs\": " + jsonOptional (rms, 2);
        // The three drift fields come from one estimate, so they are all numbers or all null
        // together.
        s += ", \"drift_ppm\": " + (drift ? jsonNumber (drift->ppm, 2) : "null");
        s += ", \"drift_uncertainty_ppm\": " + (drift ? jsonNumber (drift->uncertaintyPpm, 2) : "null");
        s += ", \"drift_window_seconds\": " + (drift ? jsonNumber (drift->spanSeconds, 1) : "null");
        s += ", \"drift_steps\": " + std::to_string (st.drift.getSteps());
        return s + "}";
    }

    std::string summaryJson (const probe::PortAnalysis& analysis, int port, double seconds)
    {
        // Pretty-printed over several lines, with each stream as a single line inside its sender.
        std::string s = "{\n  \"port\": " + std::to_string (port) + ",\n  \"seconds\": " + jsonNumber (seconds, 3);
        s += ",\n  \"accepted\": " + std::to_string (analysis.getAccepted());
        s += ",\n  \"malformed\": " + malformedJson (analysis.getMalformed());
        s += ",\n  \"untracked\": " + std::to_string (analysis.getUntracked());
        s += ",\n  \"senders\": [";

        bool firstSender = true;
        for (auto& sender : analysis.getSenders())
        {
            // A comma goes before every sender but the first; streams use the same pattern below.
            s += firstSender ? "\n    {" : ",\n    {";
            firstSender = false;
            s += "\"address\": \"" + probe::formatAddress (sender->address) + "\", \"port\": " + std::to_string (sender->port);
            s += ", \"malformed\": " + malformedJson (sender->malformed);
            s += ", \"oversized\": " + std::to_string (sender->oversized);
            s += ", \"streams\": [";

            bool firstStream = true;
            for (auto& st : sender->streams)
            {
                s += (firstStream ? "\n      " : ",\n      ") + streamJson (*st);
                firstStream = false;
            }

            s += "]}";
        }

        return s + "]\n}\n";
    }

    // Peak and RMS of one period in dBFS, one decimal each, with "-inf" where the level is empty
    // or no samples were counted.
    std::string levelText (double peak, double sumSquares, std::uint64_t samples)
    {
        const auto p = probe::decibels (peak);
        const auto r = samples > 0 ? probe::decibels (std::sqrt (sumSquares / (double) samples)) : std::nullopt;
        char buffer[64];
        // The c_str() pointers come from temporaries that live until the end of this full
        // expression, so they are still valid while snprintf reads them.
        std::snprintf (buffer, sizeof (buffer), "peak %s rms %s dBFS", p ? jsonNumber (*p, 1).c_str() : "-inf", r ? jsonNumber (*r, 1).c_str() : "-inf");
        return buffer;
    }

    /** A timeline that stepped (a period lost in an xrun, a device restart): the drift is
        fitted around the steps, and the listener should know they happened. */
    std::string stepsText (int steps)
    {
        // No steps gives an empty string, so the caller's line ends unchanged.
        if (steps <= 0)
            return {};

        return "  timeline stepped " + std::to_string (steps) + (steps == 1 ? " time" : " times");
    }

    /** One line per stream heard from in the last second. */
    void printSecond (const probe::PortAnalysis& analysis, double elapsed)
    {
        // Stays false when no stream had a datagram this second, which selects the "nothing
        // arrived" line below.
        bool any = false;

        for (auto& sender : analysis.getSenders())
        {
            for (auto& st : sender->streams)
            {
                // Streams with no datagram counted for this second print nothing; listen calls
                // endSecond right after this function.
                if (st->secondDatagrams == 0)
                    continue;

                any = true;
                const auto drift = st->drift.estimate();
                // Kept as the text when estimate() has nothing yet.
                char driftText[64] = "drift: measuring";
                if (drift)
                    std::snprintf (driftText, sizeof (driftText), "drift %+.1f ±%.1f ppm", drift->ppm, drift->uncertaintyPpm);

                const auto steps = stepsText (st->drift.getSteps());

                // Elapsed time, sender, stream number, datagrams this second, block size at the
                // nominal rate, running totals, jitter, this second's level, drift and steps.
                std::printf ("%7.1f s  %s:%u #%d  %llu/s  %d @ %.0f Hz  rx %llu lost %llu dup %llu reord %llu  jitter %.3f ms  %s  %s%s",
                             elapsed, probe::formatAddress (sender->address).c_str(), sender->port, st->number,
                             (unsigned long long) st->secondDatagrams, st->blockSize, st->nominalRate,
                             (unsigned long long) st->received, (unsigned long long) st->lost(), (unsigned long long) st->duplicated,
                             (unsigned long long) st->reordered, st->jitter.seconds() * 1000.0,
                             levelText (st->secondPeak, st->secondSumSquares, st->secondSamples).c_str(), driftText, steps.c_str());

                // The malformed count belongs to the sender, so it is appended to each of that
                // sender's stream lines.
                if (sender->malformed.total() > 0)
                    std::printf ("  malformed %llu", (unsigned long long) sender->malformed.total());

                std::printf ("\n");
            }
        }

        if (! any)
        {
            // The malformed total here is the whole port's since start, not just this second's.
            std::printf ("%7.1f s  nothing arrived", elapsed);
            if (analysis.getMalformed().total() > 0)
                std::printf (" (malformed so far: %llu)", (unsigned long long) analysis.getMalformed().total());
            std::printf ("\n");
        }

        // Flushed each second so the lines appear at once even when stdout is a pipe or a file.
        std::fflush (stdout);
    }

    void printSummary (const probe::PortAnalysis& analysis, int port, double elapsed)
    {
        std::printf ("summary: %.1f s on port %d, %llu datagrams accepted", elapsed, port, (unsigned long long) analysis.getAccepted());

        const auto& m = analysis.getMalformed();
        if (m.total() > 0)
        {
            std::printf (", %llu malformed (", (unsigned long long) m.total());
            const char* separator = "";
            // Only reasons with a nonzero count are listed, comma-separated inside the
            // parentheses.
            for (int r = 0; r < 5; ++r)
                if (m.byReason[(std::size_t) r] > 0)
                {
                    std::printf ("%s%s %llu", separator, probe::MalformedCounts::name (r), (unsigned long long) m.byReason[(std::size_t) r]);
                    separator = ", ";
                }
            std::printf (")");
        }

        std::printf ("\n");

        for (auto& sender : analysis.getSenders())
            for (auto& st : sender->streams)
            {
                const auto drift = st->drift.estimate();
                std::printf ("  %s:%u #%d  sequence %u..%u  %d @ %.0f Hz  rx %llu lost %llu dup %llu reord %llu  jitter %.3f ms  %s  ",
                             probe::formatAddress (sender->address).c_str(), sender->port, st->number,
                             static_cast<std::uint32_t> (st->firstSequence), static_cast<std::uint32_t> (st->highestSequence), st->blockSize,
                             st->nominalRate, (unsigned long long) st->received, (unsigned long long) st->lost(),
                             (unsigned long long) st->duplicated, (unsigned long long) st->reordered, st->jitter.seconds() * 1000.0,
                             levelText (st->peak, st->sumSquares, st->samples).c_str());

                // With no estimate (too little data in the window) the line says so instead of
                // printing numbers.
                if (drift)
                    std::printf ("drift %+.1f ±%.1f ppm over %.0f s", drift->ppm, drift->uncertaintyPpm, drift->spanSeconds);
                else
                    std::printf ("drift not measured (too short)");

                std::printf ("%s\n", stepsText (st->drift.getSteps()).c_str());
            }
    }

    //==============================================================================
    int listen (int argc, char** argv)
    {
        // argv[1] is "listen" and argv[2] must be the port.
        if (argc < 3)
            usage ("listen needs a port");

        long long port = 0;

        // Port 0 passes: the kernel then picks a port, read back with getsockname below. A port
        // that is not a number returns exitBind rather than going through usage().
        if (! parseInteger (argv[2], 0, 65535, port))
        {
            std::fprintf (stderr, "corvane-probe: cannot listen on '%s': not a UDP port (0 to 65535)\n", argv[2]);
            return exitBind;
        }

        // Options start after the port, at argv[3]; --json is the only flag.
        const Options options (argc, argv, 3, { "seconds", "rate", "window" }, { "json" });
        // 0 means run until SIGINT or SIGTERM.
        const double seconds = options.number ("seconds", 0.0, 0.0, 1e9);
        // 0 stands for no --rate given; the value is handed to analysis.add with every datagram.
        const double rate = options.number ("rate", 0.0, 1.0, 1e7);
        const bool json = options.has ("json");
        // Drift window in seconds: 60 unless given, otherwise 5 to 3600.
        const double window = options.number ("window", 60.0, 5.0, 3600.0);

        // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
        const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

        if (fd < 0)
        {
            std::fprintf (stderr, "corvane-probe: cannot make a UDP socket: %s\n", std::strerror (errno));
            return exitRuntime;
        }

        // Room for bursts (and floods) while the probe is busy printing: the kernel drops what
        // does not fit, and a drop here would show as loss the link never had.
        const int bufferBytes = 4 << 20;
        // 4 << 20 is 4 MiB. SO_RCVBUFFORCE may go beyond the system maximum but needs privilege;
        // when it fails, SO_RCVBUF asks for the same size within the kernel's limit.
        if (::setsockopt (fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof (bufferBytes)) != 0)
            ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof (bufferBytes));

        // Asks for a nanosecond receive stamp on each datagram; if refused, arrivalSeconds uses
        // the time of reading instead.
        const int on = 1;
        ::setsockopt (fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof (on));

        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        // Bound to all IPv4 interfaces.
        addr.sin_addr.s_addr = htonl (INADDR_ANY);
        addr.sin_port = htons (static_cast<std::uint16_t> (port));

        if (::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0)
        {
            std::fprintf (stderr, "corvane-probe: cannot listen on UDP port %lld: %s\n", port, std::strerror (errno));
            ::close (fd);
            return exitBind;
        }

        // Reads back the port actually bound, which differs from the one asked for only when 0 was
        // given.
        socklen_t length = sizeof (addr);
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&addr), &length);
        const int boundPort = ntohs (addr.sin_port);
        std::fprintf (stderr, "corvane-probe: listening on UDP port %d\n", boundPort);

        probe::PortAnalysis analysis;
        analysis.setDriftWindow (window);
        // 65536 bytes hold any UDP datagram, so none is cut short on reading.
        std::vector<std::uint8_t> buffer (65536);
        const double start = monotonicSeconds();
        // Per-second reports fall on whole seconds from start: start + 1, + 2 and so on.
        double nextSecond = start + 1.0;

        while (! interrupted)
        {
            const double now = monotonicSeconds();

            // The run length is checked before each wait, so a run ends within a poll timeout of
            // its deadline.
            if (seconds > 0.0 && now - start >= seconds)
                break;

            // A second boundary has passed: report it (text mode only), close the second in the
            // analysis, and move to the next boundary.
            if (now >= nextSecond)
            {
                if (! json)
                    printSecond (analysis, now - start);

                analysis.endSecond();
                // Moves past now in whole seconds: nextSecond 5.0 and now 7.3 give ceil(2.3) = 3
                // and a next boundary at 8.0, so missed seconds are skipped, not reported in a
                // burst. The 1e-9 makes now equal to nextSecond advance by 1 instead of 0.
                nextSecond += std::ceil ((now - nextSecond + 1e-9) / 1.0) * 1.0;
                // Goes round again to read the clock afresh rather than waiting on a stale now.
                continue;
            }

            // Wait until the next boundary or the end of the run, whichever comes first.
            double until = nextSecond - now;
            if (seconds > 0.0)
                until = std::min (until, start + seconds - now);

            pollfd p { fd, POLLIN, 0 };
            // The cast truncates, so 0.0004 s would become 0 ms and poll would return at once; the
            // floor of 1 ms avoids that spin.
            const int ready = ::poll (&p, 1, std::max (1, static_cast<int> (until * 1000.0)));

            // A timeout, or a signal breaking the wait, goes back to the top, where interrupted
            // and the clock are checked.
            if (ready <= 0)
                continue;

            // Drain what is there; a flood must not starve the display (at most a few
            // thousand at a time).
            for (int i = 0; i < 4096; ++i)
            {
                // Everything recvmsg fills or shrinks (address length, control length) is set up
                // again for each datagram.
                sockaddr_in from {};
                iovec data { buffer.data(), buffer.size() };
                // Room for one timespec control message, aligned as cmsghdr requires.
                alignas (cmsghdr) char control[CMSG_SPACE (sizeof (timespec))];
                msghdr message {};
                message.msg_name = &from;
                message.msg_namelen = sizeof (from);
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof (control);
                // MSG_DONTWAIT makes recvmsg fail instead of block once the queue is empty, which
                // ends the drain.
                const auto n = ::recvmsg (fd, &message, MSG_DONTWAIT);

                if (n < 0)
                    break;

                // Address and port are converted to host byte order; n is the datagram's full
                // length.
                analysis.add (ntohl (from.sin_addr.s_addr), ntohs (from.sin_port), buffer.data(), static_cast<int> (n),
                              arrivalSeconds (message), rate);
            }
        }

        // Elapsed time up to the actual stop, which can be before --seconds when a signal arrives.
        const double elapsed = monotonicSeconds() - start;
        ::close (fd);

        // JSON mode prints only this summary; text mode has printed a line each second as well.
        if (json)
            std::fputs (summaryJson (analysis, boundPort, elapsed).c_str(), stdout);
        else
            printSummary (analysis, boundPort, elapsed);

        std::fflush (stdout);
        return 0;
    }

    //==============================================================================
    int send (int argc, char** argv)
    {
        // argv[2] must be HOST:PORT.
        if (argc < 3)
            usage ("send needs HOST:PORT");

        const std::string target = argv[2];
        // The last colon splits host from port; colon == 0 means an empty host and is refused.
        const auto colon = target.rfind (':');
        long long port = 0;

        if (colon == std::string::npos || colon == 0 || ! parseInteger (target.substr (colon + 1), 1, 65535, port))
            usage ("send wants HOST:PORT with a port from 1 to 65535, not '" + target + "'");

        // send has no bare flags.
        const Options options (argc, argv, 3, { "rate", "block", "tone", "level", "ppm", "seconds", "first-sequence" }, {});
        // 48000 Hz unless given, 1000 to 1000000.
        const double rate = options.number ("rate", 48000.0, 1000.0, 1000000.0);
        // At least 1 sample and at most Datagram::maxSamples per datagram.
        const int block = static_cast<int> (options.integer ("block", 128, 1, Datagram::maxSamples));
        // Read after rate, so the tone is limited to half the chosen rate; 0 (the default) sends
        // silence.
        const double tone = options.number ("tone", 0.0, 0.0, rate / 2.0);
        // Tone level in dBFS, -6 unless given.
        const double level = options.number ("level", -6.0, -120.0, 0.0);
        const double ppm = options.number ("ppm", 0.0, -100000.0, 100000.0);
        const double seconds = options.number ("seconds", 0.0, 0.0, 1e9);
        // Any 32-bit start; sequence is a uint32, so it wraps from 4294967295 to 0.
        auto sequence = static_cast<std::uint32_t> (options.integer ("first-sequence", 0, 0, 4294967295LL));

        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const auto host = target.substr (0, colon);

        // IPv4 only, and the first result is used.
        if (::getaddrinfo (host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        {
            std::fprintf (stderr, "corvane-probe: cannot resolve '%s' to an IPv4 address\n", host.c_str());
            return exitRuntime;
        }

        sockaddr_in to {};
        // The resolved address, with the port from the command line set after it.
        std::memcpy (&to, found->ai_addr, sizeof (to));
        ::freeaddrinfo (found);
        to.sin_port = htons (static_cast<std::uint16_t> (port));

        const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

        if (fd < 0)
        {
            std::fprintf (stderr, "corvane-probe: cannot make a UDP socket: %s\n", std::strerror (errno));
            return exitRuntime;
        }

        // The sender's clock runs `ppm` fast: it produces rate * (1 + ppm / 1e6) samples per
        // second of ours, so each block leaves that much sooner.
        const double blockSeconds = block / (rate * (1.0 + ppm * 1e-6));
        // Amplitude is 10^(level / 20): -6 dBFS gives about 0.501. Without a tone it is 0 and
        // every sample is silence.
        const double amplitude = tone > 0.0 ? std::pow (10.0, level / 20.0) : 0.0;
        // Radians per sample: 1000 Hz at 48000 Hz gives 2π/48.
        const double phaseStep = 2.0 * M_PI * tone / rate;
        double phase = 0.0;
        // Header plus 2 bytes per sample; the one buffer is reused for every block.
        std::vector<std::uint8_t> packet ((std::size_t) (Datagram::headerSize + 2 * block));
        std::uint64_t sent = 0, failed = 0;

        timespec startTime {};
        ::clock_gettime (CLOCK_MONOTONIC, &startTime);
        // Start of the deadline timeline on the same monotonic clock that clock_nanosleep waits
        // on.
        const double start = static_cast<double> (startTime.tv_sec) + static_cast<double> (startTime.tv_nsec) * 1e-9;
        // Number of blocks for --seconds, rounded up: 1 s at 48000 Hz with blocks of 128 and 0 ppm
        // gives 375. With no --seconds the loop runs until a signal.
        const auto total = seconds > 0.0 ? static_cast<std::uint64_t> (std::ceil (seconds / blockSeconds)) : UINT64_MAX;

        for (std::uint64_t k = 0; k < total && ! interrupted; ++k)
        {
            // Absolute deadlines: sleeping late never shifts the ones after it.
            const double due = start + static_cast<double> (k) * blockSeconds;
            // Splits the deadline into whole seconds and nanoseconds for an absolute TIMER_ABSTIME
            // sleep.
            timespec at {};
            at.tv_sec = static_cast<time_t> (due);
            at.tv_nsec = static_cast<long> ((due - static_cast<double> (at.tv_sec)) * 1e9);
            // A sleep broken by a signal is resumed unless that signal set interrupted; the block
            // due is then still sent before the loop ends.
            while (::clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR && ! interrupted)
            {
            }

            // Each datagram takes the next sequence and states its sample count and rate field.
            Datagram::Header header;
            header.sequence = sequence++;
            header.sampleCount = static_cast<std::uint16_t> (block);
            header.sampleRateHundreds = Datagram::rateField (rate);
            Datagram::writeHeader (packet.data(), header);

            for (int i = 0; i < block; ++i)
            {
                // Phase carries over from block to block, so the tone runs on without a break at
                // packet edges; fmod keeps it within one turn so precision holds over long runs.
                const auto x = static_cast<float> (amplitude * std::sin (phase));
                phase = std::fmod (phase + phaseStep, 2.0 * M_PI);
                Datagram::writeSample (packet.data() + Datagram::headerSize + 2 * i, Datagram::encodeSample (x));
            }

            // Any result other than the full packet length counts as failed.
            if (::sendto (fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*> (&to), sizeof (to)) == (ssize_t) packet.size())
                ++sent;
            else
                ++failed;
        }

        ::close (fd);
        // Totals go to stderr, like the other messages about the run.
        std::fprintf (stderr, "corvane-probe: sent %llu datagrams of %d samples at %.0f Hz %+.1f ppm to %s (%llu refused)\n",
                      (unsigned long long) sent, block, rate, ppm, target.c_str(), (unsigned long long) failed);
        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    // Zero-initialised: empty signal mask and no flags, so SA_RESTART is not set.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    ::sigaction (SIGINT, &action, nullptr);
    ::sigaction (SIGTERM, &action, nullptr);
    // Ignored so a closed output pipe gives a write error rather than killing the process.
    std::signal (SIGPIPE, SIG_IGN);

    // With no subcommand, usage() exits with 64.
    if (argc < 2)
        usage ("missing subcommand");

    const std::string command = argv[1];

    if (command == "listen")
        return listen (argc, argv);

    if (command == "send")
        return send (argc, argv);

    // Help goes to stdout with status 0, unlike a usage error.
    if (command == "--help" || command == "-h" || command == "help")
    {
        std::fputs (usageText, stdout);
        return 0;
    }

    // usage() does not return, so main needs no return after it.
    usage ("unknown subcommand '" + command + "'");
}
