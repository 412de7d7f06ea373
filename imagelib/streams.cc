/*
 * Opens inputs, closes inputs and outputs, and supplies the names that error messages use for
 * them. pm_openr records each file it opens in open_streams; pm_streamname looks names up there,
 * and pm_close uses the same entries to tell an input from an output. An input is simply closed,
 * while an output is flushed first and a failure ends in write_failed.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/internal.h"
#include "imagelib/platform.h"

namespace {

struct named_stream {
    FILE* stream;
    std::string name;
};

// The streams pm_openr opened and not yet closed, for the names reports give.
std::vector<named_stream> open_streams;

}  // namespace

const char* pm_streamname(FILE* stream) {
    if (stream == stdin) return "standard input";
    if (stream == stdout) return "standard output";
    // The pointer returned belongs to the entry, so don't keep it across a later pm_openr or
    // pm_close.
    for (const named_stream& s : open_streams)
        if (s.stream == stream) return s.name.c_str();
    return "input";
}

FILE* pm_openr(const char* name) {
    // Standard input gets no entry, which is why pm_streamname and pm_close test for stdin
    // themselves.
    if (std::strcmp(name, "-") == 0) return stdin;
    FILE* stream = std::fopen(name, "rb");
    if (!stream) pm_error("%s: cannot open: %s", name, std::strerror(errno));
    if (is_directory(stream)) pm_error("%s: cannot read: %s", name, std::strerror(EISDIR));
    open_streams.push_back({stream, name});
    return stream;
}

void pm_close(FILE* stream) {
    const auto opened = std::find_if(open_streams.begin(), open_streams.end(),
                                     [stream](const named_stream& s) { return s.stream == stream; });
    if (stream == stdin || opened != open_streams.end()) {
        // An input: everything it held has been read, so closing it cannot lose data.
        if (opened != open_streams.end()) open_streams.erase(opened);
        std::fclose(stream);
        return;
    }
    // Must come before fflush, so that bytes still held in the library's own buffer reach the
    // stream.
    imagelib_internal::flush_output(stream);
    const char* name = imagelib_internal::output_name(stream);
    // Cleared so that a stale value isn't reported; if it stays 0, write_failed falls back to EIO.
    errno = 0;
    bool failed = std::fflush(stream) != 0 || std::ferror(stream);
    int err = errno;
    // The stream is closed even after a failed flush, but the first failure's errno is the one
    // kept.
    if (std::fclose(stream) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed) imagelib_internal::write_failed(name, err);
}

const char* imagelib_internal::output_name(FILE* stream) {
    return stream == stdout ? "standard output" : "output";
}

void imagelib_internal::write_failed(const char* name, int err) {
    pm_error("error writing %s: %s", name, std::strerror(err ? err : EIO));
}
