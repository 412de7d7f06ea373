#include "imagelib/formats/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The pieces' blocks, ended by deflate_end, decompressed by zlib as raw deflate.
std::vector<unsigned char> inflated(std::vector<unsigned char> blocks, std::size_t expected) {
    blocks.insert(blocks.end(), deflate_end, deflate_end + 2);
    std::vector<unsigned char> out(expected + 1);
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit2(&z, -15));
    z.next_in = blocks.data();
    z.avail_in = static_cast<uInt>(blocks.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, inflate(&z, Z_FINISH));
    EXPECT_EQ(0u, z.avail_in) << "bytes after the end";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Runs of one byte of these lengths, each a value apart from the one before.
std::vector<unsigned char> runs(const std::vector<std::size_t>& lengths) {
    std::vector<unsigned char> bytes;
    unsigned char v = 0;
    for (std::size_t length : lengths) bytes.insert(bytes.end(), length, v += 37);
    return bytes;
}

// Runs that end at every place in and around the 32 bytes the run finder looks at together, runs of 2
// (no match) and 3 (the shortest), runs past the longest match (258), and bytes without runs, in one
// piece and in several; each read back by zlib as written.
TEST(Deflate, PiecesReadBackByZlib) {
    std::mt19937 random(7);
    std::vector<unsigned char> noise(100000);
    for (auto& b : noise) b = static_cast<unsigned char>(random());
    std::vector<unsigned char> mixed;
    for (int k = 0; k < 3000; ++k)
        mixed.insert(mixed.end(), 1 + random() % 70, static_cast<unsigned char>(random() % 5));
    // After 0 to 40 bytes that repeat nothing, a run of 4 to 8 (a match of 3 to 7), and so on.
    std::vector<std::size_t> literals_then_run;
    for (std::size_t before = 0; before <= 40; ++before) {
        literals_then_run.insert(literals_then_run.end(), before, 1);
        literals_then_run.push_back(4 + before % 5);
    }
    struct {
        const char* what;
        std::vector<unsigned char> bytes;
        unsigned unit;
    } cases[] = {
        {"nothing", {}, 1},
        {"one byte", {9}, 1},
        {"under 32 bytes", runs({1, 2, 3, 4, 5}), 1},
        {"a run to the end of the 32", runs({1, 31, 5}), 1},
        {"a run one short of the end of the 32", runs({1, 30, 40}), 1},
        {"a run from the 30th byte of the 32", runs({30, 3, 1, 2, 60}), 1},
        {"a run on past the 32, to 258 and past it", runs({5, 258, 1, 259, 1, 600, 33, 64}), 1},
        {"a short run after every number of bytes that repeat nothing", runs(literals_then_run), 1},
        {"runs of 2 and 3 only", runs({2, 3, 2, 3, 2, 2, 3, 3, 2, 3, 2, 3, 2, 2, 3, 3, 2, 3, 2, 3}), 1},
        {"bytes without runs (stored)", noise, 1},
        {"short runs of few values", mixed, 1},
        {"16-bit samples", runs({1, 2, 64, 3, 300, 7, 1}), 2},
    };
    for (const auto& c : cases) {
        for (std::size_t pieces : {1, 3}) {
            std::vector<unsigned char> blocks;
            const std::size_t size = c.bytes.size();
            for (std::size_t k = 0; k < pieces; ++k) {
                const std::size_t from = size * k / pieces, to = size * (k + 1) / pieces;
                if (from < to || size == 0) deflate_piece(c.bytes.data() + from, to - from, c.unit, blocks);
            }
            EXPECT_EQ(c.bytes, inflated(blocks, size)) << c.what << ", " << pieces << " piece(s)";
        }
    }
}

}  // namespace
