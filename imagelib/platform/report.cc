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

std::string progname = "colorrank";

// The program's name as reports give it: the last component of the path it was started by, without the
// ".exe" that Windows adds.
std::string program_name(const char* path) {
    std::string name = path;
    const std::size_t separator = name.find_last_of(platform_path_separators);
    if (separator != std::string::npos) name.erase(0, separator + 1);
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix == ".exe") name.resize(name.size() - 4);
    }
    return name.empty() ? "colorrank" : name;
}
pm_report_handler report_handler = nullptr;

[[noreturn]] void end_run(const std::string& line, int status) {
    if (report_handler) {
        report_handler(line.c_str(), status);
        std::abort();  // a handler must not return
    }
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::exit(status);
}

}  // namespace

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
    end_run(std::string("usage: ") + progname + " " + usage_text, 1);
}

void pm_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int len = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    end_run(std::string(progname) + ": " + text, 1);
}
