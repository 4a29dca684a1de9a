#include "StreamAnalysis.h"

#include <algorithm>
#include <cmath>

namespace probe
{
    //==============================================================================
    namespace
    {
        double median (std::vector<double> v)
        {
            if (v.empty())
                return 0.0;

            std::nth_element (v.begin(), v.begin() + (std::ptrdiff_t) (v.size() / 2), v.end());
            return v[v.size() / 2];
        }
    } // namespace

    DriftEstimator::DriftEstimator (double windowSeconds, double binSeconds)
        : window (windowSeconds)
        , binLength (binSeconds)
    {
    }

    void DriftEstimator::setBlockSeconds (double seconds) noexcept
    {
        if (! (seconds > 0.0) || ! std::isfinite (seconds))
            return;

        shortestBlock = shortestBlock > 0.0 ? std::min (shortestBlock, seconds) : seconds;
        stepThreshold = std::max (leastStepSeconds, 0.5 * shortestBlock);
    }

    void DriftEstimator::add (double arrivalSeconds, double streamSeconds)
    {
        const double offset = arrivalSeconds - streamSeconds;

        if (! std::isfinite (offset) || ! std::isfinite (arrivalSeconds / binLength))
            return;

        const auto index = static_cast<std::int64_t> (std::floor (arrivalSeconds / binLength));

        if (! bins.empty() && index < bins.back().index)
        {
            // Arrival times out of order (a caller's clock stepped back): fold it into its bin
            // if that is still there.
            for (auto& b : bins)
                if (b.index == index && offset < b.offset)
                {
                    b = { index, arrivalSeconds, offset };
                    countSteps();
                }

            return;
        }

        if (bins.empty() || bins.back().index != index)
        {
            bins.push_back ({ index, arrivalSeconds, offset });

            const auto oldest = index - static_cast<std::int64_t> (std::ceil (window / binLength));

            while (! bins.empty() && bins.front().index <= oldest)
                bins.pop_front();

            // The bin before this one is complete: it may confirm a step.
            countSteps();
        }
        else if (offset < bins.back().offset)
            bins.back() = { index, arrivalSeconds, offset };
    }

    std::vector<int> DriftEstimator::segment (std::size_t n) const
    {
        std::vector<int> label (n, 0);

        if (n < 2)
            return label;

        // Levels are compared after taking out the drift, drawn robustly: the median slope
        // between neighbouring bins (a step tilts one of those pairs, not the median).
        std::vector<double> values;
        for (std::size_t i = 1; i < n; ++i)
            if (const double dt = bins[i].arrival - bins[i - 1].arrival; dt > 0.0)
                values.push_back ((bins[i].offset - bins[i - 1].offset) / dt);

        const double trend = median (values);
        std::vector<double> level (n);
        for (std::size_t i = 0; i < n; ++i)
            level[i] = bins[i].offset - trend * (bins[i].arrival - bins[0].arrival);

        constexpr std::size_t k = lastingBins;
        auto lowest = [&level] (std::size_t from, std::size_t to) { return *std::min_element (level.begin() + (std::ptrdiff_t) from, level.begin() + (std::ptrdiff_t) to); };
        auto before = [&] (std::size_t b) { return lowest (b >= k ? b - k : 0, b); };
        auto after = [&] (std::size_t b) { return lowest (b, std::min (n, b + k)); };

        // The rule for a lasting step. Delays only ever add to an offset, and each bin already
        // holds its second's earliest arrival, so jitter and a few late datagrams do not move a
        // bin at all; what moves a bin is a second in which every datagram came late. The
        // lower envelope tells the timeline's level apart from those: between bins b - 1 and
        // b the level stepped when the lowest of the `k` bins from b on differs from the
        // lowest of the `k` bins before b by more than the threshold (half the shortest block).
        // A late second, or k - 1 of them in a row, never lifts the lowest of k bins. Nearby
        // boundaries all see the same step, so each run of them keeps one: the cut that best
        // sorts the bins in between to the old and the new level.
        std::vector<int> direction (n, 0);
        for (std::size_t b = 1; b < n; ++b)
        {
            const double jump = after (b) - before (b);
            if (std::abs (jump) > stepThreshold)
                direction[b] = jump > 0.0 ? 1 : -1;
        }

        std::vector<std::size_t> cuts;
        for (std::size_t b = 1; b < n;)
        {
            if (direction[b] == 0)
            {
                ++b;
                continue;
            }

            const std::size_t lo = b;
            while (b + 1 < n && direction[b + 1] == direction[lo])
                ++b;
            const std::size_t hi = b++;

            // Cutting at c puts bins lo .. c - 1 on the old level and c .. hi - 1 on the new.
            const double oldLevel = before (lo), newLevel = after (hi);
            double cost = 0.0;
            for (std::size_t j = lo; j < hi; ++j)
                cost += std::abs (level[j] - newLevel);

            std::size_t best = lo;
            double bestCost = cost;

            for (std::size_t c = lo + 1; c <= hi; ++c)
            {
                cost += std::abs (level[c - 1] - oldLevel) - std::abs (level[c - 1] - newLevel);

                if (cost < bestCost)
                {
                    best = c;
                    bestCost = cost;
                }
            }

            cuts.push_back (best);
        }

        if (cuts.empty())
            return label;

        // A stretch between cuts counts only when it holds for k bins: a shorter one is a
        // level that did not last, or the newest bins after a step that cannot tell yet.
        // Stretches kept on both sides of a dropped one that sit at the same level are one.
        std::vector<std::pair<std::size_t, std::size_t>> stretches;
        std::size_t start = 0;
        for (auto c : cuts)
        {
            stretches.emplace_back (start, c);
            start = c;
        }
        stretches.emplace_back (start, n);

        std::fill (label.begin(), label.end(), -1);
        int current = -1;
        double currentLevel = 0.0;

        for (auto [from, to] : stretches)
        {
            if (to - from < k)
                continue;

            const double stretchLevel = median (std::vector<double> (level.begin() + (std::ptrdiff_t) from, level.begin() + (std::ptrdiff_t) to));

            if (current < 0 || std::abs (stretchLevel - currentLevel) > stepThreshold)
                ++current;

            currentLevel = stretchLevel;
            for (auto i = from; i < to; ++i)
                label[i] = current;
        }

        return label;
    }

    void DriftEstimator::countSteps()
    {
        const auto n = bins.size() > 0 ? bins.size() - 1 : 0;
        const auto label = segment (n);

        int previous = -1;

        for (std::size_t i = 0; i < n; ++i)
        {
            if (label[i] < 0)
                continue;

            // The first bin of a segment after another: a step. Where exactly a run of bins
            // between two levels is cut may move by a bin or two as later bins arrive; that is
            // the same step, since two lasting steps lie at least a segment apart.
            if (previous >= 0 && label[i] != previous && (! anyStep || bins[i].index >= lastStepIndex + (std::int64_t) lastingBins))
            {
                ++steps;
                anyStep = true;
                lastStepIndex = bins[i].index;
            }

            previous = label[i];
        }
    }

    std::optional<DriftEstimator::Estimate> DriftEstimator::estimate() const
    {
        // The newest bin is still filling: its minimum may yet fall.
        const auto n = bins.size() > 0 ? bins.size() - 1 : 0;

        if (n < 4)
            return std::nullopt;

        const auto label = segment (n);
        const int segments = *std::max_element (label.begin(), label.end()) + 1;

        if (segments <= 0)
            return std::nullopt;

        // A robust line first, so that bins in which every datagram was late (a sender or a
        // listener starved for a whole bin) do not tilt the fit: the median slope between bins
        // half a segment apart, through each segment's median. Bins far off it are left out.
        std::vector<std::vector<std::size_t>> members ((std::size_t) segments);
        for (std::size_t i = 0; i < n; ++i)
            if (label[i] >= 0)
                members[(std::size_t) label[i]].push_back (i);

        std::vector<double> values;
        for (const auto& m : members)
            for (std::size_t j = 0, half = m.size() / 2; half > 0 && j + half < m.size(); ++j)
                if (const double dt = bins[m[j + half]].arrival - bins[m[j]].arrival; dt > 0.0)
                    values.push_back ((bins[m[j + half]].offset - bins[m[j]].offset) / dt);

        if (values.empty())
            return std::nullopt;

        const double robustSlope = median (values);
        std::vector<double> intercept ((std::size_t) segments), residual (n, 0.0), spread;

        for (std::size_t s = 0; s < members.size(); ++s)
        {
            values.clear();
            for (auto i : members[s])
                values.push_back (bins[i].offset - robustSlope * bins[i].arrival);
            intercept[s] = median (values);

            for (auto i : members[s])
            {
                residual[i] = bins[i].offset - (intercept[s] + robustSlope * bins[i].arrival);
                spread.push_back (std::abs (residual[i]));
            }
        }

        const double limit = std::max (6.0 * median (spread), 50e-6);

        // The joint least-squares fit: one slope, one intercept per segment. A segment with
        // fewer than two bins left says nothing about the slope and is not counted.
        double stt = 0.0, sto = 0.0, spans = 0.0, first = 0.0, last = 0.0;
        std::size_t used = 0;
        int fitted = 0;
        struct Kept
        {
            std::vector<std::size_t> bins;
            double meanT = 0.0, meanO = 0.0;
        };
        std::vector<Kept> kept;

        for (const auto& m : members)
        {
            Kept k;
            for (auto i : m)
                if (std::abs (residual[i]) <= limit)
                    k.bins.push_back (i);

            if (k.bins.size() < 2)
                continue;

            for (auto i : k.bins)
            {
                k.meanT += bins[i].arrival;
                k.meanO += bins[i].offset;
            }

            k.meanT /= (double) k.bins.size();
            k.meanO /= (double) k.bins.size();

            for (auto i : k.bins)
            {
                const double dt = bins[i].arrival - k.meanT;
                stt += dt * dt;
                sto += dt * (bins[i].offset - k.meanO);
            }

            const double segmentFirst = bins[k.bins.front()].arrival, segmentLast = bins[k.bins.back()].arrival;
            spans += segmentLast - segmentFirst;
            first = fitted == 0 ? segmentFirst : first;
            last = segmentLast;
            used += k.bins.size();
            ++fitted;
            kept.push_back (std::move (k));
        }

        // One degree of freedom per intercept and one for the slope.
        if (used < 4 || used < (std::size_t) fitted + 2 || spans < 3.0 || ! (stt > 0.0))
            return std::nullopt;

        const double slope = sto / stt;
        double squares = 0.0, products = 0.0;

        for (const auto& k : kept)
        {
            double previous = 0.0;

            for (std::size_t j = 0; j < k.bins.size(); ++j)
            {
                const auto i = k.bins[j];
                const double e = bins[i].offset - (k.meanO + slope * (bins[i].arrival - k.meanT));
                squares += e * e;
                products += j > 0 ? e * previous : 0.0;
                previous = e;
            }
        }

        // Neighbouring minima are not independent (a path delay that stays up for a while
        // lifts several), and a slope fitted to them is less certain than independent
        // residuals say: widened by the effective number of bins under their lag-one
        // correlation.
        const double correlation = squares > 0.0 ? std::clamp (products / squares, 0.0, 0.9) : 0.0;
        const double widening = (1.0 + correlation) / (1.0 - correlation);
        const double standardError = std::sqrt (widening * squares / (double) (used - (std::size_t) fitted - 1) / stt);
        return Estimate { -slope * 1e6, 2.0 * standardError * 1e6, last - first, (int) used, fitted };
    }

    //==============================================================================
    void JitterEstimator::add (double arrivalSeconds, double streamSeconds)
    {
        if (hasLast)
        {
            const double d = (arrivalSeconds - lastArrival) - (streamSeconds - lastStream);
            jitter += (std::abs (d) - jitter) / 16.0;
        }

        hasLast = true;
        lastArrival = arrivalSeconds;
        lastStream = streamSeconds;
    }

    //==============================================================================
    double nominalRateFor (std::uint16_t rateField) noexcept
    {
        static constexpr double common[] = { 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000, 352800, 384000 };

        for (double rate : common)
            if (Datagram::rateField (rate) == rateField)
                return rate;

        return 100.0 * rateField;
    }

    std::uint64_t MalformedCounts::total() const noexcept
    {
        std::uint64_t sum = 0;
        for (auto c : byReason)
            sum += c;
        return sum;
    }

    void MalformedCounts::count (Datagram::Verdict v) noexcept
    {
        const int reason = static_cast<int> (v) - 1;

        if (reason >= 0 && reason < static_cast<int> (byReason.size()))
            ++byReason[(std::size_t) reason];
    }

    const char* MalformedCounts::name (int reason) noexcept
    {
        static constexpr const char* names[] = { "too_short", "wrong_magic", "no_samples", "too_many_samples", "truncated" };
        return reason >= 0 && reason < 5 ? names[reason] : "unknown";
    }

    //==============================================================================
    std::uint64_t Stream::lost() const noexcept
    {
        const auto expected = static_cast<std::uint64_t> (highestSequence - firstSequence + 1);
        return expected > unique ? expected - unique : 0;
    }

    double Stream::positionOf (std::int64_t sequence) const noexcept
    {
        return basePosition + static_cast<double> (sequence - baseSequence) * blockSize;
    }

    //==============================================================================
    Sender* PortAnalysis::senderFor (std::uint32_t address, std::uint16_t port, double now)
    {
        for (auto& s : senders)
            if (s->address == address && s->port == port)
            {
                s->lastArrival = now;
                return s.get();
            }

        if (senders.size() >= maxSenders)
            return nullptr;

        auto s = std::make_unique<Sender>();
        s->address = address;
        s->port = port;
        s->lastArrival = now;
        senders.push_back (std::move (s));
        return senders.back().get();
    }

    bool PortAnalysis::startsAgain (const Stream& st, std::uint32_t sequence, std::int64_t delta, double now) noexcept
    {
        // A sender that starts again numbers from 0 (the first few may be lost on the way).
        // A sequence that small, behind a stream that was further on, is a late datagram only
        // if reordering explains it: a few dozen places back, while the stream is still
        // flowing. Further back, or after the stream fell silent, it is a new numbering.
        return sequence < restartBelow && delta < 0 && (-delta > maxReorder || now - st.lastArrival >= restartSilence);
    }

    Stream* PortAnalysis::streamFor (Sender& sender, std::uint32_t sequence, double now)
    {
        // The stream heard from last takes a datagram that continues it closely. Otherwise the
        // stream whose highest sequence lies nearest takes it (a late datagram of an old
        // numbering still finds its stream after the sender started again), the one it runs
        // ahead of when two lie as near.
        Stream* recent = nullptr;
        Stream* nearest = nullptr;
        std::int64_t nearestDistance = 0;
        bool nearestBehind = false;

        for (auto& st : sender.streams)
        {
            const std::int64_t delta = static_cast<std::int32_t> (sequence - static_cast<std::uint32_t> (st->highestSequence));

            if (delta < -maxBackward || delta > maxForward || startsAgain (*st, sequence, delta, now))
                continue;

            if (st.get() == sender.lastStream && std::abs (delta) <= maxReorder)
                recent = st.get();

            const auto distance = std::abs (delta);

            if (nearest == nullptr || distance < nearestDistance || (distance == nearestDistance && nearestBehind && delta > 0))
            {
                nearest = st.get();
                nearestDistance = distance;
                nearestBehind = delta < 0;
            }
        }

        if (auto* found = recent != nullptr ? recent : nearest)
        {
            sender.lastStream = found;
            return found;
        }

        if (sender.streams.size() >= maxStreams)
        {
            const auto stalest = std::min_element (sender.streams.begin(), sender.streams.end(), [] (auto& a, auto& b) { return a->lastArrival < b->lastArrival; });
            if (stalest->get() == sender.lastStream)
                sender.lastStream = nullptr;
            sender.streams.erase (stalest);
        }

        auto st = std::make_unique<Stream>();
        st->number = ++sender.streamsStarted;
        st->firstSequence = st->highestSequence = st->baseSequence = sequence;
        st->firstArrival = now;
        st->drift = DriftEstimator (driftWindow);
        sender.streams.push_back (std::move (st));
        sender.lastStream = sender.streams.back().get();
        return sender.lastStream;
    }

    void PortAnalysis::add (std::uint32_t address, std::uint16_t port, const std::uint8_t* data, int size, double now, double overrideRate)
    {
        auto* sender = senderFor (address, port, now);

        if (sender == nullptr)
        {
            ++untracked;
            return;
        }

        // A receiver reads at most maxSize bytes and judges what it read.
        if (size > Datagram::maxSize)
            ++sender->oversized;

        const int length = std::min (size, Datagram::maxSize);
        const auto verdict = Datagram::check (data, length);

        if (verdict != Datagram::Verdict::accepted)
        {
            malformed.count (verdict);
            sender->malformed.count (verdict);
            return;
        }

        ++accepted;
        const auto header = Datagram::readHeader (data);
        auto& st = *streamFor (*sender, header.sequence, now);
        const auto delta = static_cast<std::int32_t> (header.sequence - static_cast<std::uint32_t> (st.highestSequence));
        const std::int64_t sequence = st.highestSequence + delta;
        const int n = header.sampleCount;
        const bool first = st.received == 0;

        ++st.received;
        ++st.secondDatagrams;
        st.lastArrival = now;

        // Sequence bookkeeping: a window of seen flags behind the highest sequence.
        auto flag = [&st] (std::int64_t s) -> bool& { return st.seen[(std::size_t) (static_cast<std::uint64_t> (s) % Stream::historySize)]; };
        bool duplicate = false;

        if (first)
        {
            flag (sequence) = true;
            ++st.unique;
        }
        else if (sequence > st.highestSequence)
        {
            for (auto s = std::max (st.highestSequence + 1, sequence - Stream::historySize + 1); s <= sequence; ++s)
                flag (s) = false;

            flag (sequence) = true;
            st.highestSequence = sequence;
            ++st.unique;
        }
        else if (sequence < st.firstSequence)
        {
            // Sent before the first one that arrived: the stream starts earlier than it seemed.
            // (Within the history: a stream takes nothing further back.)
            st.firstSequence = sequence;
            flag (sequence) = true;
            ++st.reordered;
            ++st.unique;
        }
        else if (flag (sequence))
        {
            duplicate = true;
            ++st.duplicated;
        }
        else
        {
            flag (sequence) = true;
            ++st.reordered;
            ++st.unique;
        }

        // Positions: a change of block size moves the base to this datagram.
        if (first || n != st.blockSize)
        {
            if (! first)
                st.basePosition = st.positionOf (sequence);

            st.baseSequence = sequence;
            st.blockSize = n;
            st.minBlockSize = first ? n : std::min (st.minBlockSize, n);
            st.maxBlockSize = first ? n : std::max (st.maxBlockSize, n);
        }

        if (first || header.sampleRateHundreds != st.rateField)
        {
            st.rateField = header.sampleRateHundreds;
            st.nominalRate = overrideRate > 0.0 ? overrideRate : nominalRateFor (header.sampleRateHundreds);
            st.drift.reset();
        }

        if (st.nominalRate > 0.0 && ! duplicate)
        {
            st.drift.setBlockSeconds (n / st.nominalRate);
            const double streamSeconds = st.positionOf (sequence) / st.nominalRate;
            st.jitter.add (now, streamSeconds);
            st.drift.add (now, streamSeconds);
        }

        double peak = 0.0, squares = 0.0;

        for (int i = 0; i < n; ++i)
        {
            const double v = Datagram::decodeSample (Datagram::readSample (data + Datagram::headerSize + 2 * i));
            peak = std::max (peak, std::abs (v));
            squares += v * v;
        }

        st.peak = std::max (st.peak, peak);
        st.secondPeak = std::max (st.secondPeak, peak);
        st.sumSquares += squares;
        st.secondSumSquares += squares;
        st.samples += (std::uint64_t) n;
        st.secondSamples += (std::uint64_t) n;
    }

    void PortAnalysis::endSecond()
    {
        for (auto& sender : senders)
            for (auto& st : sender->streams)
            {
                st->secondDatagrams = 0;
                st->secondPeak = st->secondSumSquares = 0.0;
                st->secondSamples = 0;
            }
    }

    std::string formatAddress (std::uint32_t a)
    {
        return std::to_string (a >> 24) + "." + std::to_string ((a >> 16) & 0xff) + "." + std::to_string ((a >> 8) & 0xff) + "." + std::to_string (a & 0xff);
    }

    std::optional<double> decibels (double amplitude) noexcept
    {
        if (! (amplitude > 0.0))
            return std::nullopt;

        return 20.0 * std::log10 (amplitude);
    }
} // namespace probe
