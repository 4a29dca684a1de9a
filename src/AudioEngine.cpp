#include "AudioEngine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#if JUCE_LINUX
#include <pthread.h>
#include <sched.h>
#endif

namespace
{
    // Free-running ring positions wrap in two's complement; do the arithmetic unsigned so that
    // overflow is defined, and convert back (modular since C++20, and in GCC and Clang before).
    inline std::int32_t positionAdd (std::int32_t position, std::int32_t n) noexcept
    {
        return static_cast<std::int32_t> (static_cast<std::uint32_t> (position) + static_cast<std::uint32_t> (n));
    }

    inline std::int32_t positionDistance (std::int32_t from, std::int32_t to) noexcept
    {
        return static_cast<std::int32_t> (static_cast<std::uint32_t> (to) - static_cast<std::uint32_t> (from));
    }

    // Per-thread scratch of the audio callback: created on a thread's first callback, freed when
    // that thread ends, grown but never shrunk, so a warmed-up callback allocates nothing.
    struct CallbackScratch
    {
        std::vector<std::int16_t> txBuffer;
        std::vector<std::int16_t> rxBuffer;
        std::vector<std::uint8_t> packetBuffer = std::vector<std::uint8_t> (Datagram::maxSize, 0);
    };

    CallbackScratch& callbackScratch()
    {
        thread_local CallbackScratch scratch;
        return scratch;
    }

    /** Copies of the routes of a table, in table order. Call with the engine's lock held. */
    template <typename Runtime>
    auto copyRoutes (const std::vector<std::unique_ptr<Runtime>>& table)
    {
        std::vector<decltype (Runtime::route)> result;
        result.reserve (table.size());

        for (auto& rt : table)
            result.push_back (rt->route);

        return result;
    }

    // juce::var::isObject() is true for arrays too; a document element must be a JSON object.
    bool isJsonObject (const juce::var& v) noexcept { return v.getDynamicObject() != nullptr; }

    template <typename Runtime>
    Runtime* findFirst (const std::vector<std::unique_ptr<Runtime>>& table, const juce::Uuid& id) noexcept
    {
        for (auto& rt : table)
            if (rt->route.id == id)
                return rt.get();

        return nullptr;
    }
} // namespace

//==============================================================================
// The datagram format itself is in Datagram.h, which corvane-probe shares.

//==============================================================================
UdpReceiver::UdpReceiver (int port, std::function<void (const void*, int)> onPacketIn, std::function<void()> onPassIn)
    // Linux keeps 15 characters of a thread's name and refuses a longer one outright: with a
    // five-digit port the whole name would fail. "Corvane Rx 5700" still tells them apart.
    : juce::Thread (("Corvane Rx " + juce::String (port)).substring (0, 15))
{
    onPacket = std::move (onPacketIn);
    onPass = std::move (onPassIn);
    socket = std::make_unique<juce::DatagramSocket>();

    // Out-of-range ports are refused here: the socket layer would otherwise truncate them to
    // 16 bits and bind some other port.
    bound = port >= 0 && port <= 65535 && socket->bindToPort (port);
    bindError = bound ? 0 : (port < 0 || port > 65535 ? EINVAL : errno);

    // Ordinary scheduling to begin with: nothing may outrank an audio thread whose scheduling
    // is not known yet. The engine raises the thread once its audio callback has told.
    startThread (juce::Thread::Priority::high);
}

UdpReceiver::~UdpReceiver()
{
    signalThreadShouldExit();
    socket->shutdown();
    stopThread (stopTimeoutMs);
    onPacket = nullptr;
    socket.reset();
}

int UdpReceiver::getBoundPort() const noexcept
{
    return bound ? socket->getBoundPort() : -1;
}

int UdpReceiver::ensureReceiveBuffer (int bytes) noexcept
{
    const auto handle = socket->getRawSocketHandle();

    if (handle < 0)
        return 0;

    auto current = [handle] {
        int size = 0;
        socklen_t length = sizeof (size);
        return ::getsockopt (handle, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
    };

    if (current() >= bytes)
        return current();

#if JUCE_LINUX
    // Linux doubles what it is asked for (the doubled figure is what it counts datagrams
    // against) and caps a plain request at net.core.rmem_max; a process with CAP_NET_ADMIN
    // may go beyond that cap.
    const int request = bytes / 2 + 1;

    if (::setsockopt (handle, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof (request)) != 0)
        ::setsockopt (handle, SOL_SOCKET, SO_RCVBUF, &request, sizeof (request));
#else
    ::setsockopt (handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&bytes), sizeof (bytes));
#endif

    return current();
}

void UdpReceiver::run()
{
    std::vector<std::uint8_t> buffer (Datagram::maxSize, 0);

    while (! threadShouldExit())
    {
        if (onPass)
            onPass();

        const int ready = socket->waitUntilReady (true, readyWaitMs);

        if (ready < 0)
        {
            // No usable socket (never created, or closed under us): idle instead of spinning.
            wait (readyWaitMs);
            continue;
        }

        if (ready == 0)
            continue;

        const int bytes = socket->read (buffer.data(), static_cast<int> (buffer.size()), false);

        if (bytes > 0 && onPacket)
            onPacket (buffer.data(), bytes);
    }
}

//==============================================================================
int AudioEngine::SampleRing::available() const noexcept
{
    const auto w = writeIndex.load (std::memory_order_acquire);
    const auto r = readIndex.load (std::memory_order_acquire);
    return std::max (0, static_cast<int> (positionDistance (r, w)));
}

int AudioEngine::receiveBufferBytesFor (double rate) noexcept
{
    const int datagrams = (maxFillFor (rate) + smallestBlock - 1) / smallestBlock;
    return std::max (1, datagrams) * receiveChargePerDatagram;
}

AudioEngine::ReceiveScheduling AudioEngine::receiveSchedulingFor ([[maybe_unused]] int policy, [[maybe_unused]] int priority) noexcept
{
    ReceiveScheduling s;

#if JUCE_LINUX
    // Receive threads take the lowest real-time priority: that puts them ahead of all ordinary
    // work (late wakes there cost underruns), and behind every other real-time audio thread.
    // Only an audio thread above that priority leaves room for them; beside one at the lowest
    // or an ordinary one (JUCE's ALSA thread where it may not run real-time) they stay
    // ordinary, or a flood on a listen port would take the processor from the audio callback.
    const bool audioRealtime = policy == SCHED_FIFO || policy == SCHED_RR;
    s.realtime = audioRealtime && priority > sched_get_priority_min (SCHED_RR);
    // On the callback's processor a lower real-time thread runs as soon as the callback is
    // done; an ordinary one would compete with an ordinary callback as an equal.
    s.followProcessor = s.realtime;
#endif

    return s;
}

void AudioEngine::setBacklogWindowFills (int fills) noexcept
{
    backlogWindowFills.store (juce::jlimit (1, 250, fills), std::memory_order_relaxed);
}

int AudioEngine::maxFillFor (double rate) noexcept
{
    const auto fill = rate * 0.04;

    if (! (fill >= 0.0))
        return 0;

    // The producer stays clear of the slots the consumer is reading only while the ring has room
    // for two largest datagrams beyond the fill limit; only rates above 614.4 kHz reach the cap.
    constexpr int largest = SampleRing::capacity - 2 * Datagram::maxSamples;
    return fill >= static_cast<double> (largest) ? largest : static_cast<int> (fill);
}

//==============================================================================
AudioEngine::AudioEngine()
{
    // JACK ahead of every other type, so that with no saved device the manager opens JACK
    // whenever a server answers (jackd, or PipeWire through its libjack) and ALSA only when none
    // does. JUCE lists ALSA first, and on a PipeWire desktop ALSA's default device is PipeWire's
    // plugin, where a stream that is never scheduled blocks JUCE's ALSA thread in a read with no
    // timeout. A saved device names its type, so it still wins.
    juce::OwnedArray<juce::AudioIODeviceType> types;
    deviceManager.createAudioDeviceTypes (types);
    std::stable_partition (types.begin(), types.end(), [] (auto* t) { return t->getTypeName() == "JACK"; });

    for (auto* t : types)
        deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (t));

    types.clear (false);
    deviceManager.addAudioCallback (this);
}

AudioEngine::~AudioEngine()
{
    // After this no callback can run; JUCE calls audioDeviceStopped if a device was running.
    deviceManager.removeAudioCallback (this);

    // Each input runtime stops and joins its receive thread before its ring goes.
    while (! inputs.empty())
    {
        auto& rt = inputs.back();
        rt->receiver.reset();
        rt->ring.reset();
        inputs.pop_back();
    }

    outputs.clear();
}

//==============================================================================
AudioEngine::Destination AudioEngine::Destination::resolve (const juce::String& host, int port)
{
    Destination d;

    if (port <= 0 || port > 65535)
        return d;

    in_addr numeric {};

    if (::inet_aton (host.toRawUTF8(), &numeric) != 0)
    {
        d.address = ntohl (numeric.s_addr);
    }
    else
    {
        // Only something that looks like a name goes to the resolver: a string of digits and
        // dots that is not an address would otherwise become a pointless DNS query.
        if (! host.containsAnyOf ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"))
            return d;

        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* info = nullptr;

        if (::getaddrinfo (host.toRawUTF8(), nullptr, &hints, &info) != 0 || info == nullptr)
            return d;

        d.address = ntohl (reinterpret_cast<const sockaddr_in*> (info->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo (info);
    }

    d.port = static_cast<std::uint16_t> (port);
    d.valid = true;
    return d;
}

juce::Uuid AudioEngine::addOutputRoute (OutputRoute r)
{
    auto rt = std::make_unique<OutputRouteRuntime>();
    rt->route = r;
    rt->destination = Destination::resolve (r.destHost, r.destPort);

    const juce::ScopedLock sl (lock);
    outputs.push_back (std::move (rt));
    return r.id;
}

void AudioEngine::removeOutputRoute (const juce::Uuid& id)
{
    std::vector<std::unique_ptr<OutputRouteRuntime>> removed;

    {
        const juce::ScopedLock sl (lock);

        for (auto it = outputs.begin(); it != outputs.end();)
        {
            if ((*it)->route.id == id)
            {
                removed.push_back (std::move (*it));
                it = outputs.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }
}

std::vector<OutputRoute> AudioEngine::getOutputRoutes() const
{
    const juce::ScopedLock sl (lock);
    return copyRoutes (outputs);
}

void AudioEngine::updateOutputRoute (const OutputRoute& r)
{
    // Resolved before taking the lock: a name lookup may take a while.
    const auto destination = Destination::resolve (r.destHost, r.destPort);

    const juce::ScopedLock sl (lock);

    if (auto* rt = findFirst (outputs, r.id))
    {
        rt->route = r;
        rt->destination = destination;
    }
}

float AudioEngine::getOutputRoutePeak (const juce::Uuid& id) const
{
    const juce::ScopedLock sl (lock);

    if (auto* rt = findFirst (outputs, id))
        return rt->peak;

    return 0.0f;
}

//==============================================================================
std::unique_ptr<UdpReceiver> AudioEngine::makeReceiver (InputRouteRuntime& rt)
{
    auto* runtime = &rt;
    auto receiver = std::make_unique<UdpReceiver> (
        rt.route.listenPort,
        [this, runtime] (const void* data, int size) { readDatagram (*runtime, data, size); },
        [this] { followAudioThread(); });

    const double rate = [this] {
        const juce::ScopedLock sl (lock);
        return sampleRate;
    }();

    receiver->ensureReceiveBuffer (receiveBufferBytesFor (rate));
    return receiver;
}

juce::Uuid AudioEngine::addInputRoute (InputRoute r)
{
    auto rt = std::make_unique<InputRouteRuntime>();
    rt->route = r;
    rt->ring = std::make_unique<SampleRing>();

    {
        const juce::ScopedLock sl (lock);
        rt->ring->maxFill.store (maxFillFor (sampleRate), std::memory_order_relaxed);
    }

    rt->receiver = makeReceiver (*rt);

    const juce::ScopedLock sl (lock);
    inputs.push_back (std::move (rt));
    return r.id;
}

void AudioEngine::removeInputRoute (const juce::Uuid& id)
{
    std::unique_ptr<InputRouteRuntime> removed;

    {
        const juce::ScopedLock sl (lock);
        auto it = std::find_if (inputs.begin(), inputs.end(), [&id] (auto& rt) { return rt->route.id == id; });

        if (it == inputs.end())
            return;

        removed = std::move (*it);
        inputs.erase (it);
    }

    // Outside the lock: the join may take up to 2000 ms, and the ring must outlive the thread.
    removed->receiver.reset();
    removed->ring.reset();
}

std::vector<InputRoute> AudioEngine::getInputRoutes() const
{
    const juce::ScopedLock sl (lock);
    return copyRoutes (inputs);
}

void AudioEngine::updateInputRoute (const InputRoute& r)
{
    std::unique_ptr<UdpReceiver> oldReceiver;
    InputRouteRuntime* runtime = nullptr;

    {
        const juce::ScopedLock sl (lock);
        runtime = findFirst (inputs, r.id);

        if (runtime == nullptr)
            return;

        const bool portChanged = runtime->route.listenPort != r.listenPort;
        runtime->route = r;

        if (! portChanged)
            return;

        oldReceiver = std::move (runtime->receiver);
    }

    // The old producer is joined before the new one starts, so the ring never has two. The
    // runtime cannot go away meanwhile: tables change only on this (the message) thread.
    oldReceiver.reset();
    auto newReceiver = makeReceiver (*runtime);

    const juce::ScopedLock sl (lock);
    runtime->receiver = std::move (newReceiver);
}

float AudioEngine::getInputRoutePeak (const juce::Uuid& id) const
{
    const juce::ScopedLock sl (lock);

    if (auto* rt = findFirst (inputs, id))
        return rt->peak;

    return 0.0f;
}

bool AudioEngine::isInputRouteBound (const juce::Uuid& id) const
{
    const juce::ScopedLock sl (lock);

    if (auto* rt = findFirst (inputs, id))
        return rt->receiver != nullptr && rt->receiver->isBound();

    return false;
}

int AudioEngine::getInputRouteBoundPort (const juce::Uuid& id) const
{
    const juce::ScopedLock sl (lock);

    if (auto* rt = findFirst (inputs, id))
        return rt->receiver != nullptr ? rt->receiver->getBoundPort() : -1;

    return -1;
}

int AudioEngine::getInputRouteBindError (const juce::Uuid& id) const
{
    const juce::ScopedLock sl (lock);

    if (auto* rt = findFirst (inputs, id))
        return rt->receiver != nullptr ? rt->receiver->getBindError() : 0;

    return 0;
}

bool AudioEngine::retryInputRouteBind (const juce::Uuid& id)
{
    std::unique_ptr<UdpReceiver> oldReceiver;
    InputRouteRuntime* runtime = nullptr;

    {
        const juce::ScopedLock sl (lock);
        runtime = findFirst (inputs, id);

        if (runtime == nullptr)
            return false;

        if (runtime->receiver != nullptr && runtime->receiver->isBound())
            return true;

        oldReceiver = std::move (runtime->receiver);
    }

    // As with a new port: the old receiver is gone before the new one starts.
    oldReceiver.reset();
    auto newReceiver = makeReceiver (*runtime);
    const bool bound = newReceiver->isBound();

    const juce::ScopedLock sl (lock);
    runtime->receiver = std::move (newReceiver);
    return bound;
}

//==============================================================================
void AudioEngine::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                    int numInputChannels,
                                                    float* const* outputChannelData,
                                                    int numOutputChannels,
                                                    int numSamples,
                                                    const juce::AudioIODeviceCallbackContext& context)
{
    const auto nowNs = context.hostTimeNs != nullptr
                           ? static_cast<std::int64_t> (*context.hostTimeNs)
                           : static_cast<std::int64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (
                                                            std::chrono::steady_clock::now().time_since_epoch())
                                                            .count());

    if (outputChannelData != nullptr)
        for (int ch = 0; ch < numOutputChannels; ++ch)
            if (outputChannelData[ch] != nullptr && numSamples > 0)
                juce::FloatVectorOperations::clear (outputChannelData[ch], numSamples);

    const int n = std::min (numSamples, Datagram::maxSamples);
    auto& scratch = callbackScratch();

    if (n > 0 && scratch.txBuffer.size() < static_cast<size_t> (n))
        scratch.txBuffer.resize (static_cast<size_t> (n));

    if (numSamples > 0 && scratch.rxBuffer.size() < static_cast<size_t> (numSamples))
        scratch.rxBuffer.resize (static_cast<size_t> (numSamples));

#if JUCE_LINUX
    if (audioThreadUnknown.load (std::memory_order_relaxed) && audioThreadUnknown.exchange (false, std::memory_order_acquire))
        learnAudioThread();

    audioCpu.store (sched_getcpu(), std::memory_order_relaxed);
#endif

    const juce::ScopedLock sl (lock);
    // A callback that begins less than half a period after the one before is the device
    // catching up after a late cycle: a block it finds missing was not late on the link.
    const bool catchUp = earlyCallbackIsXrun && lastCallbackNs != lastCallbackNever && numSamples > 0
                         && static_cast<double> (nowNs - lastCallbackNs) * sampleRate < 0.5e9 * numSamples;
    lastCallbackNs = nowNs;
    sendOutputs (inputChannelData, numInputChannels, numSamples);
    playInputs (outputChannelData, numOutputChannels, numSamples, catchUp);
}

void AudioEngine::sendOutputs (const float* const* inputChannelData, int numInputChannels, int numSamples)
{
    const int n = std::max (0, std::min (numSamples, Datagram::maxSamples));
    auto& scratch = callbackScratch();
    auto* packet = scratch.packetBuffer.data();
    const auto rateField = Datagram::rateField (sampleRate);

    for (auto& rt : outputs)
    {
        const auto& route = rt->route;

        if (! route.enabled || route.sourceChannel < 0 || route.sourceChannel >= numInputChannels
            || inputChannelData == nullptr || inputChannelData[route.sourceChannel] == nullptr)
            continue;

        const float* source = inputChannelData[route.sourceChannel];
        float peak = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            const float x = juce::jlimit (-1.0f, 1.0f, source[i]);
            scratch.txBuffer[static_cast<size_t> (i)] = Datagram::encodeSample (x);
            peak = std::max (peak, std::abs (x));
        }

        rt->peak = peak;

        Datagram::Header header;
        header.sequence = rt->sequence++;
        header.sampleCount = static_cast<std::uint16_t> (n);
        header.sampleRateHundreds = rateField;
        Datagram::writeHeader (packet, header);

        for (int i = 0; i < n; ++i)
            Datagram::writeSample (packet + Datagram::headerSize + 2 * i, scratch.txBuffer[static_cast<size_t> (i)]);

        if (sendDatagram (rt->destination, packet, Datagram::headerSize + 2 * n))
            packetsSent.fetch_add (1, std::memory_order_relaxed);
    }
}

bool AudioEngine::sendDatagram (const Destination& destination, const std::uint8_t* data, int size) noexcept
{
    if (! destination.valid)
        return false;

    const auto handle = sendSocket.getRawSocketHandle();

    if (handle < 0)
        return false;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (destination.port);
    addr.sin_addr.s_addr = htonl (destination.address);

    return ::sendto (handle, data, static_cast<size_t> (size), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*> (&addr), sizeof (addr))
           > 0;
}

void AudioEngine::playInputs (float* const* outputChannelData, int numOutputChannels, int numSamples, bool catchUp)
{
    auto& scratch = callbackScratch();
    const int windowFills = backlogWindowFills.load (std::memory_order_relaxed);

    for (auto& rt : inputs)
    {
        const auto& route = rt->route;

        if (! route.enabled || rt->ring == nullptr || route.destChannel < 0 || route.destChannel >= numOutputChannels
            || outputChannelData == nullptr || outputChannelData[route.destChannel] == nullptr)
        {
            // Whatever waits in its ring when it plays again is no late block.
            rt->shortAt = InputRouteRuntime::never;
            continue;
        }

        auto& ring = *rt->ring;
        float* dest = outputChannelData[route.destChannel];

        if (numSamples <= 0)
        {
            rt->peak = 0.0f;
            continue;
        }

        const int baseWindow = ring.maxFill.load (std::memory_order_relaxed) * windowFills;
        auto r = ring.readIndex.load (std::memory_order_relaxed);
        const auto w = ring.writeIndex.load (std::memory_order_acquire);
        int available = std::max (0, static_cast<int> (positionDistance (r, w)));

        if (const int skip = lateBacklogToSkip (*rt, available, numSamples, baseWindow); skip > 0)
        {
            r = positionAdd (r, skip);
            available -= skip;
        }

        const int k = std::min (available, numSamples);
        auto* rx = scratch.rxBuffer.data();

        for (int i = 0; i < k; ++i)
            rx[i] = ring.samples[static_cast<size_t> (positionAdd (r, i) & SampleRing::mask)];

        std::fill (rx + k, rx + numSamples, std::int16_t { 0 });
        const auto consumed = positionAdd (r, k);
        ring.readIndex.store (consumed, std::memory_order_release);

        rt->played += numSamples;
        rt->hasPlayed = rt->hasPlayed || k > 0;

        if (k < numSamples && rt->hasPlayed)
        {
            rt->shortAt = rt->played;
            rt->shortInCatchUp = catchUp;
        }

        dropStaleBacklog (*rt, consumed, available - k, numSamples, baseWindow);

        float peak = 0.0f;

        for (int i = 0; i < numSamples; ++i)
        {
            const float v = Datagram::decodeSample (rx[i]);
            dest[i] += v;
            peak = std::max (peak, std::abs (v));
        }

        rt->peak = peak;
    }
}

// Late blocks. A route that came up short in mid-stream (a callback found less than a block)
// and, within the fill limit's 40 ms after, finds more than a block waiting, had blocks come
// late: the ones the short callbacks needed. Blocks come late once in a while (a receive thread
// woken late, a sender's device catching up) or again and again (a link that stalls now and
// then, as Wi-Fi does), and the two want opposite things:
// - A callback the device ran early to catch up after a late cycle finds its block missing
//   because the callback came early, not the block late: the device's own xrun, which the
//   listener hears anyway. Its backlog goes at once and it says nothing about the link, however
//   often the device does it.
// - Late blocks with no others in the two seconds before (the quiet spell) are handled as lost:
//   their backlog goes at once and the callback plays the newest block, so the route is back at
//   its least delay with one break in all (silence, then the block after the late ones).
// - Late blocks within the quiet spell of the last ones are recurring lateness: they play in
//   order and their backlog stays as a cushion for the next stall. It goes only once no block
//   has needed it for a whole window of twice the gap between the two lateness spells (at least
//   the default second), so the more often blocks come late, and the longer they are, the longer
//   a cushion of their size is kept. Once skipped, the window is back to the default.
// Returns how many of the oldest samples to skip before this callback reads.
int AudioEngine::lateBacklogToSkip (InputRouteRuntime& rt, int available, int numSamples, int baseWindow) noexcept
{
    const auto maxFill = rt.ring->maxFill.load (std::memory_order_relaxed);

    if (available < 2 * numSamples || rt.played - rt.shortAt > maxFill)
        return 0;

    if (rt.shortInCatchUp)
        return available - numSamples;

    if (rt.shortAt != rt.lateAt)
    {
        const auto gap = rt.shortAt - rt.lateAt;
        rt.keepingLate = gap < static_cast<std::int64_t> (maxFill) * lateQuietSpellFills;

        if (rt.keepingLate)
        {
            rt.window = static_cast<int> (std::max<std::int64_t> (baseWindow, 2 * gap));
            rt.leastBacklog = std::numeric_limits<int>::max();
            rt.windowPlayed = 0;
        }

        rt.lateAt = rt.shortAt;
    }

    return rt.keepingLate ? 0 : available - numSamples;
}

// Every late arrival (a busy receive thread, a device that runs two cycles back to back to catch
// up, a route that was disabled for a while) leaves samples in the ring that the following
// blocks never need, and nothing else ever takes them out: the delay would only grow, up to the
// 40 ms fill limit, and stay there. A backlog that never fell below a whole block during a
// full window (a second, or longer while lateness recurs) is pure delay, not a cushion any block
// used, so it is skipped. A stream whose backlog does reach (nearly) zero from time to time
// loses nothing.
void AudioEngine::dropStaleBacklog (InputRouteRuntime& rt, std::int32_t readPosition, int backlog, int numSamples, int baseWindow) noexcept
{
    const auto window = std::max (rt.window, baseWindow);

    if (window <= 0)
        return;

    rt.leastBacklog = std::min (rt.leastBacklog, backlog);
    rt.windowPlayed += numSamples;

    if (rt.windowPlayed < window)
        return;

    if (rt.leastBacklog >= numSamples)
    {
        rt.ring->readIndex.store (positionAdd (readPosition, rt.leastBacklog), std::memory_order_release);
        rt.window = 0;
    }

    rt.leastBacklog = std::numeric_limits<int>::max();
    rt.windowPlayed = 0;
}

void AudioEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Receive threads drop to ordinary scheduling until the new device's first callback has
    // told how its thread runs: the previous device's may have been real-time, this one's not.
    receiveScheduling.store (0, std::memory_order_relaxed);
    raiseAudioThread.store (device != nullptr && device->getTypeName() == "ALSA", std::memory_order_relaxed);
    audioThreadUnknown.store (true, std::memory_order_release);

    const juce::ScopedLock sl (lock);

    if (device != nullptr)
        sampleRate = device->getCurrentSampleRate();

    lastCallbackNs = lastCallbackNever;
    earlyCallbackIsXrun = device == nullptr || device->getTypeName() != "ALSA";

    const int fill = maxFillFor (sampleRate);
    const int receiveBuffer = receiveBufferBytesFor (sampleRate);

    for (auto& rt : inputs)
    {
        if (rt->ring != nullptr)
            rt->ring->maxFill.store (fill, std::memory_order_relaxed);

        if (rt->receiver != nullptr)
            rt->receiver->ensureReceiveBuffer (receiveBuffer);
    }
}

void AudioEngine::audioDeviceStopped()
{
    receiveScheduling.store (0, std::memory_order_relaxed);
    audioCpu.store (-1, std::memory_order_relaxed);
}

// [audio thread, once per device start] Two system calls on this thread's own record: nothing
// allocated, nothing waited on.
void AudioEngine::learnAudioThread() noexcept
{
#if JUCE_LINUX
    sched_param param {};
    int policy = sched_getscheduler (0) & ~SCHED_RESET_ON_FORK;

    if (policy < 0 || sched_getparam (0, &param) != 0)
        return;

    // JUCE starts its ALSA thread as an ordinary one, where any busy thread on the machine (a
    // flooded receive thread among them) competes with the callback as an equal and a late
    // wake costs a period. Where the system grants it, the thread runs real-time like JACK's
    // and PipeWire's; refused, it stays as it is.
    if (raiseAudioThread.load (std::memory_order_relaxed) && (policy == SCHED_OTHER || policy == SCHED_BATCH))
    {
        sched_param raised {};
        raised.sched_priority = audioThreadPriority;

        if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &raised) == 0)
        {
            policy = SCHED_FIFO;
            param = raised;
        }
    }

    const auto s = receiveSchedulingFor (policy, param.sched_priority);
    receiveScheduling.store ((s.realtime ? 1 : 0) | (s.followProcessor ? 2 : 0), std::memory_order_relaxed);
#endif
}

//==============================================================================
void AudioEngine::readDatagram (InputRouteRuntime& rt, const void* data, int size) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    const int n = Datagram::acceptedSampleCount (bytes, size);

    if (n == 0 || rt.ring == nullptr)
        return;

    auto& ring = *rt.ring;
    const auto header = Datagram::readHeader (bytes);
    const auto w = ring.writeIndex.load (std::memory_order_relaxed);

    for (int i = 0; i < n; ++i)
        ring.samples[static_cast<size_t> (positionAdd (w, i) & SampleRing::mask)] =
            Datagram::readSample (bytes + Datagram::headerSize + 2 * i);

    const auto end = positionAdd (w, n);
    ring.writeIndex.store (end, std::memory_order_release);

    const auto maxFill = ring.maxFill.load (std::memory_order_relaxed);

    if (maxFill > 0 && positionDistance (ring.readIndex.load (std::memory_order_acquire), end) > maxFill)
        ring.readIndex.store (positionAdd (end, -maxFill), std::memory_order_release);

    packetsReceived.fetch_add (1, std::memory_order_relaxed);

    if (rt.hasLastSequence)
    {
        const std::uint32_t expected = rt.lastSequence + 1u;

        if (header.sequence > expected)
            packetsLost.fetch_add (header.sequence - expected, std::memory_order_relaxed);
    }

    rt.lastSequence = header.sequence;
    rt.hasLastSequence = true;
}

// [receive thread, before every wait] Applies what the audio callback last told; a system call
// only when that changed or the callback moved to another processor.
//
// Waking a thread on another processor can take a period or more where that processor sleeps
// deeply or is a virtual one the host has parked, and a block that misses the next callback
// costs an underrun. On the processor the audio callback runs on, a receive thread below it
// runs as soon as the callback is done, well before the next one.
void AudioEngine::followAudioThread() noexcept
{
#if JUCE_LINUX
    thread_local int applied = 0; // the thread starts ordinary, on any processor
    thread_local int pinnedTo = -1;
    thread_local cpu_set_t ownProcessors;

    const int wanted = receiveScheduling.load (std::memory_order_relaxed);

    if ((wanted & 1) != (applied & 1))
    {
        // Refused without the right to real-time scheduling: the thread then stays ordinary,
        // and is not asked again until the audio thread changes.
        sched_param param {};
        param.sched_priority = (wanted & 1) != 0 ? sched_get_priority_min (SCHED_RR) : 0;
        pthread_setschedparam (pthread_self(), (wanted & 1) != 0 ? SCHED_RR : SCHED_OTHER, &param);
    }

    applied = wanted;

    if ((wanted & 2) == 0)
    {
        if (pinnedTo >= 0)
            pthread_setaffinity_np (pthread_self(), sizeof (ownProcessors), &ownProcessors);

        pinnedTo = -1;
        return;
    }

    const int cpu = audioCpu.load (std::memory_order_relaxed);

    if (cpu < 0 || cpu >= CPU_SETSIZE || cpu == pinnedTo)
        return;

    if (pinnedTo < 0 && pthread_getaffinity_np (pthread_self(), sizeof (ownProcessors), &ownProcessors) != 0)
        return;

    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (cpu, &set);
    pthread_setaffinity_np (pthread_self(), sizeof (set), &set);
    pinnedTo = cpu;
#endif
}

//==============================================================================
juce::var AudioEngine::routesToVar() const
{
    return routesToVar (getOutputRoutes(), getInputRoutes());
}

juce::var AudioEngine::routesToVar (const std::vector<OutputRoute>& outputs, const std::vector<InputRoute>& inputs)
{
    juce::Array<juce::var> outputArray;

    for (auto& r : outputs)
    {
        auto obj = std::make_unique<juce::DynamicObject>();
        obj->setProperty ("id", r.id.toString());
        obj->setProperty ("label", r.label);
        obj->setProperty ("sourceChannel", r.sourceChannel);
        obj->setProperty ("destHost", r.destHost);
        obj->setProperty ("destPort", r.destPort);
        obj->setProperty ("enabled", r.enabled);
        outputArray.add (juce::var (obj.release()));
    }

    juce::Array<juce::var> inputArray;

    for (auto& r : inputs)
    {
        auto obj = std::make_unique<juce::DynamicObject>();
        obj->setProperty ("id", r.id.toString());
        obj->setProperty ("label", r.label);
        obj->setProperty ("listenPort", r.listenPort);
        obj->setProperty ("destChannel", r.destChannel);
        obj->setProperty ("enabled", r.enabled);
        inputArray.add (juce::var (obj.release()));
    }

    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("outputs", outputArray);
    root->setProperty ("inputs", inputArray);
    return juce::var (root.release());
}

AudioEngine::Routes AudioEngine::routesFromVar (const juce::var& document)
{
    Routes routes;

    if (! document.isObject())
        return routes;

    if (auto* list = document["outputs"].getArray())
    {
        for (auto& element : *list)
        {
            OutputRoute r;

            if (isJsonObject (element))
            {
                r.id = juce::Uuid (element["id"].toString());
                r.label = element["label"].toString();
                r.sourceChannel = static_cast<int> (element["sourceChannel"]);
                r.destHost = element["destHost"].toString();
                r.destPort = static_cast<int> (element["destPort"]);
                r.enabled = static_cast<bool> (element["enabled"]);
            }

            routes.outputs.push_back (r);
        }
    }

    if (auto* list = document["inputs"].getArray())
    {
        for (auto& element : *list)
        {
            InputRoute r;

            if (isJsonObject (element))
            {
                r.id = juce::Uuid (element["id"].toString());
                r.label = element["label"].toString();
                r.listenPort = static_cast<int> (element["listenPort"]);
                r.destChannel = static_cast<int> (element["destChannel"]);
                r.enabled = static_cast<bool> (element["enabled"]);
            }

            routes.inputs.push_back (r);
        }
    }

    return routes;
}

void AudioEngine::setRoutesFromVar (const juce::var& document)
{
    for (auto& r : getOutputRoutes())
        removeOutputRoute (r.id);

    for (auto& r : getInputRoutes())
        removeInputRoute (r.id);

    const auto routes = routesFromVar (document);

    for (auto& r : routes.outputs)
        addOutputRoute (r);

    for (auto& r : routes.inputs)
        addInputRoute (r);
}

namespace
{
    bool sameFields (const OutputRoute& a, const OutputRoute& b) noexcept
    {
        return a.id == b.id && a.label == b.label && a.sourceChannel == b.sourceChannel && a.destHost == b.destHost
               && a.destPort == b.destPort && a.enabled == b.enabled;
    }

    bool sameFields (const InputRoute& a, const InputRoute& b) noexcept
    {
        return a.id == b.id && a.label == b.label && a.listenPort == b.listenPort && a.destChannel == b.destChannel
               && a.enabled == b.enabled;
    }

    template <typename Route>
    bool idsUnique (const std::vector<Route>& routes)
    {
        for (size_t i = 0; i < routes.size(); ++i)
            for (size_t j = i + 1; j < routes.size(); ++j)
                if (routes[i].id == routes[j].id)
                    return false;

        return true;
    }

    // One direction of applyRoutes, through the engine's own table operations.
    template <typename Route, typename Ops>
    void applyTable (const std::vector<Route>& current, const std::vector<Route>& wanted, Ops ops, AudioEngine::RouteChanges& changes)
    {
        const auto find = [] (const std::vector<Route>& table, const juce::Uuid& id) -> const Route* {
            for (auto& r : table)
                if (r.id == id)
                    return &r;
            return nullptr;
        };

        if (! idsUnique (current) || ! idsUnique (wanted))
        {
            for (auto& r : current)
                ops.remove (r.id);

            for (auto& r : wanted)
                ops.add (r);

            changes.removed += static_cast<int> (current.size());
            changes.added += static_cast<int> (wanted.size());
            return;
        }

        for (auto& r : current)
        {
            if (find (wanted, r.id) == nullptr)
            {
                ops.remove (r.id);
                ++changes.removed;
            }
        }

        for (auto& r : wanted)
        {
            if (auto* existing = find (current, r.id))
            {
                if (sameFields (*existing, r))
                {
                    ++changes.kept;
                }
                else
                {
                    ops.update (r);
                    ++changes.updated;
                }
            }
            else
            {
                ops.add (r);
                ++changes.added;
            }
        }
    }
} // namespace

AudioEngine::RouteChanges AudioEngine::applyRoutes (const Routes& routes)
{
    RouteChanges changes;

    struct OutputOps
    {
        AudioEngine& e;
        void remove (const juce::Uuid& id) { e.removeOutputRoute (id); }
        void update (const OutputRoute& r) { e.updateOutputRoute (r); }
        void add (const OutputRoute& r) { e.addOutputRoute (r); }
    };

    struct InputOps
    {
        AudioEngine& e;
        void remove (const juce::Uuid& id) { e.removeInputRoute (id); }
        void update (const InputRoute& r) { e.updateInputRoute (r); }
        void add (const InputRoute& r) { e.addInputRoute (r); }
    };

    applyTable (getOutputRoutes(), routes.outputs, OutputOps { *this }, changes);

    const auto currentInputs = getInputRoutes();
    applyTable (currentInputs, routes.inputs, InputOps { *this }, changes);

    // Two routes that swapped ports: the first one updated found its new port still held by
    // the other. Now that every old receiver is gone, try those once more.
    for (auto& r : routes.inputs)
        if (! isInputRouteBound (r.id) && r.listenPort >= 0 && r.listenPort <= 65535)
            retryInputRouteBind (r.id);

    return changes;
}
