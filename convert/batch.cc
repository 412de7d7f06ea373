#include "convert/batch.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a report that would end the run throws while many files are converted: the file fails, the run
// goes on.
struct file_failed {
    std::string line;
};

[[noreturn]] void throw_failure(const char* line, int) {
    throw file_failed{line};
}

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

// The temporary file being written, removed if the run is interrupted. Set by the writing thread only.
char pending_temp[4096];
volatile std::sig_atomic_t temp_pending = 0;

extern "C" void remove_temp_and_stop(int sig) {
    if (temp_pending) std::remove(pending_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void remove_temp_on_signals() {
    for (const int sig : {SIGINT, SIGTERM}) std::signal(sig, remove_temp_and_stop);
#ifdef SIGHUP
    std::signal(SIGHUP, remove_temp_and_stop);
#endif
}

std::mutex report_mutex;

void report(const std::string& line) {
    const std::string whole = line + "\n";
    std::lock_guard<std::mutex> hold(report_mutex);
    std::fputs(whole.c_str(), stderr);
}

// Writes one image to `path` through a temporary file beside it.
void write_file(mapped_image& run, const std::string& path) {
    static unsigned serial = 0;
    const fs::path target(path);
    std::string temp_name = ".";
    temp_name += target.filename().string();
    temp_name += '.';
    temp_name += std::to_string(++serial);
    temp_name += ".tmp";
    const std::string temp = (target.parent_path() / temp_name).string();
    if (temp.size() >= sizeof pending_temp) pm_error("%s: the name is too long", path.c_str());
    temp_pending = 0;
    std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
    FILE* out = pm_create(temp.c_str(), path.c_str());
    temp_pending = 1;
    try {
        write_gray_image(out, run);
    } catch (...) {
        pm_abandon(out);
        std::remove(temp.c_str());
        temp_pending = 0;
        throw;
    }
    try {
        pm_close(out);
    } catch (...) {
        std::remove(temp.c_str());
        temp_pending = 0;
        throw;
    }
    if (!replace_file(temp.c_str(), path.c_str())) {
        const int err = errno;
        std::remove(temp.c_str());
        temp_pending = 0;
        pm_error("%s: cannot rename %s to it: %s", path.c_str(), temp.c_str(), std::strerror(err ? err : EIO));
    }
    temp_pending = 0;
}

// Runs `step`, turning a report that would end the run into one line and a failure.
template <class Step>
bool run_step(Step step) {
    try {
        step();
        return true;
    } catch (const file_failed& failure) {
        report(failure.line);
    } catch (const std::bad_alloc&) {
        report(std::string(pm_progname()) + ": out of memory");
    }
    return false;
}

}  // namespace

int convert_files(const run_options& options, const level_table* table) {
    const std::vector<const char*>& inputs = options.inputs;
    const fs::path dir(options.output_dir);
    if (inputs.empty()) pm_error("-o %s: no files to convert: name them after the options", options.output_dir);

    // Every output's name, checked before any work.
    const std::string extension = pm_writes_png() ? ".png" : ".pgm";
    std::vector<std::string> outputs;
    std::map<std::string, std::size_t> taken;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (std::strcmp(inputs[i], "-") == 0)
            pm_error("-o: standard input has no name to write it under: name the files");
        const std::string base = base_name(inputs[i]);
        if (base.empty()) pm_error("%s: no file name to write it under", inputs[i]);
        outputs.push_back((dir / (base + extension)).string());
        const auto [at, added] = taken.emplace(name_key(base), i);
        if (!added)
            pm_error("%s and %s would both be written to %s", inputs[at->second], inputs[i], outputs[i].c_str());
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error || !fs::is_directory(dir))
        pm_error("%s: cannot make the folder: %s", options.output_dir,
                 error ? error.message().c_str() : std::strerror(ENOTDIR));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (fs::equivalent(inputs[i], outputs[i], error))
            pm_error("%s would be written over its input %s", outputs[i].c_str(), inputs[i]);
    }

    remove_temp_on_signals();
    pm_set_report_handler(throw_failure);
    // This thread reads and numbers each image while a writer thread writes the one before it.
    struct numbered {
        std::size_t input;
        mapped_image run;
    };
    std::deque<numbered> ready;
    bool reading_done = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t failed = 0;
    std::thread writer([&] {
        for (;;) {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [&] { return !ready.empty() || reading_done; });
            if (ready.empty()) return;
            numbered next = std::move(ready.front());
            ready.pop_front();
            hold.unlock();
            changed.notify_all();
            const bool written = run_step([&] { write_file(next.run, outputs[next.input]); });
            hold.lock();
            if (!written) ++failed;
        }
    });
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const bool read = run_step([&] {
            mapped_image run = read_and_map(inputs[i], options.order, table);
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [&] { return ready.empty(); });
            ready.push_back({i, std::move(run)});
            changed.notify_all();
        });
        if (!read) {
            std::lock_guard<std::mutex> hold(mutex);
            ++failed;
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        reading_done = true;
    }
    changed.notify_all();
    writer.join();
    pm_set_report_handler(nullptr);

    if (failed == 0) return 0;
    report(std::string(pm_progname()) + ": " + std::to_string(failed) + " of " + std::to_string(inputs.size()) +
           (inputs.size() == 1 ? " file" : " files") + " failed");
    return 1;
}
