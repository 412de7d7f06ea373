// The threads of the library: one budget of threads working at once, from which every parallel stage takes
// its workers, and where the number of processors is read. No stage starts threads of its own.
//
// A stage asks for up to n workers and gets at least one, the calling thread; the others are threads
// started for the stage and joined before it returns, each held from the budget meanwhile. The budget is
// shared by every stage of the process at once: a stage that runs on a worker of another (an image of
// many converted at once) gets only what the others left, so that threads never outnumber the budget,
// while a stage alone (one large image) may have all of it. A thread the system will not start means
// fewer workers, never a failure. Nothing is kept between stages but the count of threads held, which a
// child after fork starts afresh: a child converts as its parent did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>

/// The processors this process may run on: those in its affinity mask, lowered to its cgroup's CPU quota
/// where one is set (rounded up); at least 1. Read once, at the first call.
unsigned processor_count();

/// The processors in the affinity mask `mask` (its words, processor 0 in bit 0 of the first), lowered to
/// the CPU quota of the cgroup named by `self_cgroup` (the text of /proc/self/cgroup) and of each cgroup
/// above it, found through `mountinfo` (the text of /proc/self/mountinfo): cgroup v2's cpu.max, v1's
/// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up. At least 1. What processor_count reads, given.
unsigned count_processors(std::span<const std::uint64_t> mask, std::string_view self_cgroup,
                          std::string_view mountinfo);

/// Sets the process's budget: at most `jobs` threads work at once (from 1), or with 0 processor_count().
/// Set before the stages run.
void set_pool_jobs(unsigned jobs);

/// The budget in force on the calling thread: that of the innermost pool_jobs_scope of the stage it works
/// for, or the process's.
unsigned pool_jobs();

/// While one lives, the stages the calling thread runs (and the stages their workers run) share a budget
/// of their own of `jobs` threads (0: the process's, as if there were none), in place of the process's:
/// for a caller whose own threads each run a call with its share (a task of a pool of T threads given 1).
class pool_jobs_scope {
  public:
    explicit pool_jobs_scope(unsigned jobs);
    ~pool_jobs_scope();
    pool_jobs_scope(const pool_jobs_scope&) = delete;
    pool_jobs_scope& operator=(const pool_jobs_scope&) = delete;

  private:
    void* budget_;  // the budget this scope made, or null
    void* before_;  // the thread's budget before it
};

/// A worker of a stage: its number (0, the calling thread, to count - 1) and the number of workers.
struct pool_worker {
    unsigned index;
    unsigned count;
};

/// Reports on the calling thread a failure caught on a worker, as pool_run reports its workers': a report
/// is thrown where the thread's reports are caught and otherwise ends the run; anything else is rethrown.
[[noreturn]] void pool_raise(std::exception_ptr failure);

namespace pool_detail {
using call = void (*)(void* work, pool_worker worker);
void run(unsigned wanted, call call, void* work);
using item_call = void (*)(void* work, std::size_t item, pool_worker worker);
void for_each(std::size_t items, unsigned wanted, item_call call, void* work);
}  // namespace pool_detail

/// Calls work(worker) once on each of up to `wanted` workers at once, all of them started before any is
/// called (so that they may wait on each other), and returns when every call has returned. Each worker
/// writes in the form the calling thread's writers produce. A failure (an exception, or a report) on any
/// worker is the stage's: once every call has returned, the first to fail is reported on the calling
/// thread as any report is (thrown where its reports are caught, otherwise ending the run). A worker
/// that must stop when another fails is told so by the stage's own means (as the row pipeline tells its
/// decoder).
template <class Work>
void pool_run(unsigned wanted, Work&& work) {
    pool_detail::run(
        wanted, [](void* w, pool_worker worker) { (*static_cast<Work*>(w))(worker); },
        const_cast<void*>(static_cast<const void*>(&work)));
}

/// Calls work(item, worker) once for each item from 0 to items - 1, on up to `wanted` workers (never more
/// than there are items), each taking the next item not yet taken, and returns when all are done. Once a
/// call fails no further item is taken; the failure reported (as pool_run reports) is that of the lowest
/// item that failed, which, since items are taken in order, is the one a single worker would have met
/// first. worker.index tells the worker apart, for state of its own.
template <class Work>
void pool_for_each(std::size_t items, unsigned wanted, Work&& work) {
    pool_detail::for_each(
        items, wanted,
        [](void* w, std::size_t item, pool_worker worker) { (*static_cast<Work*>(w))(item, worker); },
        const_cast<void*>(static_cast<const void*>(&work)));
}
