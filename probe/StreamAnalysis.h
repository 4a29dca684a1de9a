#pragma once

// What corvane-probe learns from the datagrams arriving on one port: per sender (address and
// port) and per stream, counts, sequence bookkeeping, jitter, level and the drift of the
// sender's sample clock against this machine's clock. Plain C++ with no sockets and no clock
// of its own: the caller passes each datagram with its arrival time, so tests can feed exact
// timelines.

#include "Datagram.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace probe
{
    //==============================================================================
    /** The sender's clock against ours, from its stream position over our arrival times.

        Each arrival gives an offset: arrival time minus the stream's position in seconds at
        the nominal rate. Network and scheduling delays only ever add to it, so each bin of
        `binSeconds` keeps its smallest offset (the arrival that waited least), and a straight
        line through those minima over the last `windowSeconds` has the slope -drift.

        A sender's timeline can step: a device that recovers from an xrun drops a period, one
        that restarts loses a moment, and the numbering goes on as if nothing happened. Every
        datagram after the step then arrives a block (or more) later against its position, for
        good. A single line through such a timeline tilts (one lost period of 2.7 ms reads as
        tens of ppm). So the minima are cut into segments at every lasting step larger than
        half the shortest block, and one slope is fitted to all segments, each with its own
        intercept; the uncertainty comes from the pooled residuals. Bins far off their
        segment's robust line (seconds in which every arrival was late) are left out.
    */
    class DriftEstimator
    {
    public:
        explicit DriftEstimator (double windowSeconds = 60.0, double binSeconds = 1.0);

        void add (double arrivalSeconds, double streamSeconds);

        /** Forgets the bins (the stream's timeline means something else now); the steps
            counted so far stay counted. */
        void reset() { bins.clear(); }

        /** The duration of a block: steps under half the shortest block seen are not split. */
        void setBlockSeconds (double seconds) noexcept;

        struct Estimate
        {
            double ppm = 0.0;            // positive: the sender's clock runs fast against ours
            double uncertaintyPpm = 0.0; // two standard errors of the common slope
            double spanSeconds = 0.0;    // time from the first to the last bin used
            int bins = 0;
            int segments = 0; // stretches between lasting steps that the fit used
        };

        /** Nothing until at least four complete bins over three seconds or more. */
        std::optional<Estimate> estimate() const;

        /** Lasting steps of the timeline found since the stream began. */
        int getSteps() const noexcept { return steps; }

        /** Bins a new level must hold, and bins before it that show the old one, for a step to
            count as lasting. */
        static constexpr std::size_t lastingBins = 5;

        /** The least step that is split, whatever the block (bin minima wander by tens of
            microseconds on a quiet link). */
        static constexpr double leastStepSeconds = 100e-6;

    private:
        struct Bin
        {
            std::int64_t index = 0;
            double arrival = 0.0, offset = 0.0;
        };

        /** A segment number for each of the first `n` bins, or -1 for a bin left out (a level
            that did not last). Segments are numbered in order from 0. */
        std::vector<int> segment (std::size_t n) const;
        void countSteps();

        double window, binLength;
        double shortestBlock = 0.0, stepThreshold = leastStepSeconds;
        std::deque<Bin> bins;
        int steps = 0;
        std::int64_t lastStepIndex = 0;
        bool anyStep = false;
    };

    //==============================================================================
    /** RFC 3550's interarrival jitter: J += (|D| - J) / 16 over consecutive arrivals, where D is
        the difference of their arrival spacing and their spacing in the stream, in seconds. */
    class JitterEstimator
    {
    public:
        void add (double arrivalSeconds, double streamSeconds);
        double seconds() const noexcept { return jitter; }

    private:
        bool hasLast = false;
        double lastArrival = 0.0, lastStream = 0.0, jitter = 0.0;
    };

    //==============================================================================
    /** The nominal rate behind a rate field: the common rate that truncates to it (22050 for
        220, 44100 for 441), else field * 100; 0 for a field of 0. */
    double nominalRateFor (std::uint16_t rateField) noexcept;

    /** Malformed datagrams by the acceptance rule they break. */
    struct MalformedCounts
    {
        std::array<std::uint64_t, 5> byReason {}; // tooShort .. truncated, in Verdict order
        std::uint64_t total() const noexcept;
        void count (Datagram::Verdict v) noexcept;
        static const char* name (int reason) noexcept; // "too_short", "wrong_magic", ...
    };

    //==============================================================================
    /** One numbering of one sender. Sequence numbers are extended to 64 bits around the
        highest seen; received counts every accepted datagram, duplicates included; lost is
        what is still missing between the first and the highest (a late arrival is taken back
        off it and counted as reordered).
    */
    struct Stream
    {
        static constexpr int historySize = 1024; // how far back a late datagram is still placed

        int number = 0; // 1, 2, ... per sender, in order of appearance
        std::int64_t firstSequence = 0, highestSequence = 0;
        std::uint64_t received = 0, duplicated = 0, reordered = 0, unique = 0;
        int blockSize = 0, minBlockSize = 0, maxBlockSize = 0;
        std::uint16_t rateField = 0;
        double nominalRate = 0.0;
        double firstArrival = 0.0, lastArrival = 0.0;
        double peak = 0.0, sumSquares = 0.0;
        std::uint64_t samples = 0;
        JitterEstimator jitter;
        DriftEstimator drift;

        // Where sequence numbers sit in the stream's time: positions advance by blockSize per
        // datagram from a base that moves whenever the block size changes.
        std::int64_t baseSequence = 0;
        double basePosition = 0.0; // samples

        std::array<bool, historySize> seen {};

        // The current display second.
        std::uint64_t secondDatagrams = 0;
        double secondPeak = 0.0, secondSumSquares = 0.0;
        std::uint64_t secondSamples = 0;

        std::uint64_t lost() const noexcept;
        double positionOf (std::int64_t sequence) const noexcept;
    };

    struct Sender
    {
        std::uint32_t address = 0; // IPv4, host byte order
        std::uint16_t port = 0;
        std::vector<std::unique_ptr<Stream>> streams;
        int streamsStarted = 0;
        MalformedCounts malformed;
        std::uint64_t oversized = 0; // longer than a receiver reads; cut to maxSize bytes
        double lastArrival = 0.0;
        Stream* lastStream = nullptr; // the stream the last accepted datagram went to
    };

    //==============================================================================
    /** Every sender heard on one port. Bounded: at most maxSenders senders and maxStreams
        streams each (a flood of forged numberings evicts the stream heard from least recently),
        so no input makes it grow without end.
    */
    class PortAnalysis
    {
    public:
        static constexpr std::size_t maxSenders = 256;
        static constexpr std::size_t maxStreams = 32;
        /** How far behind the highest a sequence may be and still belong to the same stream. */
        static constexpr std::int64_t maxBackward = 1000;
        /** How far ahead (lost datagrams) a sequence may be and still belong to the same stream. */
        static constexpr std::int64_t maxForward = 65536;
        /** A sequence below this, behind a stream by more than maxReorder or after the stream
            was silent for restartSilence seconds, is a sender that started again from 0. */
        static constexpr std::uint32_t restartBelow = 64;
        static constexpr std::int64_t maxReorder = 64;
        static constexpr double restartSilence = 0.25;

        /** One datagram of `size` bytes (as sent: `size` may exceed maxSize) from `address`:`port`
            at `arrivalSeconds`. `overrideRate`, when positive, replaces the rate the header
            suggests as the stream's nominal rate. */
        void add (std::uint32_t address, std::uint16_t port, const std::uint8_t* data, int size, double arrivalSeconds, double overrideRate = 0.0);

        /** The drift window of streams that start from now on. */
        void setDriftWindow (double seconds) noexcept { driftWindow = seconds; }

        /** Ends the display second for every stream (clears the per-second figures). */
        void endSecond();

        const std::vector<std::unique_ptr<Sender>>& getSenders() const noexcept { return senders; }
        std::uint64_t getAccepted() const noexcept { return accepted; }
        const MalformedCounts& getMalformed() const noexcept { return malformed; }
        /** Datagrams from senders beyond maxSenders: counted, not analysed. */
        std::uint64_t getUntracked() const noexcept { return untracked; }

    private:
        Sender* senderFor (std::uint32_t address, std::uint16_t port, double now);
        Stream* streamFor (Sender& sender, std::uint32_t sequence, double now);
        static bool startsAgain (const Stream& st, std::uint32_t sequence, std::int64_t delta, double now) noexcept;

        std::vector<std::unique_ptr<Sender>> senders;
        std::uint64_t accepted = 0, untracked = 0;
        MalformedCounts malformed;
        double driftWindow = 60.0;
    };

    std::string formatAddress (std::uint32_t address);

    /** A level in dBFS, or nothing for silence. */
    std::optional<double> decibels (double amplitude) noexcept;
} // namespace probe
