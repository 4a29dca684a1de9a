#include "StreamAnalysis.h"

#include <algorithm>
#include <cmath>

namespace probe
{
    //==============================================================================
    DriftEstimator::DriftEstimator (double windowSeconds, double binSeconds, double resetSeconds)
        : window (windowSeconds)
        , binLength (binSeconds)
        , resetJump (resetSeconds)
    {
    }

    void DriftEstimator::add (double arrivalSeconds, double streamSeconds)
    {
        const double offset = arrivalSeconds - streamSeconds;
        const auto index = static_cast<std::int64_t> (std::floor (arrivalSeconds / binLength));

        if (! bins.empty() && index < bins.back().index)
        {
            // Arrival times out of order (a caller's clock stepped back): fold it into its bin
            // if that is still there.
            for (auto& b : bins)
                if (b.index == index && offset < b.offset)
                    b = { index, arrivalSeconds, offset };

            return;
        }

        if (bins.empty() || bins.back().index != index)
        {
            // The last bin is complete. A minimum that jumped against the one before (a sender
            // that paused while its numbering went on, or that raced to catch up) means the
            // stream's timeline moved: only what came after the jump is measured. A single
            // late arrival never moves a minimum.
            if (bins.size() >= 2 && std::abs (bins.back().offset - bins[bins.size() - 2].offset) > resetJump)
                bins.erase (bins.begin(), bins.end() - 1);

            bins.push_back ({ index, arrivalSeconds, offset });
        }
        else if (offset < bins.back().offset)
            bins.back() = { index, arrivalSeconds, offset };

        const auto oldest = index - static_cast<std::int64_t> (std::ceil (window / binLength));

        while (! bins.empty() && bins.front().index <= oldest)
            bins.pop_front();
    }

    std::optional<DriftEstimator::Estimate> DriftEstimator::estimate() const
    {
        // The newest bin is still filling: its minimum may yet fall.
        const auto n = bins.size() > 0 ? bins.size() - 1 : 0;

        if (n < 4)
            return std::nullopt;

        struct Fit
        {
            double slope = 0.0, intercept = 0.0, meanT = 0.0, stt = 0.0, span = 0.0;
            std::size_t count = 0;
        };

        auto fit = [this, n] (const std::vector<bool>& use) {
            Fit f;
            double meanO = 0.0, first = 0.0, last = 0.0;

            for (std::size_t i = 0; i < n; ++i)
                if (use[i])
                {
                    if (f.count++ == 0)
                        first = bins[i].arrival;
                    last = bins[i].arrival;
                    f.meanT += bins[i].arrival;
                    meanO += bins[i].offset;
                }

            if (f.count == 0)
                return f;

            f.meanT /= (double) f.count;
            meanO /= (double) f.count;
            double sto = 0.0;

            for (std::size_t i = 0; i < n; ++i)
                if (use[i])
                {
                    const double dt = bins[i].arrival - f.meanT;
                    f.stt += dt * dt;
                    sto += dt * (bins[i].offset - meanO);
                }

            f.slope = f.stt > 0.0 ? sto / f.stt : 0.0;
            f.intercept = meanO;
            f.span = last - first;
            return f;
        };

        auto residual = [this] (const Fit& f, std::size_t i) { return bins[i].offset - (f.intercept + f.slope * (bins[i].arrival - f.meanT)); };

        // A bin in which every datagram was late (a sender or a listener starved for a whole
        // bin) sits above the line and would tilt a least-squares fit. So the line is first
        // drawn robustly: the median slope between bins half the window apart, through the
        // median offset. Bins far above it are left out, and the rest are fitted.
        const auto half = n / 2;
        std::vector<double> values;

        for (std::size_t i = 0; i + half < n; ++i)
            values.push_back ((bins[i + half].offset - bins[i].offset) / (bins[i + half].arrival - bins[i].arrival));

        auto median = [] (std::vector<double>& v) {
            std::nth_element (v.begin(), v.begin() + (std::ptrdiff_t) (v.size() / 2), v.end());
            return v[v.size() / 2];
        };

        const double robustSlope = median (values);
        values.clear();

        for (std::size_t i = 0; i < n; ++i)
            values.push_back (bins[i].offset - robustSlope * bins[i].arrival);

        const double robustIntercept = median (values);
        std::vector<double> spread;

        for (std::size_t i = 0; i < n; ++i)
            spread.push_back (std::abs (bins[i].offset - (robustIntercept + robustSlope * bins[i].arrival)));

        const double limit = std::max (6.0 * median (spread), 50e-6);
        std::vector<bool> use (n);

        for (std::size_t i = 0; i < n; ++i)
            use[i] = bins[i].offset - (robustIntercept + robustSlope * bins[i].arrival) <= limit;

        const Fit f = fit (use);

        if (f.count < 4 || f.span < 3.0 || f.stt <= 0.0)
            return std::nullopt;

        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (use[i])
                squares += residual (f, i) * residual (f, i);

        const double standardError = std::sqrt (squares / (double) (f.count - 2) / f.stt);
        return Estimate { -f.slope * 1e6, 2.0 * standardError * 1e6, f.span, (int) f.count };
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

    Stream* PortAnalysis::streamFor (Sender& sender, std::uint32_t sequence, double now)
    {
        for (auto& st : sender.streams)
        {
            const auto delta = static_cast<std::int32_t> (sequence - static_cast<std::uint32_t> (st->highestSequence));

            if (delta >= -maxBackward && delta <= maxForward)
                return st.get();
        }

        if (sender.streams.size() >= maxStreams)
        {
            const auto stalest = std::min_element (sender.streams.begin(), sender.streams.end(), [] (auto& a, auto& b) { return a->lastArrival < b->lastArrival; });
            sender.streams.erase (stalest);
        }

        auto st = std::make_unique<Stream>();
        st->number = ++sender.streamsStarted;
        st->firstSequence = st->highestSequence = st->baseSequence = sequence;
        st->firstArrival = now;
        st->drift = DriftEstimator (driftWindow);
        sender.streams.push_back (std::move (st));
        return sender.streams.back().get();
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
