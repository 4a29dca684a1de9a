// A separate process that floods UDP ports on 127.0.0.1 as fast as it can, with a mix of valid
// audio datagrams and malformed ones (random bytes, truncated, oversized), for a given time.
//   corvane_flood <seconds> <port> [port...]
// Prints one line: "flood: <count> datagrams in <seconds> s (<rate>/s)".
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Sends bursts of datagrams from one UDP socket to each listed port on the loopback address until
// the given number of seconds has passed on the steady clock, then prints how many it sent and at
// what rate. Five of every eight sends are the prepared valid datagram, and the rest are random,
// truncated or oversized. Ports are read with atoi and cut to 16 bits.
int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s <seconds> <port> [port...]\n", argv[0]);
        return 2;
    }

    const double seconds = std::atof (argv[1]);
    std::vector<sockaddr_in> targets;
    for (int i = 2; i < argc; ++i)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons (static_cast<std::uint16_t> (std::atoi (argv[i])));
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        targets.push_back (a);
    }

    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;

    // A valid 128-sample datagram; its sequence number is patched per send.
    std::vector<std::uint8_t> valid (12 + 256);
    const std::uint8_t header[] = { 0x31, 0x56, 0x52, 0x43, 0, 0, 0, 0, 128, 0, 0xe0, 0x01 };
    std::copy (std::begin (header), std::end (header), valid.begin());
    for (size_t i = 12; i < valid.size(); i += 2)
        valid[i + 1] = 0x10;

    // A fixed seed means every run sends the same junk bytes. The random slices (at most 511 + 599
    // bytes) and the oversized ones (at most 8904 bytes) both fit inside the 9000 bytes.
    std::vector<std::uint8_t> junk (9000);
    std::mt19937 rng (1234);
    for (auto& b : junk)
        b = static_cast<std::uint8_t> (rng());

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double> (seconds);
    std::uint64_t count = 0;
    std::uint32_t sequence = 0;

    // The clock is checked only between rounds of 64 bursts, so a run can overshoot its end by one
    // round; the printed time is measured, not taken from the argument.
    while (std::chrono::steady_clock::now() < end)
    {
        for (int burst = 0; burst < 64; ++burst)
        {
            for (auto& target : targets)
            {
                const std::uint8_t* data = valid.data();
                size_t size = valid.size();

                // count grows once per send, not once per burst, so the eight kinds rotate across
                // the ports rather than each port getting a cycle of its own.
                switch (count % 8)
                {
                    case 5:
                        data = junk.data() + rng() % 512;
                        size = rng() % 600;
                        break; // random bytes
                    case 6:
                        // This sends 12 to 266 bytes of the 268-byte valid buffer, so it is always
                        // short of a whole datagram and carries the header of the last valid send.
                        size = 12 + rng() % 255;
                        break; // truncated
                    case 7:
                        data = junk.data();
                        size = 8205 + rng() % (sizeof (std::uint8_t) * 700);
                        break; // oversized
                    default:
                        // The sequence is stored low byte first in bytes 4 to 7 and advances only
                        // on valid sends. One counter serves all ports, so with several ports each
                        // one sees gaps.
                        valid[4] = static_cast<std::uint8_t> (sequence);
                        valid[5] = static_cast<std::uint8_t> (sequence >> 8);
                        valid[6] = static_cast<std::uint8_t> (sequence >> 16);
                        valid[7] = static_cast<std::uint8_t> (sequence >> 24);
                        ++sequence;
                        break;
                }

                ::sendto (fd, data, size, 0, reinterpret_cast<const sockaddr*> (&target), sizeof (target));
                ++count;
            }
        }
    }

    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    std::printf ("flood: %llu datagrams in %.2f s (%.0f/s)\n", static_cast<unsigned long long> (count), elapsed,
                 static_cast<double> (count) / elapsed);
    ::close (fd);
    return 0;
}
