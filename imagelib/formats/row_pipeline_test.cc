#include "imagelib/formats/row_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

// A failure on either thread ends both: the decoding thread can always be joined, and the taker learns
// why. (Were it not so, these tests would hang.)
TEST(RowPipeline, AFailureOnEitherThreadEndsBoth) {
    constexpr std::size_t stride = 200000;  // one row a block, so that the decoder is ahead by a block
    constexpr std::uint64_t rows = 50;
    const auto decode = [](unsigned char* row, const unsigned char*) {
        std::memset(row, 7, stride);
        return row_status{};
    };

    // The taker runs out of memory (as switching to levels may) at row 3: the exception reaches the
    // caller, and the decoder, waiting for a block to be taken, is stopped.
    {
        row_pipeline pipe(stride);
        ASSERT_TRUE(pipe.fits());
        std::thread decoder([&] { pipe.produce(rows, decode); });
        int taken = 0;
        EXPECT_THROW(pipe.consume([&](const unsigned char*) {
            if (++taken == 3) throw std::bad_alloc();
            return true;
        }),
                     std::bad_alloc);
        decoder.join();
        EXPECT_EQ(3, taken);
    }
    // The taker stops at row 5.
    {
        row_pipeline pipe(stride);
        std::thread decoder([&] { pipe.produce(rows, decode); });
        int taken = 0;
        EXPECT_FALSE(pipe.consume([&](const unsigned char*) { return ++taken < 5; }));
        decoder.join();
        EXPECT_EQ(5, taken);
    }
    // The decoder fails at row 4, by a row that does not decode or by an exception: the rows before it
    // are taken, then the failure.
    for (const bool throws : {false, true}) {
        row_pipeline pipe(stride);
        std::uint64_t decoded = 0;
        std::thread decoder([&] {
            pipe.produce(rows, [&](unsigned char* row, const unsigned char* before) {
                if (++decoded == 4) {
                    if (throws) throw std::bad_alloc();
                    return row_status{inflate_status::input_ended};
                }
                return decode(row, before);
            });
        });
        int taken = 0;
        EXPECT_FALSE(pipe.consume([&](const unsigned char* row) {
            EXPECT_EQ(7, row[stride - 1]);
            ++taken;
            return true;
        }));
        decoder.join();
        EXPECT_EQ(3, taken);
        EXPECT_EQ(throws, pipe.failure().out_of_memory);
        EXPECT_EQ(throws ? inflate_status::ok : inflate_status::input_ended, pipe.failure().stream);
    }
}

}  // namespace
