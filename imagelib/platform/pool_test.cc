/*
 * Checks how many processors are counted and how stages share the thread budget. The counting test
 * writes made-up cgroup files to a temporary folder and hands count_processors mount text pointing
 * there, so expected numbers do not depend on the machine. The stage tests set the process's
 * budget, run pool_run or pool_for_each with lambdas that record threads, counts and items, and
 * compare those records after the stage has returned. Tests that fork or lower limits do so in a
 * child, whose exit status carries the result back.
 */
#include "imagelib/platform/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/platform/platform.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// count_processors reads it.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(ProcessorCount, AffinityMaskLoweredByTheQuotaOfTheCgroupAndThoseAboveIt) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    const fs::path root = fs::temp_directory_path() / ("pool_test_" + std::to_string(process_id()));
    fs::remove_all(root);
    const std::string v2 = (root / "v2").string(), v1 = (root / "v1").string();
    // v2: the process in /a/b; v1: in /a/b of the cpu hierarchy, mounted from the container's /kube.
    const std::string mountinfo = "30 1 0:26 / " + v2 + " rw - cgroup2 cgroup2 rw\n" + "31 1 0:27 /kube " + v1 +
                                  " rw - cgroup cgroup rw,cpu,cpuacct\n" +
                                  "32 1 0:28 / /elsewhere rw - cgroup cgroup rw,memory\n";
    // The v1 path loses the mount's root: /kube/a/b becomes /a/b below the v1 folder, where the
    // rows put their files. The memory line names no cpu controller and is passed over.
    const std::string self_v2 = "0::/a/b\n", self_v1 = "4:cpu,cpuacct:/kube/a/b\n3:memory:/m\n";
    const std::vector<std::uint64_t> eight = {0xff}, one = {0x1}, spread = {0x8000000000000001ull, 0x3};

    struct row {
        const char* what;
        std::vector<std::string> files;  // path, text, path, text...
        std::string self;
        std::vector<std::uint64_t> mask;
        unsigned expected;
    };
    // In the "least of the hierarchy" row, /a allows 200000 / 50000 = 4 and /a/b half a processor,
    // rounded up to 1, so 1 wins. In the last row neither /a/b nor /a has files, and the walk up
    // ends at the mount's own folder with 400000 / 100000 = 4.
    const std::vector<row> rows = {
        {"no cgroup", {}, "", eight, 8},
        {"mask of two words", {}, "", spread, 4},
        {"empty mask", {}, "", {}, 1},
        {"v2 quota of 1.5, rounded up", {"v2/a/b/cpu.max", "150000 100000\n"}, self_v2, eight, 2},
        {"v2 max", {"v2/a/b/cpu.max", "max 100000\n"}, self_v2, eight, 8},
        {"v2 quota above", {"v2/a/cpu.max", "300000 100000\n", "v2/a/b/cpu.max", "max 100000\n"}, self_v2, eight, 3},
        {"v2 least of the hierarchy", {"v2/a/cpu.max", "200000 50000\n", "v2/a/b/cpu.max", "50000 100000\n"},
         self_v2, eight, 1},
        {"v2 quota beyond the mask", {"v2/a/b/cpu.max", "1600000 100000\n"}, self_v2, one, 1},
        {"v2 files for another cgroup", {"v2/c/cpu.max", "100000 100000\n"}, self_v2, eight, 8},
        {"v1 quota of 1.5", {"v1/a/b/cpu.cfs_quota_us", "150000\n", "v1/a/b/cpu.cfs_period_us", "100000\n"},
         self_v1, eight, 2},
        {"v1 none (-1)", {"v1/a/b/cpu.cfs_quota_us", "-1\n", "v1/a/b/cpu.cfs_period_us", "100000\n"}, self_v1, eight,
         8},
        {"v1 at the mount's root", {"v1/cpu.cfs_quota_us", "400000\n", "v1/cpu.cfs_period_us", "100000\n"}, self_v1,
         eight, 4},
    };
    for (const row& r : rows) {
        // Each row starts from an empty folder, since a quota file left by an earlier row would
        // lower the count of a later one.
        fs::remove_all(root);
        fs::create_directories(root);
        for (std::size_t f = 0; f + 1 < r.files.size(); f += 2) write_text(root / r.files[f], r.files[f + 1]);
        EXPECT_EQ(r.expected, count_processors(r.mask, r.self, mountinfo)) << r.what;
    }
    fs::remove_all(root);
    EXPECT_GE(processor_count(), 1u);
}

// Sets the process's budget for one test.
struct jobs_for_test {
    explicit jobs_for_test(unsigned jobs) { set_pool_jobs(jobs); }
    // Goes back to 0, the processor count, and not to the value before, so these must not be
    // nested.
    ~jobs_for_test() { set_pool_jobs(0); }
};

// Counts the threads inside at once.
struct occupancy {
    std::atomic<int> now{0}, most{0};
    void enter() {
        const int n = ++now;
        // A failed exchange reloads m, so the loop ends once this thread's n is stored or another
        // thread has recorded at least as many.
        for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
        }
        // Staying inside for a while makes threads overlap, so that a count above the budget would
        // show in `most`.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void leave() { --now; }
};

TEST(Pool, EachItemOnceOnNoMoreThreadsThanTheBudgetAcrossNestedStages) {
    for (const unsigned jobs : {1u, 2u, 3u, 7u}) {
        const jobs_for_test budget(jobs);
        std::vector<std::atomic<int>> done(40 * 5);
        occupancy inside;
        std::set<std::thread::id> threads;
        std::mutex m;
        const std::thread::id caller = std::this_thread::get_id();
        // Both stages ask for more than any budget here, so the budget sets the limit. With 7 jobs
        // the outer stage holds 6 threads until it ends, and each inner stage finds none free and
        // runs on its caller alone.
        pool_for_each(40, 64, [&](std::size_t outer, pool_worker worker) {
            EXPECT_LT(worker.index, worker.count);
            // An inner stage gets only what the outer one left.
            pool_for_each(5, 64, [&](std::size_t inner, pool_worker) {
                inside.enter();
                ++done[outer * 5 + inner];
                {
                    const std::lock_guard<std::mutex> hold(m);
                    threads.insert(std::this_thread::get_id());
                }
                inside.leave();
            });
        });
        for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(1, done[i]) << "item " << i << ", jobs " << jobs;
        EXPECT_LE(inside.most, static_cast<int>(jobs)) << jobs;
        EXPECT_LE(threads.size(), jobs) << jobs;
        if (jobs == 1) {
            EXPECT_EQ(caller, *threads.begin());
        }
    }
}

TEST(Pool, WorkersStartTogetherAndAScopeSetsTheirShare) {
    const jobs_for_test budget(4);
    std::atomic<unsigned> arrived{0}, counted{0};
    pool_run(4, [&](pool_worker worker) {
        counted = worker.count;
        // Each waits for all: a worker that were not started would hang the test.
        ++arrived;
        while (arrived < worker.count) std::this_thread::yield();
    });
    EXPECT_EQ(4u, counted);
    EXPECT_EQ(4u, arrived);

    const pool_jobs_scope share(1);
    EXPECT_EQ(1u, pool_jobs());
    // No lock is needed around this set: with a share of 1 the calls are made one after another on
    // the calling thread.
    std::set<std::thread::id> threads;
    pool_for_each(20, 8, [&](std::size_t, pool_worker) { threads.insert(std::this_thread::get_id()); });
    EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, threads);
}

TEST(Pool, TheFailureOfTheLowestItemReachesTheCallerAndEndsTheOthers) {
    for (const unsigned jobs : {1u, 2u, 7u}) {
        const jobs_for_test budget(jobs);
        std::atomic<std::size_t> taken{0};
        std::vector<std::atomic<int>> done(100);
        try {
            const pm_catch_reports caught;
            // Items are taken in order, and a worker that has taken one calls it without looking
            // at the stop flag again. So 37 runs even if 38 fails first, and its lower rank makes
            // it the failure reported.
            pool_for_each(100, 16, [&](std::size_t item, pool_worker) {
                ++taken;
                if (item == 37 || item == 38 || item == 80) pm_error("item %zu failed", item);
                // Slows the taking, so that the stop flag is seen long before the 100 items run
                // out.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++done[item];
            });
            ADD_FAILURE() << "no failure, jobs " << jobs;
        } catch (const pm_failure& failure) {
            EXPECT_EQ("item 37 failed", failure.message()) << jobs;
        }
        for (std::size_t i = 0; i < 37; ++i) EXPECT_EQ(1, done[i]) << "item " << i << ", jobs " << jobs;
        EXPECT_LT(taken, 100u) << jobs;  // the failure stopped the taking
    }
    // Where reports are not caught, the failure ends the run from the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_pool_jobs(4);
            pool_run(4, [](pool_worker worker) {
                if (worker.index == 3) pm_error("worker failed");
            });
        },
        ::testing::ExitedWithCode(1), "worker failed");
}

#ifndef _WIN32
// Runs `child` in a forked child, which exits with its result; the child's exit status.
template <class Child>
int in_child(Child child) {
    // The child leaves by _exit, which skips exit handlers and does not flush output buffers
    // copied from the parent.
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives 100 plus its number (111 for signal 11), apart from the small codes
    // the children return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Pool, AChildForkedWhileAStageRunsHasTheWholeBudget) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked with threads running";
#endif
    const jobs_for_test budget(4);
    std::atomic<bool> started{false}, release{false};
    std::thread stage([&] {
        pool_run(4, [&](pool_worker) {
            started = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!started) std::this_thread::yield();
    // By the time `started` is set the parent's stage has held its 3 threads, and the fork copies
    // that count. Unless the child set it back to 0, its own stage would find 3 of 3 held and run
    // with one worker.
    const int status = in_child([] {
        unsigned count = 0;
        pool_run(4, [&](pool_worker worker) {
            if (worker.index == 0) count = worker.count;
        });
        return count == 4 ? 0 : 1;
    });
    release = true;
    stage.join();
    EXPECT_EQ(0, status);
}

TEST(Pool, AThreadTheSystemWillNotStartMeansFewerWorkers) {
    const jobs_for_test budget(8);
    // The limits and the user change in the child only. The group is given up before the user,
    // because setgid needs the rights that setuid drops.
    const int status = in_child([] {
        // A task limit of one: root is exempt from it, so the child first gives up root.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
        const rlimit one = {1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) return 2;
        std::vector<int> done(50);
        unsigned most = 0;
        // The stage holds 7 threads, the first start throws, all 7 are given back, and the calling
        // thread does the 50 items with a worker count of 1.
        pool_for_each(50, 8, [&](std::size_t item, pool_worker worker) {
            ++done[item];
            most = std::max(most, worker.count);
        });
        for (const int d : done)
            if (d != 1) return 1;
        // The codes tell the outcomes apart: 1 for an item not done exactly once, 2 for limits
        // that could not be set, 3 for a thread that started after all.
        return most == 1 ? 0 : 3;
    });
    if (status == 2) GTEST_SKIP() << "this machine cannot set a task limit for the test's process";
    EXPECT_EQ(0, status);
}
#endif

}  // namespace
