#pragma once

#include <cstdint>

//==============================================================================
/** The audio datagram: a 12-byte little-endian header and 16-bit samples.

    offset 0  uint32 magic ("CRV1" read big-endian)
    offset 4  uint32 sequence, per route, wrapping
    offset 8  uint16 sampleCount, 1..4096 in an accepted datagram
    offset 10 uint16 sample rate / 100
    offset 12 int16 samples, oldest first

    Pure functions in plain C++; they know nothing of sockets, threads or JUCE, so the engine
    and corvane-probe share this one definition. Fields are written and read byte by byte, so
    the wire stays little-endian on every host. docs/wire-format.md describes the same format
    for people.
*/
namespace Datagram
{
    constexpr std::uint32_t magic = 0x43525631;
    constexpr int headerSize = 12;
    constexpr int maxSamples = 4096;
    constexpr int maxSize = headerSize + 2 * maxSamples; // 8204

    struct Header
    {
        std::uint32_t magic = Datagram::magic;
        std::uint32_t sequence = 0;
        std::uint16_t sampleCount = 0;
        std::uint16_t sampleRateHundreds = 0;
    };

    namespace Bytes
    {
        inline void writeU32 (std::uint8_t* d, std::uint32_t v) noexcept
        {
            d[0] = static_cast<std::uint8_t> (v);
            d[1] = static_cast<std::uint8_t> (v >> 8);
            d[2] = static_cast<std::uint8_t> (v >> 16);
            d[3] = static_cast<std::uint8_t> (v >> 24);
        }

        inline void writeU16 (std::uint8_t* d, std::uint16_t v) noexcept
        {
            d[0] = static_cast<std::uint8_t> (v);
            d[1] = static_cast<std::uint8_t> (v >> 8);
        }

        inline std::uint32_t readU32 (const std::uint8_t* s) noexcept
        {
            return static_cast<std::uint32_t> (s[0]) | (static_cast<std::uint32_t> (s[1]) << 8)
                   | (static_cast<std::uint32_t> (s[2]) << 16) | (static_cast<std::uint32_t> (s[3]) << 24);
        }

        inline std::uint16_t readU16 (const std::uint8_t* s) noexcept
        {
            return static_cast<std::uint16_t> (s[0] | (s[1] << 8));
        }
    } // namespace Bytes

    inline void writeHeader (std::uint8_t* dest, const Header& header) noexcept
    {
        Bytes::writeU32 (dest, header.magic);
        Bytes::writeU32 (dest + 4, header.sequence);
        Bytes::writeU16 (dest + 8, header.sampleCount);
        Bytes::writeU16 (dest + 10, header.sampleRateHundreds);
    }

    inline Header readHeader (const std::uint8_t* source) noexcept
    {
        Header h;
        h.magic = Bytes::readU32 (source);
        h.sequence = Bytes::readU32 (source + 4);
        h.sampleCount = Bytes::readU16 (source + 8);
        h.sampleRateHundreds = Bytes::readU16 (source + 10);
        return h;
    }

    inline void writeSample (std::uint8_t* dest, std::int16_t value) noexcept
    {
        const auto u = static_cast<std::uint16_t> (value);
        dest[0] = static_cast<std::uint8_t> (u & 0xff);
        dest[1] = static_cast<std::uint8_t> (u >> 8);
    }

    inline std::int16_t readSample (const std::uint8_t* source) noexcept
    {
        return static_cast<std::int16_t> (static_cast<std::uint16_t> (source[0] | (source[1] << 8)));
    }

    /** Clamp to -1..1, scale by 32767, truncate toward zero: -32768 is never produced.
        The product is taken in double: in float it rounds up across an integer for about one
        input in ten thousand (0.37989441f would become 12448, not 12447). */
    inline std::int16_t encodeSample (float x) noexcept
    {
        if (! (x == x)) // NaN from a misbehaving device: send silence, not an undefined cast
            return 0;

        x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
        return static_cast<std::int16_t> (static_cast<double> (x) * 32767.0);
    }

    inline float decodeSample (std::int16_t s) noexcept { return static_cast<float> (s) * (1.0f / 32768.0f); }

    /** Why a receiver drops a datagram, in the order the rules are applied. */
    enum class Verdict
    {
        accepted,
        tooShort,       // fewer than 12 bytes
        wrongMagic,     // the first four bytes are not "1VRC"
        noSamples,      // sampleCount 0
        tooManySamples, // sampleCount above 4096
        truncated       // fewer bytes than 12 + 2 * sampleCount
    };

    /** The acceptance rules, with the first one a datagram of `size` bytes breaks. */
    inline Verdict check (const std::uint8_t* data, int size) noexcept
    {
        if (data == nullptr || size < headerSize)
            return Verdict::tooShort;

        if (Bytes::readU32 (data) != magic)
            return Verdict::wrongMagic;

        const int n = Bytes::readU16 (data + 8);

        if (n == 0)
            return Verdict::noSamples;

        if (n > maxSamples)
            return Verdict::tooManySamples;

        if (size < headerSize + 2 * n)
            return Verdict::truncated;

        return Verdict::accepted;
    }

    /** The acceptance rules. Returns the sample count of an acceptable datagram of `size`
        bytes, or 0 when it must be dropped.
    */
    inline int acceptedSampleCount (const std::uint8_t* data, int size) noexcept
    {
        return check (data, size) == Verdict::accepted ? Bytes::readU16 (data + 8) : 0;
    }

    /** The rate field for a device rate: rate / 100, truncated, low 16 bits. */
    inline std::uint16_t rateField (double rate) noexcept
    {
        const auto hundreds = rate / 100.0;

        // A rate that is not a finite, non-negative number has no meaningful field; send 0 rather
        // than invoke an undefined conversion.
        if (! (hundreds >= 0.0) || hundreds >= 4294967296.0)
            return 0;

        return static_cast<std::uint16_t> (static_cast<std::uint32_t> (hundreds) & 0xffffu);
    }
} // namespace Datagram
