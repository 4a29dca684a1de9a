#pragma once

#include "Datagram.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

//==============================================================================
/** A send route: one input channel of the device goes, block by block, to a peer.
    Copied by value; two routes are the same route when their ids are equal.
*/
struct OutputRoute
{
    juce::Uuid id;
    juce::String label { "Peer" };
    int sourceChannel = 0;
    juce::String destHost { "127.0.0.1" };
    int destPort = 57001;
    bool enabled = true;

    bool operator== (const OutputRoute& other) const noexcept { return id == other.id; }
    bool operator!= (const OutputRoute& other) const noexcept { return id != other.id; }
};

/** A receive route: what arrives on a local UDP port is played into one output channel. */
struct InputRoute
{
    juce::Uuid id;
    juce::String label { "Peer" };
    int listenPort = 57001;
    int destChannel = 0;
    bool enabled = true;

    bool operator== (const InputRoute& other) const noexcept { return id == other.id; }
    bool operator!= (const InputRoute& other) const noexcept { return id != other.id; }
};

//==============================================================================
/** One receive thread with its own UDP socket bound to a port on all IPv4 interfaces.

    Every datagram read is handed to `onPacket` on the receive thread. The socket is bound in
    the constructor and the thread starts at once, bound or not; an unbound receiver idles in
    100 ms waits. Construct and destroy on the message thread only: destruction closes the
    socket and joins the thread (up to 2000 ms).
*/
class UdpReceiver final : private juce::Thread
{
public:
    /** `onPass`, when set, runs on the receive thread before every wait (at least every
        100 ms, and after every datagram): the engine uses it to adjust the thread's scheduling.
        The thread starts at `juce::Thread::Priority::high`.
    */
    UdpReceiver (int port, std::function<void (const void*, int)> onPacket, std::function<void()> onPass = {});
    ~UdpReceiver() override;

    /** The bind result, fixed at construction. [any thread] */
    bool isBound() const noexcept { return bound; }

    /** Why the bind failed: the system's error number (EINVAL for a port outside 0..65535),
        or 0 when bound. Fixed at construction. [any thread] */
    int getBindError() const noexcept { return bindError; }

    /** The port actually bound (useful after binding port 0), or -1. [message thread] */
    int getBoundPort() const noexcept;

    /** Raises the socket's receive buffer to at least `bytes` of the kernel's accounting
        (never lowers it). Returns the size the kernel reports afterwards. [message thread] */
    int ensureReceiveBuffer (int bytes) noexcept;

    static constexpr int readyWaitMs = 100;
    static constexpr int stopTimeoutMs = 2000;

private:
    void run() override;

    std::unique_ptr<juce::DatagramSocket> socket;
    std::function<void (const void*, int)> onPacket;
    std::function<void()> onPass;
    bool bound = false;
    int bindError = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UdpReceiver)
};

//==============================================================================
/** The routing engine: owns the device manager, is its only audio callback, and keeps the
    output and input route tables.

    Threads:
    - [message thread] every table operation, the routing document, construction, destruction.
    - [audio thread] audioDeviceIOCallbackWithContext: clears the outputs, sends every enabled
      output route, plays every enabled input route, all under `lock`.
    - [receive threads] one per input route; they never take `lock`, they feed their route's
      SampleRing and bump the counters.

    The message thread holds `lock` only for lookups, field copies and pointer moves; receivers
    are created and joined outside it, so the audio thread never waits on a thread join.
*/
class AudioEngine final : public juce::AudioIODeviceCallback
{
public:
    //==============================================================================
    /** Single-producer (receive thread), single-consumer (audio callback) ring of samples.

        `readIndex` and `writeIndex` are free-running positions that wrap in two's complement;
        a position maps to the slot `position & mask`. The producer publishes samples with a
        release store of `writeIndex`; the consumer loads it with acquire before reading.

        Both sides store `readIndex`: the consumer after reading, the producer when it trims the
        fill to `maxFill`. A collision costs either a little extra old audio or a consumed block
        played again; the next arrival restores the limit. 32768 slots hold maxFill plus two
        full datagrams at every common rate, so the producer never overwrites slots being read.
    */
    struct SampleRing
    {
        static constexpr int capacity = 32768;
        static constexpr int mask = capacity - 1;

        std::array<std::int16_t, capacity> samples {};
        std::atomic<std::int32_t> readIndex { 0 };
        std::atomic<std::int32_t> writeIndex { 0 };
        /** 40 ms of samples at the device rate; written under the engine lock, read relaxed. */
        std::atomic<std::int32_t> maxFill { 0 };

        /** Samples between the two positions as the consumer sees them (never negative). */
        int available() const noexcept;
    };

    /** Where an output route's datagrams go: its host and port resolved once, on the message
        thread, when the route is added or edited, so the audio thread never looks a name up. */
    struct Destination
    {
        bool valid = false;
        std::uint32_t address = 0; // IPv4, host byte order
        std::uint16_t port = 0;

        /** A numeric IPv4 host resolves without any lookup; a name is looked up (IPv4 only);
            anything else, or a port outside 1..65535, gives an invalid destination. */
        static Destination resolve (const juce::String& host, int port);
    };

    struct OutputRouteRuntime
    {
        OutputRoute route;
        float peak = 0.0f;
        std::uint32_t sequence = 0;
        Destination destination;
    };

    struct InputRouteRuntime
    {
        InputRoute route;
        std::unique_ptr<SampleRing> ring;
        std::unique_ptr<UdpReceiver> receiver;
        float peak = 0.0f;
        // Touched only by the route's receive thread.
        std::uint32_t lastSequence = 0;
        bool hasLastSequence = false;
        // Touched only by the audio callback: the smallest backlog left in the ring after a
        // block over the current window, how many samples the window has played so far, and
        // the window's length (0: the engine's default).
        int leastBacklog = std::numeric_limits<int>::max();
        int windowPlayed = 0;
        int window = 0;
        // Touched only by the audio callback, in samples this route has played: when it last
        // came up short in mid-stream, the shortfall of the last late blocks, and whether
        // those were kept as a cushion.
        std::int64_t played = 0;
        std::int64_t shortAt = never;
        std::int64_t lateAt = never;
        bool keepingLate = false;
        bool hasPlayed = false;
        // Whether the callback that last came up short was one the device ran early, right
        // after a late one, to catch up.
        bool shortInCatchUp = false;

        static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::min() / 2;
    };

    //==============================================================================
    AudioEngine();
    ~AudioEngine() override;

    //==============================================================================
    // Route tables [message thread]. Unknown ids are no-ops; nothing is validated.
    juce::Uuid addOutputRoute (OutputRoute r);
    void removeOutputRoute (const juce::Uuid& id);
    std::vector<OutputRoute> getOutputRoutes() const;
    void updateOutputRoute (const OutputRoute& r);
    float getOutputRoutePeak (const juce::Uuid& id) const;

    juce::Uuid addInputRoute (InputRoute r);
    void removeInputRoute (const juce::Uuid& id);
    std::vector<InputRoute> getInputRoutes() const;
    void updateInputRoute (const InputRoute& r);
    float getInputRoutePeak (const juce::Uuid& id) const;
    bool isInputRouteBound (const juce::Uuid& id) const;

    /** The port the first input route with `id` actually bound, or -1. [message thread] */
    int getInputRouteBoundPort (const juce::Uuid& id) const;

    /** Why the first input route with `id` is not bound (the system's error number), 0 when it
        is bound or there is no such route. [message thread] */
    int getInputRouteBindError (const juce::Uuid& id) const;

    /** Gives the first input route with `id` a new receiver on the same port when its receiver
        is not bound (the port may have been freed since); ring, peak and numbering carry over
        as with a port change. Returns whether the route is bound afterwards. [message thread] */
    bool retryInputRouteBind (const juce::Uuid& id);

    //==============================================================================
    // The routing document [message thread].
    juce::var routesToVar() const;
    /** The routing document for these routes, keys in the order the session file keeps them. */
    static juce::var routesToVar (const std::vector<OutputRoute>& outputs, const std::vector<InputRoute>& inputs);
    void setRoutesFromVar (const juce::var& document);

    /** The routes a routing document holds, read as setRoutesFromVar reads them (an element
        that is not an object gives a fresh default route, with a new random id). */
    struct Routes
    {
        std::vector<OutputRoute> outputs;
        std::vector<InputRoute> inputs;
    };
    static Routes routesFromVar (const juce::var& document);

    /** What applyRoutes did, route by route. */
    struct RouteChanges
    {
        int kept = 0, updated = 0, removed = 0, added = 0;
    };

    /** Brings the tables to `routes` the way editing them route by route would: a route whose
        id is still there and whose fields are all the same is left alone (receiver, ring,
        numbering and all); one whose fields differ is updated in place (a new port gets a new
        receiver); routes no longer there are removed, new ones added. Removals come first, so
        their ports are free for the routes that follow. Where ids are not unique (in the
        tables or in `routes`) they cannot tell routes apart: that direction is replaced whole.
        [message thread] */
    RouteChanges applyRoutes (const Routes& routes);

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }

    //==============================================================================
    // Datagram counters: statistics, relaxed, never reset. [any thread]
    std::uint64_t getPacketsSent() const noexcept { return packetsSent.load (std::memory_order_relaxed); }
    std::uint64_t getPacketsReceived() const noexcept { return packetsReceived.load (std::memory_order_relaxed); }
    std::uint64_t getPacketsLost() const noexcept { return packetsLost.load (std::memory_order_relaxed); }

    //==============================================================================
    // juce::AudioIODeviceCallback
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    //==============================================================================
    /** The datagram reader: checks one datagram and appends its samples to the route's ring.
        [receive thread of `rt`] Never takes the lock. Public so that tests, benchmarks and
        fuzzers can feed a real ring and record without a socket.
    */
    void readDatagram (InputRouteRuntime& rt, const void* data, int size) noexcept;

    /** 40 ms of samples at `rate`, truncated. */
    static int maxFillFor (double rate) noexcept;

    /** How many fill limits (40 ms each) make the window over which playout looks for a stale
        backlog: one second. */
    static constexpr int defaultBacklogWindowFills = 25;

    /** Late blocks more than this many fill limits (two seconds) after the last ones are
        isolated: their backlog goes at once. Closer together, lateness recurs and keeps its
        cushion. */
    static constexpr int lateQuietSpellFills = 50;

    /** Another window, in fill limits (1 to 250), for the benchmark that compares lengths; the
        app always keeps the default. [any thread] */
    void setBacklogWindowFills (int fills) noexcept;

    /** The smallest block a peer's device is expected to send (a 16-frame period), and what the
        kernel charges a receive socket for one such datagram with room for drivers that hand
        over a 2 KiB buffer per packet. A receive socket holds the ring's 40 ms at that block. */
    static constexpr int smallestBlock = 16;
    static constexpr int receiveChargePerDatagram = 2304;

    /** The receive-socket buffer, in the kernel's accounting, for 40 ms at `rate`. */
    static int receiveBufferBytesFor (double rate) noexcept;

    /** How receive threads are scheduled, derived from the audio callback's thread. */
    struct ReceiveScheduling
    {
        /** Real-time (SCHED_RR at the lowest priority) when the audio thread is real-time
            above that priority; otherwise ordinary time-sharing, as JUCE's Priority::high. */
        bool realtime = false;
        /** Stay on the audio callback's processor (only beside a real-time audio thread). */
        bool followProcessor = false;

        bool operator== (const ReceiveScheduling& o) const noexcept { return realtime == o.realtime && followProcessor == o.followProcessor; }
    };

    /** The SCHED_FIFO priority an ALSA device's audio thread asks for: above the receive
        threads' lowest one, below the kernel's interrupt threads (50) and sound servers. */
    static constexpr int audioThreadPriority = 10;

    /** What receive threads do beside an audio thread with this policy and priority. */
    static ReceiveScheduling receiveSchedulingFor (int policy, int priority) noexcept;

private:
    // Tests script a route's arrivals and callbacks in an order of their choosing: they reach
    // the runtime of a route the engine owns and feed it through readDatagram.
    friend struct AudioEngineTestAccess;

    std::unique_ptr<UdpReceiver> makeReceiver (InputRouteRuntime& rt);
    void sendOutputs (const float* const* inputChannelData, int numInputChannels, int numSamples);
    void playInputs (float* const* outputChannelData, int numOutputChannels, int numSamples, bool catchUp);
    static int lateBacklogToSkip (InputRouteRuntime& rt, int available, int numSamples, int baseWindow) noexcept;
    static void dropStaleBacklog (InputRouteRuntime& rt, std::int32_t readPosition, int backlog, int numSamples, int baseWindow) noexcept;
    void followAudioThread() noexcept;
    void learnAudioThread() noexcept;
    bool sendDatagram (const Destination& destination, const std::uint8_t* data, int size) noexcept;

    juce::AudioDeviceManager deviceManager;
    juce::DatagramSocket sendSocket;
    double sampleRate = 44100.0;
    /** [audio thread] When the last callback began (nanoseconds of the steady clock, or the
        device's host time where it gives one); lastCallbackNever before the first. */
    std::int64_t lastCallbackNs = lastCallbackNever;
    /** Whether the device runs one callback per cycle of its server, so that a callback early
        by half a period follows a cycle the server missed (JACK). JUCE's ALSA device runs them
        back to back whenever its buffer has room, which its buffer absorbs. */
    bool earlyCallbackIsXrun = true;
    static constexpr std::int64_t lastCallbackNever = std::numeric_limits<std::int64_t>::min();
    std::atomic<int> backlogWindowFills { defaultBacklogWindowFills };
    juce::CriticalSection lock;
    std::vector<std::unique_ptr<OutputRouteRuntime>> outputs;
    std::vector<std::unique_ptr<InputRouteRuntime>> inputs;
    std::atomic<std::uint64_t> packetsSent { 0 };
    std::atomic<std::uint64_t> packetsReceived { 0 };
    std::atomic<std::uint64_t> packetsLost { 0 };
    /** The processor the audio callback last ran on, or -1; receive threads follow it. */
    std::atomic<int> audioCpu { -1 };
    /** Set when a device starts: the next callback reads its own thread's scheduling once. */
    std::atomic<bool> audioThreadUnknown { false };
    /** Set when an ALSA device starts: JUCE runs that device's thread as an ordinary one, and
        the first callback asks for real-time scheduling for it (audioThreadPriority). */
    std::atomic<bool> raiseAudioThread { false };
    /** ReceiveScheduling packed as bits (1 = real-time, 2 = follow the processor); receive
        threads apply it to themselves when it changes. Ordinary until a callback has told. */
    std::atomic<int> receiveScheduling { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioEngine)
};
