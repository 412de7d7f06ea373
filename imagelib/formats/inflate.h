// Decompressing a zlib stream (a deflate stream in a two-byte header and an Adler-32 trailer), with its
// input pulled from a source as it is needed and its output handed out in pieces of the caller's size, so
// that neither is ever held whole. The checks are zlib's own: a stream this accepts, zlib accepts, and
// the other way round (the distance of a match is checked against the 32 KiB window, not the header's
// smaller one, as zlib does when its output buffer is large).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

/// Where the compressed bytes come from.
class inflate_source {
  public:
    /// Up to n bytes into `out`; fewer only when the input has ended (0: nothing more) or failed (the
    /// source keeps the reason).
    virtual std::size_t read(unsigned char* out, std::size_t n) = 0;

  protected:
    ~inflate_source() = default;
};

/// Compressed bytes held in memory: the n at p.
struct memory_source final : inflate_source {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    std::size_t read(unsigned char* out, std::size_t k) override {
        k = k < n ? k : n;
        if (k > 0) std::memcpy(out, p, k);
        p += k;
        n -= k;
        return k;
    }
};

enum class inflate_status {
    ok,           // the bytes asked for were given
    end,          // the stream has ended, checksum checked; fewer bytes were given
    input_ended,  // the source ran out (or failed) before the stream's end
    invalid,      // not a valid zlib stream (a bad header, code or distance)
    bad_checksum, // the stream's Adler-32 does not match what it decompresses to
};

class inflater {
  public:
    explicit inflater(inflate_source& source);
    ~inflater();
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;

    /// Decompresses the next n bytes of the stream into `out`; `got` says how many were given (n unless
    /// the status is not ok). A failure is reported once the bytes decoded before it have been given.
    inflate_status read(unsigned char* out, std::size_t n, std::size_t& got);

    /// As read(), but gives the n bytes where they lie in the inflater's own memory when they do (in
    /// `data`, good until the next call), and otherwise copies them to `scratch` (n bytes) and points
    /// `data` there.
    inflate_status view(std::size_t n, const unsigned char*& data, std::size_t& got, unsigned char* scratch);

    /// Decompresses and drops the rest of the stream, checking it to its end: end when all was well.
    inflate_status finish();

    /// Begins another stream from the source, keeping the buffers (for many small streams in a row).
    void restart();

    /// True unless the buffers could not be allocated (then read() gives nothing).
    bool fits() const { return state_ != nullptr; }

  private:
    struct state;
    std::unique_ptr<state> state_;
};

/// Adler-32 of n bytes, continuing from `adler` (1 to start).
std::uint32_t adler32_update(std::uint32_t adler, const unsigned char* p, std::size_t n);
