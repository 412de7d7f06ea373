#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "imagelib/imagelib.h"
#include "imagelib/platform/internal.h"

namespace {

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

void ppm_init(int* argc, char** argv, const char* help_text, bool png_allowed,
              std::span<const pm_valued_option> valued) {
    if (*argc > 0 && argv[0] && argv[0][0]) imagelib_internal::name_program(argv[0]);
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
            print_and_exit(std::string(pm_progname()) + " " COLORRANK_VERSION "\n");
        } else if (png_allowed && pm_keymatch(arg, "-plain", 3)) {
            imagelib_internal::command_line_form.plain = true;
        } else if (png_allowed && pm_keymatch(arg, "-png", 3)) {
            imagelib_internal::command_line_form.png = true;
        } else if (png_allowed && pm_keymatch(arg, "-palette", 3)) {
            imagelib_internal::command_line_form.palette = true;
        } else if (png_allowed && pm_keymatch(arg, "-tiff", 2)) {
            imagelib_internal::command_line_form.tiff = true;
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
    if (imagelib_internal::command_line_form.png && imagelib_internal::command_line_form.tiff)
        pm_error("-png and -tiff each choose the output's format: give one of them");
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
