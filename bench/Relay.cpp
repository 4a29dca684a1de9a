// A UDP relay on 127.0.0.1 that plays a network link between a route's sender and its receiver,
// for bench/stale.sh: it forwards every datagram from one port to another, dropping a share of
// them at random (loss) and holding each back by a random 0 to J ms (jitter) without ever
// changing their order, as a queue on a real link would.
//
//   corvane_bench_relay --listen PORT --to PORT --seconds S [--loss PERCENT] [--jitter-ms J] [--seed N]
//
// It runs at real-time priority 1 where it may, below any audio thread, so on a busy machine it
// adds as little lateness of its own as it can. At the end it prints what it forwarded and dropped.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    volatile std::sig_atomic_t interrupted = 0;

    int usage()
    {
        std::fputs ("usage: corvane_bench_relay --listen PORT --to PORT --seconds S [--loss PERCENT] [--jitter-ms J] [--seed N]\n", stderr);
        return 64;
    }

    struct Held
    {
        Clock::time_point releaseAt;
        std::vector<unsigned char> bytes;
    };
} // namespace

int main (int argc, char** argv)
{
    int listenPort = -1, toPort = -1;
    double seconds = -1.0, lossPercent = 0.0, jitterMs = 0.0;
    unsigned seed = 1;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--listen")
            listenPort = std::atoi (argv[i + 1]);
        else if (option == "--to")
            toPort = std::atoi (argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof (argv[i + 1]);
        else if (option == "--loss")
            lossPercent = std::atof (argv[i + 1]);
        else if (option == "--jitter-ms")
            jitterMs = std::atof (argv[i + 1]);
        else if (option == "--seed")
            seed = static_cast<unsigned> (std::strtoul (argv[i + 1], nullptr, 10));
        else
            return usage();
    }

    if (listenPort <= 0 || listenPort > 65535 || toPort <= 0 || toPort > 65535 || ! (seconds > 0.0) || lossPercent < 0.0
        || lossPercent > 100.0 || jitterMs < 0.0 || jitterMs > 1000.0)
        return usage();

    std::signal (SIGINT, [] (int) { interrupted = 1; });
    std::signal (SIGTERM, [] (int) { interrupted = 1; });

    const sched_param param { 1 };
    if (::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param) != 0)
        std::fputs ("corvane_bench_relay: no real-time priority; running as an ordinary thread\n", stderr);

    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    local.sin_port = htons (static_cast<std::uint16_t> (listenPort));
    if (fd < 0 || ::bind (fd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
    {
        std::fprintf (stderr, "corvane_bench_relay: cannot bind 127.0.0.1:%d: %s\n", listenPort, std::strerror (errno));
        return 1;
    }

    sockaddr_in destination = local;
    destination.sin_port = htons (static_cast<std::uint16_t> (toPort));

    std::mt19937 random (seed);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    std::deque<Held> held;
    Clock::time_point lastRelease {};
    long forwarded = 0, dropped = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
    std::vector<unsigned char> buffer (65536);

    while (interrupted == 0 && Clock::now() < end)
    {
        // Send what is due, then wait for the next datagram or the next release.
        auto now = Clock::now();
        while (! held.empty() && held.front().releaseAt <= now)
        {
            const auto& h = held.front();
            if (::sendto (fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*> (&destination), sizeof (destination)) >= 0)
                ++forwarded;
            held.pop_front();
        }

        timespec wait { 0, 100'000'000 };
        if (! held.empty())
        {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (held.front().releaseAt - now).count();
            wait = { static_cast<time_t> (ns / 1'000'000'000), static_cast<long> (ns % 1'000'000'000) };
        }

        pollfd p { fd, POLLIN, 0 };
        if (::ppoll (&p, 1, &wait, nullptr) <= 0)
            continue;

        const auto size = ::recv (fd, buffer.data(), buffer.size(), 0);
        if (size < 0)
            continue;

        if (unit (random) * 100.0 < lossPercent)
        {
            ++dropped;
            continue;
        }

        // Each datagram waits its own random time, but never overtakes the one before it.
        now = Clock::now();
        auto releaseAt = now + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double, std::milli> (unit (random) * jitterMs));
        releaseAt = std::max (releaseAt, lastRelease);
        lastRelease = releaseAt;
        held.push_back ({ releaseAt, std::vector<unsigned char> (buffer.begin(), buffer.begin() + size) });
    }

    std::printf ("relay: forwarded %ld, dropped %ld (loss %.1f %%, jitter 0 to %.1f ms)\n", forwarded, dropped, lossPercent, jitterMs);
    ::close (fd);
    return 0;
}
