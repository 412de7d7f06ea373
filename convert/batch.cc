#include "convert/batch.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// The temporary file each writing thread is writing, removed if the run is interrupted.
constexpr int writers = 2;
char pending_temp[writers][4096];
volatile std::sig_atomic_t temp_pending[writers] = {};

extern "C" void remove_temp_and_stop(int sig) {
    for (int w = 0; w < writers; ++w)
        if (temp_pending[w]) std::remove(pending_temp[w]);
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

// A temporary file being written by the thread of `slot`: removed, here or by a signal, unless it was
// renamed into place.
class temporary_file {
  public:
    temporary_file(const std::string& path, int slot) : path(path), slot(slot) {
        if (path.size() >= sizeof pending_temp[slot]) pm_error("%s: the name is too long", path.c_str());
        temp_pending[slot] = 0;
        std::memcpy(pending_temp[slot], path.c_str(), path.size() + 1);
        temp_pending[slot] = 1;
    }
    ~temporary_file() {
        if (temp_pending[slot]) std::remove(path.c_str());
        temp_pending[slot] = 0;
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    /// Renames the file to `target`; false, with errno set, when it cannot (the file is then removed).
    bool rename_to(const std::string& target) {
        if (!replace_file(path.c_str(), target.c_str())) return false;
        temp_pending[slot] = 0;
        return true;
    }

    const std::string path;

  private:
    const int slot;
};

// Writes one image to `path` through a temporary file beside it; `slot` is the writing thread's.
void write_file(mapped_image& run, const std::string& path, int slot) {
    static std::atomic<unsigned> serial{0};
    const std::size_t name_at = path.find_last_of(platform_path_separators) + 1;
    temporary_file temp(
        path.substr(0, name_at) + "." + path.substr(name_at) + "." + std::to_string(++serial) + ".tmp", slot);
    FILE* out = pm_create(temp.path.c_str(), path.c_str());
    try {
        write_gray_image(out, run);
    } catch (...) {
        pm_abandon(out);
        throw;
    }
    pm_close(out);  // closes the stream, written or not
    if (!temp.rename_to(path))
        pm_error("%s: cannot rename %s to it: %s", path.c_str(), temp.path.c_str(),
                 std::strerror(errno ? errno : EIO));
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
    if (!*options.output_dir) pm_error("-o: the name of the folder is empty");
    if (inputs.empty())
        pm_error("-o %s: no files to convert: name them after the options", options.output_dir);

    // Every output's name, checked before any work.
    const std::string extension = pm_writes_png() ? ".png" : ".pgm";
    std::vector<std::string> outputs;
    std::map<std::string, std::size_t> taken;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (std::strcmp(inputs[i], "-") == 0)
            pm_error("-o: standard input has no name to write it under: name the files");
        const std::string base = base_name(inputs[i]);
        if (base.empty()) pm_error("%s: no file name to write it under", inputs[i]);
        // Joined with "/", which every system takes, so that messages show the name as the user gave it.
        std::string output = options.output_dir;
        if (output.find_last_of(platform_path_separators) + 1 != output.size()) output += '/';
        outputs.push_back(output + base + extension);
        const auto [at, added] = taken.emplace(name_key(base), i);
        if (!added)
            pm_error("%s and %s would both be written to %s", inputs[at->second], inputs[i],
                     outputs[i].c_str());
    }
    if (!make_folders(options.output_dir))
        pm_error("%s: cannot make the folder: %s", options.output_dir, std::strerror(errno));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (same_file(inputs[i], outputs[i].c_str()))
            pm_error("%s would be written over its input %s", outputs[i].c_str(), inputs[i]);
    }

    remove_temp_on_signals();
    pm_set_report_handler(throw_failure);
    // Two threads, each reading, numbering and writing whole images, the next not yet taken: decoding
    // costs about twice what encoding does, so this keeps both processors busier than one thread
    // reading while another writes.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    const auto work = [&](int slot) {
        for (std::size_t i; (i = next++) < inputs.size();) {
            const bool done = run_step([&] {
                mapped_image run = read_and_map(inputs[i], options.order, table, true);
                write_file(run, outputs[i], slot);
            });
            if (!done) ++failed;
        }
    };
    {
        std::jthread other;
        if (inputs.size() > 1 && std::thread::hardware_concurrency() >= 2) other = std::jthread(work, 1);
        work(0);
    }
    pm_set_report_handler(nullptr);

    if (failed == 0) return 0;
    report(std::string(pm_progname()) + ": " + std::to_string(failed) + " of " +
           std::to_string(inputs.size()) + (inputs.size() == 1 ? " file" : " files") + " failed");
    return 1;
}
