#include "imagelib/platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Fills each buffer with its own byte, then checks every byte: buffers that overlapped would have
// overwritten each other.
void expect_apart(const std::vector<work_buffer>& buffers, const std::vector<std::size_t>& sizes) {
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        if (buffers[b]) std::memset(buffers[b].get(), static_cast<int>(b + 1), sizes[b]);
    }
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        if (!buffers[b]) continue;
        for (std::size_t i = 0; i < sizes[b]; ++i) {
            ASSERT_EQ(buffers[b][i], static_cast<unsigned char>(b + 1)) << "buffer " << b << " byte " << i;
        }
    }
}

TEST(WorkMemory, BuffersNeverOverlapAsTheyAreTakenAndGivenBackBeyondTheRegion) {
    // More than the region holds, of sizes that take one slot, a part of one, several and a part more.
    const std::size_t kib = 1024;
    std::vector<std::size_t> sizes;
    for (int round = 0; round < 6; ++round) {
        for (std::size_t size : {256 * kib, 64 * kib + 1, 200 * kib, 65 * kib, 512 * kib})
            sizes.push_back(size);
    }
    std::vector<work_buffer> buffers;
    for (std::size_t size : sizes) {
        buffers.push_back(new_work_buffer(size));
        ASSERT_TRUE(buffers.back());
    }
    expect_apart(buffers, sizes);

    // Give back every other one and take them again in another order of sizes: freed slots are reused
    // without running into the buffers still held.
    for (std::size_t b = 0; b < buffers.size(); b += 2) buffers[b].reset();
    for (std::size_t b = buffers.size(); b-- > 0;) {
        if (b % 2 == 0) {
            sizes[b] = sizes[(b + 3) % sizes.size()];
            buffers[b] = new_work_buffer(sizes[b]);
            ASSERT_TRUE(buffers[b]);
        }
    }
    expect_apart(buffers, sizes);
}

TEST(WorkMemory, ObjectsAreMadeAndDestroyedInTheRegionOrOnTheHeap) {
    struct counted {
        explicit counted(int& alive) : alive(alive) { ++alive; }
        ~counted() { --alive; }
        int& alive;
        unsigned char payload[100 * 1024] = {};
    };
    int alive = 0;
    {
        auto in_region = make_work_object<counted>(true, alive);
        auto on_heap = make_work_object<counted>(false, alive);
        EXPECT_EQ(alive, 2);
        EXPECT_NE(in_region.get(), on_heap.get());
    }
    EXPECT_EQ(alive, 0);
}

}  // namespace
