/*
 * Builds the text of the program's reports and decides how a run ends. pm_error and pm_usage each
 * put a line together and pass it to pm_end_run. That tries its ways out in order: a thrown
 * pm_failure, the installed handler, then standard error and exit. The count that selects the
 * throw belongs to the current thread, while the program name and the handler are shared by the
 * whole process.
 */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imagelib/imagelib.h"
#include "imagelib/platform/internal.h"
#include "imagelib/platform/platform.h"

namespace {

std::string& progname = *new std::string("colorrank");  // never destroyed, as the streams' names

// The program's name as reports give it: the last component of the path it was started by, without the
// ".exe" that Windows adds.
std::string program_name(const char* path) {
    std::string name = path;
    const std::size_t separator = name.find_last_of(platform_path_separators);
    if (separator != std::string::npos) name.erase(0, separator + 1);
    // Longer than four, so a name that is just ".exe" stays whole, while "Rank.EXE" becomes
    // "Rank".
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix == ".exe") name.resize(name.size() - 4);
    }
    return name.empty() ? "colorrank" : name;
}
pm_report_handler report_handler = nullptr;
thread_local int reports_caught = 0;  // pm_catch_reports alive on this thread

std::string formatted(const char* format, va_list args) {
    // Measuring uses up an argument list, so it works on a copy and `args` is still unread for the
    // real formatting.
    va_list copy;
    va_copy(copy, args);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length means a formatting error and gives an empty text.
    std::string text(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
    // The extra byte is for the terminating null, which lands on the string's own: "%d" with 42
    // has length 2 and limit 3.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

void pm_end_run(const char* line, int status) {
    if (reports_caught > 0) throw pm_failure(line, status);
    if (report_handler) {
        report_handler(line, status);
        std::abort();  // a handler must not return
    }
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
    std::exit(status);
}

pm_catch_reports::pm_catch_reports() {
    // A count rather than a flag, so that the end of a nested object leaves the outer one still
    // catching.
    ++reports_caught;
}

pm_catch_reports::~pm_catch_reports() {
    --reports_caught;
}

bool pm_reports_caught() {
    return reports_caught > 0;
}

std::string pm_failure::message() const {
    const std::string prefix = std::string(progname) + ": ";
    // With the name "colorrank", "colorrank: out of memory" gives "out of memory"; a line without
    // the prefix comes back whole.
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

void imagelib_internal::name_program(const char* path) {
    progname = program_name(path);
}

const char* pm_progname() {
    return progname.c_str();
}

void pm_set_report_handler(pm_report_handler handler) {
    report_handler = handler;
}

void pm_usage(const char* usage_text) {
    pm_end_run((std::string("usage: ") + progname + " " + usage_text).c_str(), 1);
}

std::string pm_error_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    return progname + ": " + text;
}

void pm_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = progname + ": " + formatted(format, args);
    va_end(args);
    pm_end_run(line.c_str(), 1);
}
