// Rows of an image handed from a thread that decodes them to one that takes them, in two blocks of whole
// rows: one filled while the other is taken.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "imagelib/formats/inflate.h"
#include "imagelib/platform/platform.h"

/// How decoding a row went: the stream's status, then its filter type; or memory ran short.
struct row_status {
    inflate_status stream = inflate_status::ok;
    bool bad_filter = false;
    bool out_of_memory = false;
    bool ok() const { return stream == inflate_status::ok && !bad_filter && !out_of_memory; }
};

/// Memory for `bytes` bytes of rows, committed only as it is written: a row as long as a header declares
/// costs what arrives of it, not what it declares. `zeroed`: all zeros (without touching memory that is
/// zero already), for the row before the first. False when the address space cannot hold it.
inline bool make_row_memory(byte_block& block, std::size_t bytes, bool zeroed = false) {
    return block.set_limit(bytes) && (zeroed ? block.reserve_zeroed(bytes) : block.reserve(bytes));
}

/// The rows of `stride` bytes each go from produce(), on the decoding thread, to consume(), on the taking
/// thread. A failure on either side ends both: a row that does not decode ends the rows handed over, and
/// a taker that stops (by returning false or by throwing) stops the decoding, so that the decoding
/// thread can always be joined. A block holds 256 KiB of rows: each handing over may wake a sleeping
/// thread, which costs tens of microseconds on a virtual machine (blocks of 128 KiB made the 8000 x 6000
/// chart's PNG 10 % slower; blocks of 512 KiB were no faster than 256, and took half a MiB more).
class row_pipeline {
  public:
    explicit row_pipeline(std::size_t stride)
        : stride_(stride), rows_per_block_(std::max<std::size_t>(1, (256 * 1024) / stride_)) {
        fits_ = make_row_memory(blocks_[0].bytes, rows_per_block_ * stride_) &&
                make_row_memory(blocks_[1].bytes, rows_per_block_ * stride_) &&
                make_row_memory(last_row_, stride_);
    }

    bool fits() const { return fits_; }

    /// Decodes `rows` rows by decode(row, row before or null for the first), block by block, until one
    /// fails or the taker stops. An exception from decode counts as memory run short.
    template <class Decode>
    void produce(std::uint64_t rows, Decode decode) {
        const unsigned char* before = nullptr;
        for (std::uint64_t n = 0, done = 0; done < rows; ++n) {
            block& b = blocks_[n % 2];
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || n - taken_ < 2; });
                if (stop_) return;
            }
            b.rows = 0;
            b.status = {};
            b.last = false;
            while (b.rows < rows_per_block_ && done < rows) {
                unsigned char* row = b.bytes.data() + b.rows * stride_;
                try {
                    b.status = decode(row, before);
                } catch (...) {
                    b.status.out_of_memory = true;
                }
                if (!b.status.ok()) break;
                before = row;
                ++b.rows;
                ++done;
            }
            // The next block's first row needs this one's last, which is about to be handed over.
            if (b.rows > 0) {
                std::memcpy(last_row_.data(), before, stride_);
                before = last_row_.data();
            }
            b.last = !b.status.ok() || done == rows;
            {
                const std::lock_guard<std::mutex> lock(m_);
                ++made_;
            }
            cv_.notify_all();
            if (b.last) return;
        }
    }

    /// Takes the rows in order by take(row), which returns false to stop. True when every row was taken.
    /// An exception from take stops the decoding and goes on to the caller.
    template <class Take>
    bool consume(Take take) {
        try {
            for (std::uint64_t n = 0;; ++n) {
                {
                    std::unique_lock<std::mutex> lock(m_);
                    cv_.wait(lock, [&] { return made_ > n; });
                }
                const block& b = blocks_[n % 2];
                for (std::size_t r = 0; r < b.rows; ++r) {
                    if (!take(b.bytes.data() + r * stride_)) {
                        halt();
                        return false;
                    }
                }
                failure_ = b.status;
                const bool last = b.last;
                {
                    const std::lock_guard<std::mutex> lock(m_);
                    ++taken_;
                }
                cv_.notify_all();
                if (last) return failure_.ok();
            }
        } catch (...) {
            halt();
            throw;
        }
    }

    /// Why the decoding stopped early.
    row_status failure() const { return failure_; }

  private:
    struct block {
        byte_block bytes;
        std::size_t rows = 0;
        row_status status;
        bool last = false;
    };

    void halt() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
    }

    std::size_t stride_;
    std::size_t rows_per_block_;
    bool fits_ = false;
    block blocks_[2];
    byte_block last_row_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t made_ = 0, taken_ = 0;
    bool stop_ = false;
    row_status failure_;
};
