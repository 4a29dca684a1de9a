#include "UdpRelay.h"

#include "TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test
{
    namespace
    {
        // Compared with the first four bytes of a datagram read little-endian; only datagrams that
        // start with it can count as signal.
        constexpr std::uint32_t datagramMagic = 0x43525631;
    } // namespace

    UdpRelay::UdpRelay()
    {
        for (auto& lane : lanes)
        {
            lane.fd = ::socket (AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socklen_t len = sizeof (addr);

            if (lane.fd >= 0 && ::bind (lane.fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0
                && ::getsockname (lane.fd, reinterpret_cast<sockaddr*> (&addr), &len) == 0)
                lane.port = ntohs (addr.sin_port);
        }

        thread = std::thread ([this] { runLoop(); });
    }

    // runLoop sees stopping within one poll wait (20 ms at most); the sockets close only after the
    // join, so the loop never polls a closed descriptor.
    UdpRelay::~UdpRelay()
    {
        stopping = true;
        thread.join();

        for (auto& lane : lanes)
            if (lane.fd >= 0)
                ::close (lane.fd);
    }

    // Under the mutex because handle() and send() read the destination on the relay thread.
    void UdpRelay::setDestination (Lane l, int port)
    {
        const std::lock_guard<std::mutex> g (mutex);
        lanes[(size_t) l].destination = port;
    }

    // Resets counting, log and pacing state but keeps ticks, so the receiver's callback count goes
    // on; the cleared slotOffset makes the next paced datagram fix a new slot for its sequence
    // number.
    void UdpRelay::arm (Lane l, Plan plan)
    {
        const std::lock_guard<std::mutex> g (mutex);
        auto& lane = lanes[(size_t) l];
        lane.plan = std::move (plan);
        lane.open = true;
        lane.signalCount = 0;
        lane.held.reset();
        lane.forwarded.clear();
        lane.slotOffset.reset();
        lane.pending.clear();
        lane.lateness.clear();
        lane.releaseAt.reset();
    }

    // A lane's ticks grow from datagrams arriving on the other lane, so this waits until the
    // receiver has sent more than 48 of them.
    bool UdpRelay::waitUntilPaced (Lane l, int timeoutMs) const
    {
        return waitUntil ([&] {
            const std::lock_guard<std::mutex> g (mutex);
            return lanes[(size_t) l].ticks > 48;
        },
                          timeoutMs);
    }

    void UdpRelay::close (Lane l)
    {
        const std::lock_guard<std::mutex> g (mutex);
        lanes[(size_t) l].open = false;
    }

    // Returns a copy taken under the mutex, since the relay thread appends to the log.
    std::vector<int> UdpRelay::forwarded (Lane l) const
    {
        const std::lock_guard<std::mutex> g (mutex);
        return lanes[(size_t) l].forwarded;
    }

    std::map<int, int> UdpRelay::slotLateness (Lane l) const
    {
        const std::lock_guard<std::mutex> g (mutex);
        return lanes[(size_t) l].lateness;
    }

    void UdpRelay::forward (LaneState& lane, const std::uint8_t* data, int size, int index)
    {
        // Datagrams too short to hold a sequence number (bytes 4 to 7), and every datagram of an
        // unpaced lane, go out at once.
        if (! lane.plan.paced || size < 8)
        {
            send (lane, data, size);
            return;
        }

        // Little-endian unsigned 32 bits widened to 64, so the slot arithmetic below can go
        // negative without wrapping; the last byte is cast before its 24-bit shift so the shift
        // stays unsigned.
        const auto sequence = (std::int64_t) (std::uint32_t) (data[4] | data[5] << 8 | data[6] << 16 | (std::uint32_t) data[7] << 24);

        // The first paced datagram after arming sets the offset: with ticks at 10 and sequence
        // 100, the offset is 10 + 2 - 100 = -88, so sequence 100 gets slot 12 and 101 slot 13.
        if (! lane.slotOffset.has_value())
            lane.slotOffset = lane.ticks + cushionSlots - sequence;

        lane.pending.push_back ({ sequence + *lane.slotOffset, index, std::vector<std::uint8_t> (data, data + size) });
    }

    void UdpRelay::tick (LaneState& lane, Clock::time_point now)
    {
        ++lane.ticks;

        // Half of 128/48000 s is about 1.33 ms after the callback; each tick replaces any earlier
        // release time.
        if (lane.plan.paced)
            lane.releaseAt = now + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (cycleSeconds / 2));
    }

    void UdpRelay::releaseDue (Clock::time_point now)
    {
        const std::lock_guard<std::mutex> g (mutex);

        for (auto& lane : lanes)
        {
            if (! lane.releaseAt.has_value() || now < *lane.releaseAt)
                continue;

            // Entries go out in the order they were queued, stopping at the first one not yet due,
            // so an entry behind it waits even if its own slot has come. Lateness is ticks minus
            // slot: sequence 101 above, first sent at tick 14, records 1.
            while (! lane.pending.empty() && lane.pending.front().slot <= lane.ticks)
            {
                const auto& due = lane.pending.front();
                send (lane, due.bytes.data(), (int) due.bytes.size());

                if (due.index >= 0)
                    lane.lateness[due.index] = (int) (lane.ticks - due.slot);

                lane.pending.pop_front();
            }

            lane.releaseAt.reset();
        }
    }

    std::optional<UdpRelay::Clock::time_point> UdpRelay::nextRelease() const
    {
        const std::lock_guard<std::mutex> g (mutex);
        std::optional<Clock::time_point> next;

        // The earliest release time over both lanes, or none, in which case runLoop waits the full
        // 20 ms.
        for (auto& lane : lanes)
            if (lane.releaseAt.has_value() && (! next.has_value() || *lane.releaseAt < *next))
                next = lane.releaseAt;

        return next;
    }

    bool UdpRelay::carriesSignal (const std::uint8_t* d, int size)
    {
        // Needs the 12-byte header and the magic; a datagram that is all header, or whose bytes
        // from 12 on are all zero, is silence.
        if (size < 12 || (std::uint32_t) (d[0] | d[1] << 8 | d[2] << 16 | (std::uint32_t) d[3] << 24) != datagramMagic)
            return false;

        for (int i = 12; i < size; ++i)
            if (d[i] != 0)
                return true;

        return false;
    }

    void UdpRelay::send (LaneState& lane, const std::uint8_t* data, int size)
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        to.sin_port = htons ((std::uint16_t) lane.destination);
        ::sendto (lane.fd, data, (size_t) size, 0, reinterpret_cast<sockaddr*> (&to), sizeof (to));
    }

    void UdpRelay::handle (size_t laneIndex, const std::uint8_t* data, int size)
    {
        auto& lane = lanes[laneIndex];
        // heard is atomic and set before the lock, so hasHeardFrom() needs no mutex.
        lane.heard = true;
        // Taken before waiting for the lock, so the tick time is the arrival time.
        const auto now = Clock::now();
        const std::lock_guard<std::mutex> g (mutex);

        // What one side sends marks the start of its callback: the other lane's pacing
        // follows it.
        tick (lanes[1 - laneIndex], now);

        // The tick above happens even for a closed lane, so the pacing clock runs before arm().
        if (! lane.open || lane.destination <= 0)
            return;

        if (! carriesSignal (data, size))
        {
            // A paced lane passes signal only: the receiver's ring runs dry before the
            // first block, so no backlog left from the lead-in (where a late block is
            // silence among silence) can hide a drop.
            if (! lane.plan.paced)
                forward (lane, data, size);

            return;
        }

        // The count includes dropped and held blocks, so plan indexes match the sender's signal
        // blocks counted from arming.
        const int index = lane.signalCount++;
        const auto& plan = lane.plan;

        if (plan.drop.count (index) > 0)
            return;

        // With swapWithNext {3}, block 3 waits here, block 4 goes, then 3 follows, and the log
        // reads 2, 4, 3, 5.
        if (plan.swapWithNext.count (index) > 0)
        {
            lane.held.emplace (index, std::vector<std::uint8_t> (data, data + size));
            return;
        }

        // A duplicated block goes out, and is logged, twice.
        const int copies = plan.duplicate.count (index) > 0 ? 2 : 1;

        for (int c = 0; c < copies; ++c)
        {
            forward (lane, data, size, index);
            lane.forwarded.push_back (index);
        }

        if (lane.held.has_value())
        {
            forward (lane, lane.held->second.data(), (int) lane.held->second.size(), lane.held->first);
            lane.forwarded.push_back (lane.held->first);
            lane.held.reset();
        }
    }

    void UdpRelay::runLoop()
    {
        // Paced releases must not wait for a busy processor: real-time where allowed,
        // at the lowest priority, below both servers and both apps' threads.
        sched_param param {};
        // The result of pthread_setschedparam is ignored: where SCHED_FIFO is refused, the loop
        // runs at normal priority.
        param.sched_priority = 1;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);

        // 65536 bytes exceeds the largest IPv4 UDP payload, so recv never cuts a datagram short.
        std::vector<std::uint8_t> buffer (65536);
        std::array<pollfd, 2> fds {};

        for (size_t i = 0; i < lanes.size(); ++i)
            fds[i] = { lanes[i].fd, POLLIN, 0 };

        while (! stopping)
        {
            // Wake for the next paced release as well as for arrivals (20 ms at most).
            auto wait = std::chrono::nanoseconds (std::chrono::milliseconds (20));
            // Clamped between 0 and 20 ms; a release time already past gives 0, a poll that
            // returns at once.
            if (const auto next = nextRelease())
                wait = std::clamp (std::chrono::duration_cast<std::chrono::nanoseconds> (*next - Clock::now()),
                                   std::chrono::nanoseconds (0), wait);
            // Always under one second, so it fits in tv_nsec with tv_sec 0.
            const timespec timeout { 0, static_cast<long> (wait.count()) };
            const int ready = ::ppoll (fds.data(), fds.size(), &timeout, nullptr);

            for (size_t i = 0; ready > 0 && i < lanes.size(); ++i)
            {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;

                // One datagram per ready lane per pass, without blocking; errors and empty reads
                // are skipped.
                const auto n = ::recv (lanes[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);

                if (n > 0)
                    handle (i, buffer.data(), (int) n);
            }

            // Runs after every wake, whether data came or the timeout ran out.
            releaseDue (Clock::now());
        }
    }
} // namespace corvane::test
