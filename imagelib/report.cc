#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "imagelib/imagelib.h"
#include "imagelib/internal.h"
#include "imagelib/platform.h"

namespace imagelib_internal {
bool plain_output = false;
bool png_output = false;
bool palette_output = false;
}  // namespace imagelib_internal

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

void out_of_memory() {
    pm_error("out of memory");
}

// Writes text to standard output and ends the run: status 0 only when it was all written.
[[noreturn]] void print_and_exit(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    pm_close(stdout);
    std::exit(0);
}

}  // namespace

const char* pm_progname() {
    return progname.c_str();
}

void pm_set_report_handler(pm_report_handler handler) {
    report_handler = handler;
}

void ppm_init(int* argc, char** argv, const char* help_text, bool png_allowed,
              std::span<const pm_valued_option> valued) {
    if (*argc > 0 && argv[0] && argv[0][0]) progname = program_name(argv[0]);
    std::set_new_handler(out_of_memory);

    int kept = 1;
    int i = 1;
    for (; i < *argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const char* arg = argv[i];
        // Matched as every option is, shortened and in any letter case: -h and --help, -v and --version
        // (from two characters on, and with two dashes from three), -pl, -pn and -pa from three (a "-p"
        // alone could be any of them).
        if (pm_keymatch(arg, "-help", 2) || pm_keymatch(arg, "--help", 3)) {
            print_and_exit(help_text);
        } else if (pm_keymatch(arg, "-version", 2) || pm_keymatch(arg, "--version", 3)) {
            print_and_exit(std::string(progname) + " " COLORRANK_VERSION "\n");
        } else if (png_allowed && pm_keymatch(arg, "-plain", 3)) {
            imagelib_internal::plain_output = true;
        } else if (png_allowed && pm_keymatch(arg, "-png", 3)) {
            imagelib_internal::png_output = true;
        } else if (png_allowed && pm_keymatch(arg, "-palette", 3)) {
            imagelib_internal::palette_output = true;
        } else {
            argv[kept++] = argv[i];
            // The program's option and its value, which is kept whatever it looks like.
            for (const pm_valued_option& option : valued) {
                if (pm_keymatch(arg, option.keyword, option.min_chars) && i + 1 < *argc) {
                    argv[kept++] = argv[++i];
                    break;
                }
            }
        }
    }
    for (; i < *argc; ++i) argv[kept++] = argv[i];
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
}

int pm_keymatch(const char* arg, const char* keyword, int min_chars) {
    const std::size_t len = std::strlen(arg);
    if (len < static_cast<std::size_t>(min_chars) || len > std::strlen(keyword)) return 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (std::tolower(static_cast<unsigned char>(arg[i])) !=
            std::tolower(static_cast<unsigned char>(keyword[i])))
            return 0;
    }
    return 1;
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
