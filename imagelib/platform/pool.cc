#include "imagelib/platform/pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "imagelib/imagelib.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

namespace {

// ---- the processors ----

// The bytes of a small file (a few KiB of /proc or /sys), or nothing when it cannot be read.
std::string file_text(const std::string& path) {
    std::string text;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return text;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, n);
    std::fclose(in);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

bool lists(std::string_view comma_list, std::string_view word) {
    const std::vector<std::string_view> words = split(comma_list, ',');
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A path as mountinfo writes it, with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// A whole number from 1 up at the start of `text` (after blanks), or 0.
std::uint64_t leading_number(std::string_view text) {
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    std::uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (n > std::numeric_limits<std::uint64_t>::max() / 10 - 1) return 0;
        n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return n;
}

// Processors allowed by a quota of `quota` over `period`, rounded up; 0 when there is none.
unsigned quota_processors(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    const std::uint64_t n = quota / period + (quota % period != 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(n, std::numeric_limits<unsigned>::max()));
}

// The quota set in the cgroup folder `folder`: v2's cpu.max ("max 100000" is none), else v1's
// cpu.cfs_quota_us (-1 is none) over cpu.cfs_period_us. 0 when there is none.
unsigned folder_quota(const std::string& folder, bool v2) {
    if (v2) {
        const std::string max = file_text(folder + "/cpu.max");
        const std::string_view line = std::string_view(max).substr(0, max.find('\n'));
        const std::vector<std::string_view> fields = split(line, ' ');  // views into `max`
        if (fields.size() < 2 || fields[0] == "max") return 0;
        return quota_processors(leading_number(fields[0]), leading_number(fields[1]));
    }
    const std::string quota = file_text(folder + "/cpu.cfs_quota_us");
    if (quota.empty() || quota[0] == '-') return 0;
    return quota_processors(leading_number(quota), leading_number(file_text(folder + "/cpu.cfs_period_us")));
}

// The least quota of the cgroup `path` and those above it, in the hierarchy mounted at `mount_point`
// from its folder `mount_root`; 0 when none sets one.
unsigned hierarchy_quota(std::string_view path, const std::string& mount_root, const std::string& mount_point,
                         bool v2) {
    // Within the mount: the path below the mount's root (all of it where the mount shows the whole tree).
    std::string below(path);
    if (mount_root != "/") {
        if (below.compare(0, mount_root.size(), mount_root) == 0 &&
            (below.size() == mount_root.size() || below[mount_root.size()] == '/'))
            below.erase(0, mount_root.size());
        else
            below.clear();  // a path outside the mount (another namespace's view): the mount's own folder
    }
    unsigned least = 0;
    for (;;) {
        while (!below.empty() && below.back() == '/') below.pop_back();
        const unsigned quota = folder_quota(mount_point + below, v2);
        if (quota != 0 && (least == 0 || quota < least)) least = quota;
        if (below.empty()) return least;
        below.resize(below.rfind('/') == std::string::npos ? 0 : below.rfind('/'));
    }
}

// ---- the budget ----

// Threads working at once: `jobs` (0: processor_count()), of which `held` are held by stages beyond their
// calling threads.
struct budget {
    std::atomic<unsigned> jobs{0};
    std::atomic<unsigned> held{0};
};

budget process_budget;
thread_local budget* thread_budget = nullptr;  // the innermost pool_jobs_scope's, for this thread's stages

// Counts the forks this process has come from: threads held before a fork are not the child's to give
// back (the threads holding them are not in the child).
std::atomic<unsigned> generation{0};

#ifndef _WIN32
// A fork waits until the processors have been counted, so that no child is forked while another thread is
// counting them (the child's first stage would wait for that count for ever).
void count_before_fork() {
    (void)processor_count();
}
void start_afresh_in_child() {
    process_budget.held.store(0, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_relaxed);
}
const bool child_starts_afresh = [] {
    return pthread_atfork(count_before_fork, nullptr, start_afresh_in_child) == 0;
}();
#endif

budget& current_budget() {
    return thread_budget ? *thread_budget : process_budget;
}

unsigned jobs_of(const budget& b) {
    const unsigned jobs = b.jobs.load(std::memory_order_relaxed);
    return jobs ? jobs : processor_count();
}

// Up to `wanted` threads held from `b`; how many.
unsigned hold(budget& b, unsigned wanted) {
    const unsigned limit = jobs_of(b) - 1;  // the calling thread is one of the jobs
    unsigned held = b.held.load(std::memory_order_relaxed);
    for (;;) {
        const unsigned n = held >= limit ? 0 : std::min(wanted, limit - held);
        if (n == 0) return 0;
        if (b.held.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return n;
    }
}

// Threads held from the thread's budget for one stage, given back when it ends.
class held_threads {
  public:
    explicit held_threads(unsigned wanted)
        : budget_(current_budget()), born_(generation.load(std::memory_order_relaxed)), n_(hold(budget_, wanted)) {}
    ~held_threads() { give_back(n_); }
    held_threads(const held_threads&) = delete;
    held_threads& operator=(const held_threads&) = delete;

    unsigned count() const { return n_; }
    void give_back(unsigned n) {
        if (n == 0) return;
        n_ -= n;
        if (generation.load(std::memory_order_relaxed) == born_) budget_.held.fetch_sub(n, std::memory_order_relaxed);
    }

  private:
    budget& budget_;
    const unsigned born_;
    unsigned n_;
};

// What the workers of one stage share.
struct stage {
    pm_output_form form;         // the calling thread's writers'
    budget* thread_budget;       // the calling thread's, its workers' too
    std::atomic<unsigned> count{0};  // the workers, once every thread has started (0 until then)
    // The gate the started threads wait at until count is set: a lock and a condition, not the atomic's own
    // wait, which some runtimes' fallbacks (without a futex: MinGW's) can leave waiting for ever.
    std::mutex gate;
    std::condition_variable opened;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> failures{0};
    // Each worker's first failure and its rank (lower first); a worker stops at its first.
    struct failure {
        std::uint64_t rank = std::numeric_limits<std::uint64_t>::max();
        std::exception_ptr error;
    };
    std::vector<failure> failed;
};

}  // namespace

unsigned count_processors(std::span<const std::uint64_t> mask, std::string_view self_cgroup,
                          std::string_view mountinfo) {
    unsigned n = 0;
    for (const std::uint64_t word : mask) n += static_cast<unsigned>(std::popcount(word));
    n = std::max(n, 1u);

    for (std::size_t at = 0, end; at < mountinfo.size(); at = end + 1) {
        end = std::min(mountinfo.find('\n', at), mountinfo.size());
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        const std::string_view line = mountinfo.substr(at, end - at);
        if (line.find(" - cgroup") == std::string_view::npos) continue;
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const bool v2 = dash[1] == "cgroup2";
        if (!v2 && !(dash[1] == "cgroup" && lists(dash[3], "cpu"))) continue;
        for (const std::string_view group : split(self_cgroup, '\n')) {
            // hierarchy:controllers:path, v2's with no controllers
            const std::size_t first = group.find(':'), second = group.find(':', first + 1);
            if (first == std::string_view::npos || second == std::string_view::npos) continue;
            const std::string_view controllers = group.substr(first + 1, second - first - 1);
            if (v2 ? !controllers.empty() || group.substr(0, first) != "0" : !lists(controllers, "cpu")) continue;
            const unsigned quota =
                hierarchy_quota(group.substr(second + 1), unescaped(fields[3]), unescaped(fields[4]), v2);
            if (quota != 0) n = std::min(n, quota);
        }
    }
    return n;
}

unsigned processor_count() {
    static const unsigned count = [] {
#if defined(__linux__)
        // Room for the processors the kernel may have, doubled until the mask fits.
        std::vector<std::uint64_t> words;
        for (std::size_t processors = 1024; processors <= (std::size_t{1} << 20); processors *= 2) {
            cpu_set_t* set = CPU_ALLOC(processors);
            if (!set) break;
            const std::size_t bytes = CPU_ALLOC_SIZE(processors);
            CPU_ZERO_S(bytes, set);
            if (sched_getaffinity(0, bytes, set) == 0) {
                words.assign(processors / 64, 0);
                for (std::size_t p = 0; p < processors; ++p)
                    if (CPU_ISSET_S(p, bytes, set)) words[p / 64] |= std::uint64_t{1} << (p % 64);
                CPU_FREE(set);
                break;
            }
            CPU_FREE(set);
            if (errno != EINVAL) break;
        }
        if (words.empty()) {
            const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
            words.push_back(n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
        }
        return count_processors(words, file_text("/proc/self/cgroup"), file_text("/proc/self/mountinfo"));
#elif defined(_WIN32)
        DWORD_PTR process_mask = 0, system_mask = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) || process_mask == 0)
            return std::max(1u, std::thread::hardware_concurrency());
        const std::uint64_t word = process_mask;
        return count_processors(std::span(&word, 1), "", "");
#else
        return std::max(1u, std::thread::hardware_concurrency());
#endif
    }();
    return count;
}

void set_pool_jobs(unsigned jobs) {
    process_budget.jobs.store(jobs, std::memory_order_relaxed);
}

unsigned pool_jobs() {
    return jobs_of(current_budget());
}

pool_jobs_scope::pool_jobs_scope(unsigned jobs) : budget_(nullptr), before_(thread_budget) {
    if (jobs == 0) return;
    budget* own = new budget;
    own->jobs.store(jobs, std::memory_order_relaxed);
    budget_ = own;
    thread_budget = own;
}

pool_jobs_scope::~pool_jobs_scope() {
    if (!budget_) return;
    thread_budget = static_cast<budget*>(before_);
    delete static_cast<budget*>(budget_);
}

namespace {

// Runs one worker's share, one(stage, worker), as the stage's: in its writers' form and budget, with reports
// caught and the failure kept under the rank one() last set in the worker's slot (or, where it set none,
// the order of failing).
template <class One>
void guarded(stage& s, unsigned index, const One& one) {
    const pm_use_output_form form(s.form);
    const pm_catch_reports caught;
    budget* const before = thread_budget;
    thread_budget = s.thread_budget;
    try {
        one(s, pool_worker{index, s.count.load(std::memory_order_acquire)});
    } catch (...) {
        stage::failure& failure = s.failed[index];
        if (failure.rank == std::numeric_limits<std::uint64_t>::max()) failure.rank = s.failures.fetch_add(1);
        failure.error = std::current_exception();
        s.stop.store(true, std::memory_order_relaxed);
    }
    thread_budget = before;
}

// Runs one(stage, worker) on the calling thread and on as many threads more, up to wanted - 1, as the budget has free
// and the system starts, all started before any runs; then reports the failure of least rank.
template <class One>
void run_workers(unsigned wanted, const One& one) {
    stage s;
    s.form = pm_current_output_form();
    s.thread_budget = thread_budget;
    held_threads held(wanted - 1);
    const unsigned extra = held.count();
    s.failed.resize(extra + 1);
    std::vector<std::thread> threads;
    threads.reserve(extra);
    for (unsigned i = 1; i <= extra; ++i) {
        try {
            threads.emplace_back([&s, &one, i] {
                {
                    std::unique_lock<std::mutex> lock(s.gate);
                    s.opened.wait(lock, [&s] { return s.count.load(std::memory_order_acquire) != 0; });
                }
                guarded(s, i, one);
            });
        } catch (...) {
            // The system will not start another (a task limit, memory): the stage goes on without it.
            held.give_back(extra - static_cast<unsigned>(threads.size()));
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(s.gate);
        s.count.store(static_cast<unsigned>(threads.size()) + 1, std::memory_order_release);
    }
    s.opened.notify_all();
    guarded(s, 0, one);
    for (std::thread& thread : threads) thread.join();

    const stage::failure* first = nullptr;
    for (const stage::failure& failure : s.failed)
        if (failure.error && (!first || failure.rank < first->rank)) first = &failure;
    if (first) pool_raise(first->error);
}

}  // namespace

void pool_raise(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const pm_failure& report) {
        if (!pm_reports_caught()) pm_end_run(report.line.c_str(), report.status);
        throw;
    }
}

void pool_detail::run(unsigned wanted, call call, void* work) {
    if (wanted <= 1 || pool_jobs() <= 1) {
        call(work, pool_worker{0, 1});
        return;
    }
    run_workers(wanted, [call, work](stage&, pool_worker worker) { call(work, worker); });
}

void pool_detail::for_each(std::size_t items, unsigned wanted, item_call call, void* work) {
    if (items == 0) return;
    wanted = static_cast<unsigned>(std::min<std::size_t>(wanted, items));
    if (wanted <= 1 || pool_jobs() <= 1) {
        for (std::size_t i = 0; i < items; ++i) call(work, i, pool_worker{0, 1});
        return;
    }
    std::atomic<std::size_t> next{0};
    run_workers(wanted, [&](stage& s, pool_worker worker) {
        for (std::size_t i; !s.stop.load(std::memory_order_relaxed) &&
                            (i = next.fetch_add(1, std::memory_order_relaxed)) < items;) {
            s.failed[worker.index].rank = i;  // a failure's rank is its item's
            call(work, i, worker);
        }
    });
}
