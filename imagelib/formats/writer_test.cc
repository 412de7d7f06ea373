/*
 * Writes images through the row interface to temporary files, then checks the header, the pixels
 * that read_image gives back, or the raw bytes. The anymap tests share one helper, which writes,
 * flushes, rewinds and reads. The PNG test instead chooses its form for this thread and changes
 * the pool's job count between files. Both must flush the writer's buffer and then the stream
 * before they go back to the start of the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imagelib/formats/anymap_reader.h"
#include "imagelib/imagelib.h"
#include "imagelib/platform/internal.h"
#include "imagelib/platform/pool.h"

namespace {

// Writes rows of gray values as PGM and reads them back.
std::vector<rgb_triple> round_trip(const std::vector<std::vector<gray>>& rows, gray maxval, bool plain,
                                   std::string* header) {
    FILE* f = std::tmpfile();
    // The first row's width stands for all, so there must be at least one row and all must be
    // equally long.
    const int width = static_cast<int>(rows[0].size());
    pgm_writepgminit(f, width, static_cast<int>(rows.size()), maxval, plain);
    for (const auto& row : rows) pgm_writepgmrow(f, row.data(), width, maxval, plain);
    imagelib_internal::flush_output(f);  // what pm_close writes before closing
    std::fflush(f);
    std::rewind(f);
    // The last byte stays zero, so the text is always ended. A zero sample in a raw raster ends it
    // sooner.
    char text[32] = {};
    std::fread(text, 1, sizeof text - 1, f);
    *header = text;
    std::rewind(f);
    pixel_image image;
    const read_result result = read_image(f, image);
    std::fclose(f);
    EXPECT_EQ("", result.message);
    std::vector<rgb_triple> pixels;
    for (std::size_t i = 0; i < image.pixel_count(); ++i) pixels.push_back(image.color_at(i));
    return pixels;
}

TEST(Writer, RowsReadBackAsWritten) {
    for (bool plain : {false, true}) {
        // 255 is the last maxval with one byte a raw sample, 256 the first with two.
        for (gray maxval : {1u, 254u, 255u, 256u, 65535u}) {
            for (int width : {1, 3, 100000}) {  // the widest is larger than the writer's buffer
                std::vector<std::vector<gray>> rows(2, std::vector<gray>(width));
                std::vector<rgb_triple> expected;
                for (auto& row : rows) {
                    // 7919 is odd, so any 256 columns in a row take all 256 remainders. The
                    // remainder 255 gives maxval itself: 255 * 65535 / 255 = 65535.
                    for (int x = 0; x < width; ++x) {
                        // At most 256 values, across the whole range.
                        row[x] = static_cast<gray>((x * 7919u + (&row - &rows[0])) % 256 * maxval / 255);
                        expected.push_back({row[x], row[x], row[x]});
                    }
                }
                std::string header;
                EXPECT_EQ(expected, round_trip(rows, maxval, plain, &header))
                    << (plain ? "plain" : "raw") << " maxval " << maxval << " width " << width;
                EXPECT_EQ(plain ? "P2" : "P5", header.substr(0, 2));
            }
        }
    }
}

TEST(Writer, MaxvalZeroIsWrittenAsOne) {
    std::string header;
    EXPECT_EQ((std::vector<rgb_triple>{{0, 0, 0}, {0, 0, 0}}), round_trip({{0, 0}}, 0, false, &header));
    EXPECT_EQ(0u, header.find("P5\n2 1\n1\n"));
}

// A large PNG's deflate pieces go to as many workers as the budget gives: the file is the same byte for
// byte whatever their number, and reads back as written.
TEST(Writer, APngIsTheSameForAnyNumberOfWorkers) {
    const pm_use_output_form png({.png = true});
    for (const gray maxval : {9u, 300u}) {
        const int width = 3001, height = 2000;  // 6 and 12 MiB of 8 and 16-bit rows: several workers
        std::vector<gray> samples;
        // A maxval of 9 gives 10 values in steps of 1; 300 gives 200 values, also in steps of 1,
        // written as 16-bit samples.
        const gray values = std::min(maxval + 1, 200u), step = maxval / (values - 1);  // at most 200 colours
        // Runs of 97 equal samples, with each 1009th sample moved by i % 13 to break them: for
        // maxval 9, sample 1009 is (10 + 8) % 10 = 8 among zeros.
        for (int i = 0; i < width * height; ++i)
            samples.push_back((i / 97 + i % 13 * (i % 1009 == 0)) % values * step);
        std::string first;
        for (const unsigned jobs : {1u, 2u, 3u, 7u, 40u}) {
            // Set before the header is written, since the writer settles its workers and batch
            // size there.
            set_pool_jobs(jobs);
            FILE* f = std::tmpfile();
            pgm_writepgminit(f, width, height, maxval, 0);
            for (int y = 0; y < height; ++y)
                pgm_writepgmrow(f, samples.data() + std::size_t{1} * y * width, width, maxval, 0);
            // The last sample has already finished the PNG, so no deflating is left for the pool.
            set_pool_jobs(0);
            imagelib_internal::flush_output(f);
            std::fflush(f);
            std::string bytes(static_cast<std::size_t>(std::ftell(f)), '\0');
            std::rewind(f);
            ASSERT_EQ(bytes.size(), std::fread(bytes.data(), 1, bytes.size(), f));
            // One job must come first in the list, as its bytes are what the others are compared
            // with.
            if (jobs == 1) {
                first = bytes;
                std::rewind(f);
                pixel_image image;
                EXPECT_EQ("", read_image(f, image).message);
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < image.pixel_count(); ++i)
                    wrong += !(image.color_at(i) == rgb_triple{samples[i], samples[i], samples[i]});
                EXPECT_EQ(0u, wrong) << "maxval " << maxval;
            }
            std::fclose(f);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file.
            EXPECT_TRUE(bytes == first) << "maxval " << maxval << ", jobs " << jobs;
        }
    }
}

}  // namespace
