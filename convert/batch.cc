#include "convert/batch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "imagelib/platform/platform.h"
#include "imagelib/platform/pool.h"

namespace {

// The file name without its folder and its last extension.
std::string base_name(const std::string& path) {
    const std::size_t separator = path.find_last_of(platform_path_separators);
    std::string base = separator == std::string::npos ? path : path.substr(separator + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// Names as the file system compares them: without regard to letter case on Windows.
std::string name_key(std::string name) {
#ifdef _WIN32
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return name;
}

// The temporary file each writing worker is writing, removed if the run is interrupted: a name, complete
// before it is published here and left as it is until it is taken back, so that the signal handler reads
// only whole names, with one atomic load each. The slots, one a worker, are made before the workers start
// and kept to the end of the process (a signal may come at any moment).
std::atomic<std::atomic<const char*>*> pending_temp{nullptr};
std::atomic<std::size_t> pending_slots{0};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::atomic<const char*>*>::is_always_lock_free);

// Creating a temporary file and publishing its name, and renaming it and taking its name back, are each
// one step that a signal must not split (or a file is left that no slot names): a step is made with the
// signals blocked on its thread, counted while it is in flight, and not begun once the handler has begun,
// which waits for those in flight before it removes the files named.
std::atomic<bool> stopping{false};
std::atomic<int> steps_in_flight{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

class uninterrupted_step {
  public:
    explicit uninterrupted_step(bool guarded) : guarded_(guarded) {
        if (!guarded_) return;
#ifndef _WIN32
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
        pthread_sigmask(SIG_BLOCK, &blocked, &before_);
#endif
        ++steps_in_flight;
        if (stopping) {
            // The handler is removing the files and ends the process once it has.
            --steps_in_flight;
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    ~uninterrupted_step() {
        if (!guarded_) return;
        --steps_in_flight;
#ifndef _WIN32
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
#endif
    }
    uninterrupted_step(const uninterrupted_step&) = delete;
    uninterrupted_step& operator=(const uninterrupted_step&) = delete;

  private:
    const bool guarded_;
#ifndef _WIN32
    sigset_t before_;
#endif
};

extern "C" void remove_temp_and_stop(int sig) {
    stopping = true;
    while (steps_in_flight.load() != 0) {
    }
    std::atomic<const char*>* const slots = pending_temp.load();
    for (std::size_t i = 0, n = slots ? pending_slots.load() : 0; i < n; ++i) {
        if (const char* name = slots[i].load()) remove_file(name);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Slots for `workers` writing workers (at least as many as any run before had).
void make_pending_slots(std::size_t workers) {
    if (workers <= pending_slots.load()) return;
    // The slots before stay where a handler may be reading them; they are given up, a few bytes a run.
    auto* slots = new std::atomic<const char*>[workers]();
    pending_slots.store(0);
    pending_temp.store(slots);
    pending_slots.store(workers);
}

void remove_temp_on_signals() {
    for (const int sig : {SIGINT, SIGTERM}) std::signal(sig, remove_temp_and_stop);
#ifdef SIGHUP
    std::signal(SIGHUP, remove_temp_and_stop);
#endif
}

std::mutex report_mutex;

// The progress of a run over many files, on standard error when it is a terminal: one line, "colorrank:
// 120 of 20000 files, 2 failed, 840 files a second", drawn when the first file is done and then at most
// every tenth of a second, over itself in place; taken away before a failure's line and at the end, so
// that only the failures and their count stay. Called under the lock the files are counted under.
class progress_line {
  public:
    progress_line(std::size_t total, bool shown) : total_(total), shown_(shown) {}
    ~progress_line() { clear(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    void update(std::size_t done, std::size_t failed) {
        if (!shown_ || done == total_) return;
        const clock::time_point now = clock::now();
        if (width_ > 0 && now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%s: %zu of %zu files, %zu failed, %.0f files a second",
                                    pm_progname(), done, total_, failed, seconds > 0 ? done / seconds : 0.0);
        // Padded to the longest line drawn, so that no characters of an earlier one stay.
        std::fprintf(stderr, "\r%-*s", width_, line);
        width_ = std::max(width_, n);
    }
    void clear() {
        if (width_ == 0) return;
        std::fprintf(stderr, "\r%*s\r", width_, "");
        width_ = 0;
    }

  private:
    using clock = std::chrono::steady_clock;
    const std::size_t total_;
    const bool shown_;
    const clock::time_point start_ = clock::now();
    clock::time_point drawn_;
    int width_ = 0;  // of the line on the terminal; 0: none
};

void report(const std::string& line) {
    const std::string whole = line + "\n";
    std::lock_guard<std::mutex> hold(report_mutex);
    std::fputs(whole.c_str(), stderr);
}

// The state of the generator of temporary names (splitmix64, enough to make names apart), seeded as the
// program starts, so that no thread is seeding it when another forks.
std::atomic<std::uint64_t> temporary_name_state = [] {
    std::random_device device;
    return std::uint64_t{device()} << 32 ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           std::uint64_t{process_id()} << 16;
}();

// A name for a temporary file beside `path` that no other process uses: ".NAME.PID.RANDOM.tmp".
std::string temporary_name(const std::string& path) {
    std::atomic<std::uint64_t>& state = temporary_name_state;
    std::uint64_t r = state.fetch_add(0x9e3779b97f4a7c15ull) + 0x9e3779b97f4a7c15ull;
    r = (r ^ (r >> 30)) * 0xbf58476d1ce4e5b9ull;
    r = (r ^ (r >> 27)) * 0x94d049bb133111ebull;
    r ^= r >> 31;
    char part[48];
    std::snprintf(part, sizeof part, ".%lu.%016llx.tmp", process_id(), static_cast<unsigned long long>(r));
    const std::size_t name_at = path.find_last_of(platform_path_separators) + 1;
    return path.substr(0, name_at) + "." + path.substr(name_at) + part;
}

// A temporary file beside `target`, created by this process: removed unless it was renamed into place.
// While it exists it is the pending temporary file of the writing thread of `slot` (if any), which a
// signal removes.
class temporary_file {
  public:
    temporary_file(const std::string& target, int slot) : slot(slot) {
        const uninterrupted_step step(slot >= 0);
        // A name another process holds (or held, and left after being killed) is passed over.
        for (int attempt = 0;; ++attempt) {
            path = temporary_name(target);
            bool exists = false;
            stream = pm_create(path.c_str(), target.c_str(), attempt < 100 ? &exists : nullptr);
            if (stream) break;
        }
        if (slot >= 0) pending_temp.load()[slot].store(path.c_str());
    }
    ~temporary_file() {
        if (!renamed) remove_file(path.c_str());
        if (slot >= 0) pending_temp.load()[slot].store(nullptr);
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    /// Renames the file to `target`; false, with errno set, when it cannot (the file is then removed).
    bool rename_to(const std::string& target) {
        const uninterrupted_step step(slot >= 0);
        renamed = replace_file(path.c_str(), target.c_str());
        if (renamed && slot >= 0) pending_temp.load()[slot].store(nullptr);
        return renamed;
    }

    std::string path;
    FILE* stream = nullptr;  // open for writing, to be closed by the caller

  private:
    const int slot;  // -1: no signal removes it
    bool renamed = false;
};

// Writes one image to `path` through a temporary file beside it; `slot` is the writing thread's, or -1.
void write_file(const output_writer& write, const std::string& path, int slot) {
    temporary_file temp(path, slot);
    FILE* out = temp.stream;
    try {
        write(out);
    } catch (...) {
        pm_abandon(out);
        throw;
    }
    pm_close(out);  // closes the stream, written or not
    if (!temp.rename_to(path))
        pm_error("%s: cannot put the written file in its place: %s", path.c_str(), std::strerror(errno ? errno : EIO));
}

// Runs `step` where reports are caught; the line of its failure, or empty when it succeeded.
template <class Step>
std::string run_step(Step step) {
    try {
        const pm_catch_reports caught;
        step();
        return "";
    } catch (const pm_failure& failure) {
        return failure.line;
    } catch (const std::bad_alloc&) {
        return std::string(pm_progname()) + ": out of memory";
    }
}

}  // namespace

void write_file_whole(const output_writer& write, const std::string& path) {
    write_file(write, path, -1);
}

std::vector<std::string> plan_outputs(const char* output_dir, const std::vector<const char*>& inputs,
                                      const char* extension) {
    if (!*output_dir) pm_error("-o: the name of the folder is empty");
    if (inputs.empty()) pm_error("-o %s: no files to convert: name them after the options", output_dir);

    // Every output's name, checked before any work.
    std::vector<std::string> outputs;
    std::map<std::string, std::size_t> taken;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (std::strcmp(inputs[i], "-") == 0)
            pm_error("-o: standard input has no name to write it under: name the files");
        const std::string base = base_name(inputs[i]);
        if (base.empty()) pm_error("%s: no file name to write it under", inputs[i]);
        // Joined with "/", which every system takes, so that messages show the name as the user gave it.
        std::string output = output_dir;
        if (output.find_last_of(platform_path_separators) + 1 != output.size()) output += '/';
        outputs.push_back(output + base + extension);
        const auto [at, added] = taken.emplace(name_key(base), i);
        if (!added)
            pm_error("%s and %s would both be written to %s", inputs[at->second], inputs[i],
                     outputs[i].c_str());
    }
    if (!make_folders(output_dir))
        pm_error("%s: cannot make the folder: %s", output_dir, std::strerror(errno));
    // No output may be any input's file, under any name (a link, another path): the other thread may be
    // reading it while this one replaces it.
    std::map<std::string, std::size_t> input_files;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string identity = file_identity(inputs[i]);
        if (!identity.empty()) input_files.emplace(identity, i);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto input = input_files.find(file_identity(outputs[i].c_str()));
        if (input == input_files.end()) continue;
        if (input->second == i)
            pm_error("%s would be written over its input %s", outputs[i].c_str(), inputs[i]);
        pm_error("%s would be written over the input %s", outputs[i].c_str(), inputs[input->second]);
    }

    return outputs;
}

int convert_files(const char* output_dir, const std::vector<const char*>& inputs, const char* extension,
                  const file_reader& read, const batch_reporting& reporting) {
    const std::vector<std::string> outputs = plan_outputs(output_dir, inputs, extension);
    // Whole images at once, each read, numbered and written by one worker, as many as the budget lets:
    // one image's stages are split no further while every worker has an image of its own. Each is
    // written in the form this thread's writers produce (the pool's workers take it).
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(inputs.size(), pool_jobs()));
    if (reporting.own_process) {
        make_pending_slots(workers);
        remove_temp_on_signals();
    }
    keep_memory_between_files(reporting.own_process ? memory_owner::own_process : memory_owner::caller);
    // Each file's outcome is told in the order of the inputs, whatever order the workers finish in: a
    // file's line waits for those before it.
    std::vector<std::string> failures(inputs.size());
    std::vector<bool> finished(inputs.size());
    std::size_t told = 0, failed = 0, done = 0;
    std::atomic<bool> stopped{false};
    std::mutex done_mutex;
    progress_line progress(inputs.size(), reporting.own_process && is_terminal(stderr));
    pool_for_each(inputs.size(), workers, [&](std::size_t i, pool_worker worker) {
        if (stopped) return;
        if (worker.index == 0 && reporting.go_on && !reporting.go_on()) {
            stopped = true;
            return;
        }
        const int slot = reporting.own_process ? static_cast<int>(worker.index) : -1;
        std::string failure = run_step([&] { write_file(read(inputs[i]), outputs[i], slot); });
        const std::lock_guard<std::mutex> hold(done_mutex);
        failures[i] = std::move(failure);
        finished[i] = true;
        ++done;
        for (; told < inputs.size() && finished[told] && !stopped; ++told) {
            const std::string& line = failures[told];
            if (!line.empty()) {
                ++failed;
                progress.clear();
                if (reporting.own_process) report(line);
            }
            if (reporting.done && !reporting.done(told, line.empty() ? nullptr : line.c_str())) stopped = true;
        }
        progress.update(done, failed);
    });
    progress.clear();

    if (failed == 0) return 0;
    if (reporting.own_process)
        report(std::string(pm_progname()) + ": " + std::to_string(failed) + " of " +
               std::to_string(inputs.size()) + (inputs.size() == 1 ? " file" : " files") + " failed");
    return 1;
}

int convert_files(const run_options& options, const level_table* table, const batch_reporting& reporting) {
    return convert_files(
        options.output_dir, options.inputs, pm_writes_tiff() ? ".tif" : pm_writes_png() ? ".png" : ".pgm",
        [&](const char* name) -> output_writer {
            auto run = std::make_shared<mapped_image>(read_and_map(name, options.order, table, true));
            return [run](FILE* out) { write_gray_image(out, *run); };
        },
        reporting);
}
