#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "imagelib/imagelib.h"
#include "imagelib/platform/internal.h"
#include "imagelib/platform/platform.h"

namespace {

struct named_stream {
    FILE* stream;
    std::string name;
    std::int64_t memory_size = -1;  // of bytes in memory, pm_openmemory's
};

// The streams pm_openr opened and not yet closed, and the output files pm_create opened, for the names
// reports give. Two threads may each open, read, write and close files at once (-o). Never destroyed: a
// thread of a caller's may still be at work as the process exits.
std::list<named_stream>& open_streams = *new std::list<named_stream>;  // a list: a name stays where it
std::list<named_stream>& output_files = *new std::list<named_stream>;  // is while others come and go
process_lock streams_mutex;

// The entry of `stream` in `streams`, or end.
std::list<named_stream>::iterator find_stream(std::list<named_stream>& streams, FILE* stream) {
    return std::find_if(streams.begin(), streams.end(),
                        [stream](const named_stream& s) { return s.stream == stream; });
}

// Reports that the file `name` cannot be opened or created (`format`: "%s: cannot open: %s"), with the
// system's reason for `error`.
[[noreturn]] void report_file_failure(const char* format, const char* name, int error) {
    pm_report_failure(pm_file_failure(pm_error_line(format, name, std::strerror(error)), error, name));
}

}  // namespace

const char* pm_streamname(FILE* stream) {
    if (stream == stdin) return "standard input";
    if (stream == stdout) return "standard output";
    std::lock_guard<std::mutex> hold(streams_mutex);
    const auto s = find_stream(open_streams, stream);
    return s != open_streams.end() ? s->name.c_str() : "input";
}

FILE* pm_openr(const char* name) {
    if (std::strcmp(name, "-") == 0) return stdin;
    FILE* stream = std::fopen(name, "rb");
    if (!stream) report_file_failure("%s: cannot open: %s", name, errno);
    if (is_directory(stream)) {
        std::fclose(stream);
        report_file_failure("%s: cannot read: %s", name, EISDIR);
    }
    std::lock_guard<std::mutex> hold(streams_mutex);
    open_streams.push_back({stream, name});
    return stream;
}

FILE* pm_openmemory(const void* data, std::size_t n, const char* name) {
    FILE* stream = open_memory(data, n);
    if (!stream) pm_error("%s: cannot read: %s", name, std::strerror(errno ? errno : ENOMEM));
    std::lock_guard<std::mutex> hold(streams_mutex);
    open_streams.push_back({stream, name, static_cast<std::int64_t>(n)});
    return stream;
}

std::int64_t imagelib_internal::memory_size(FILE* stream) {
    std::lock_guard<std::mutex> hold(streams_mutex);
    const auto s = find_stream(open_streams, stream);
    return s != open_streams.end() ? s->memory_size : -1;
}

FILE* pm_create(const char* path, const char* name, bool* exists) {
    FILE* stream = create_new_file(path);
    if (exists) *exists = !stream && errno == EEXIST;
    if (!stream && exists && *exists) return nullptr;
    if (!stream) report_file_failure("%s: cannot create: %s", name, errno);
    std::lock_guard<std::mutex> hold(streams_mutex);
    output_files.push_back({stream, name});
    return stream;
}

bool imagelib_internal::forget_input(FILE* stream) {
    std::lock_guard<std::mutex> hold(streams_mutex);
    const auto opened = find_stream(open_streams, stream);
    if (opened != open_streams.end()) {
        open_streams.erase(opened);
        return true;
    }
    return stream == stdin;
}

void imagelib_internal::forget_output(FILE* stream) {
    std::lock_guard<std::mutex> hold(streams_mutex);
    if (const auto s = find_stream(output_files, stream); s != output_files.end()) output_files.erase(s);
}

std::string imagelib_internal::output_name(FILE* stream) {
    if (stream == stdout) return "standard output";
    std::lock_guard<std::mutex> hold(streams_mutex);
    const auto s = find_stream(output_files, stream);
    return s != output_files.end() ? s->name : "output";
}

void imagelib_internal::write_failed(const char* name, int err) {
    pm_error("error writing %s: %s", name, std::strerror(err ? err : EIO));
}
