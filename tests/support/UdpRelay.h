#pragma once

// A UDP relay of the tests' own between two engines on 127.0.0.1, which can drop, duplicate,
// swap and pace datagrams on demand.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test
{
    /** A UDP relay on 127.0.0.1 with two lanes (A to B, B to A). Each lane forwards what
        arrives on its own port to its destination port. A lane is closed (discarding) until
        armed; an armed lane counts the datagrams that carry signal (any non-zero sample) from
        0 and applies its plan to them by that count: drop, send twice, or hold one back until
        the next has gone (a swapped pair). It logs the signal blocks it forwarded, in order.

        A paced lane plays to the receiver's clock: it gives each datagram a slot, one of the
        receiver's callbacks, by its sequence number (the first two callbacks ahead of the
        first datagram, a cushion for the sender's jitter), and forwards it half a cycle after
        the callback of its slot begins. The receiver's callbacks are seen in the datagrams it
        sends on the other lane, one at the start of each. So the receiver gets exactly one
        block between two callbacks, its ring is empty after each, and a datagram the plan
        drops leaves its slot, and one callback, empty. It forwards nothing but signal, so the
        ring is empty when the first block comes. Without pacing, a sender whose blocks
        arrive right at the receiver's callback has some played a callback early and some a
        callback late, which leaves a block of backlog in the ring that covers a drop.
    */
    class UdpRelay
    {
    public:
        struct Plan
        {
            std::set<int> drop, duplicate, swapWithNext;
            bool paced = false;
        };

        enum Lane
        {
            aToB,
            bToA
        };

        UdpRelay();
        ~UdpRelay();

        int getPort (Lane l) const { return lanes[(size_t) l].port; }

        void setDestination (Lane l, int port);

        /** Opens the lane with a fresh count and log; its plan applies from the next datagram on. */
        void arm (Lane l) { arm (l, Plan {}); }
        void arm (Lane l, Plan plan);

        /** Waits until the receiver's callbacks reach the relay, so a paced lane has a clock
            to play to; false when the receiver sends nothing. */
        bool waitUntilPaced (Lane l, int timeoutMs = 10000) const;

        /** Discards everything again, until the next arm(). */
        void close (Lane l);

        /** Signal blocks forwarded since arming, in the order they went out. */
        std::vector<int> forwarded (Lane l) const;

        /** For a paced lane: how many of the receiver's callbacks after its slot each signal
            block went out (0: in its slot). A block the sender or the relay itself delivered
            late reaches the receiver that many callbacks late, through no fault of the
            receiver's. */
        std::map<int, int> slotLateness (Lane l) const;

        /** Whether any datagram from the app has reached the lane since construction. */
        bool hasHeardFrom (Lane l) const { return lanes[(size_t) l].heard.load(); }

    private:
        using Clock = std::chrono::steady_clock;

        struct LaneState
        {
            int fd = -1, port = -1, destination = -1;
            bool open = false;
            Plan plan;
            int signalCount = 0;
            std::optional<std::pair<int, std::vector<std::uint8_t>>> held;
            std::vector<int> forwarded;
            std::atomic<bool> heard { false };
            // Pacing: the receiver's callbacks seen so far, the slot of sequence number 0,
            // what waits for its slot (slot, bytes) in order, and when the current slot's
            // datagram goes.
            std::int64_t ticks = 0;
            std::optional<std::int64_t> slotOffset;
            struct Pending
            {
                std::int64_t slot;
                int index; // signal block, or -1
                std::vector<std::uint8_t> bytes;
            };
            std::deque<Pending> pending;
            std::map<int, int> lateness;
            std::optional<Clock::time_point> releaseAt;
        };

        // The receiver's device cycle: the private JACK servers' period at their rate.
        static constexpr double cycleSeconds = 128 / 48000.0;
        static constexpr int cushionSlots = 2;

        /** Sends now, or for a paced lane in its slot. */
        void forward (LaneState& lane, const std::uint8_t* data, int size, int index = -1);

        /** A callback of the receiver began: its slot's datagram goes half a cycle later. */
        void tick (LaneState& lane, Clock::time_point now);

        /** Sends what is due: everything up to the current slot, once its time has come. */
        void releaseDue (Clock::time_point now);

        std::optional<Clock::time_point> nextRelease() const;

        static bool carriesSignal (const std::uint8_t* d, int size);

        void send (LaneState& lane, const std::uint8_t* data, int size);

        void handle (size_t laneIndex, const std::uint8_t* data, int size);

        void runLoop();

        std::array<LaneState, 2> lanes;
        mutable std::mutex mutex;
        std::atomic<bool> stopping { false };
        std::thread thread;
    };
} // namespace corvane::test
