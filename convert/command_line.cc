/*
 * Turns a command line into a run_options for two programs, with program_kind choosing the
 * options, usage text and hints that apply. parse_command_line walks the arguments once, fetching
 * values through option_value and checking each as it is met; rules between options wait until the
 * walk is over. Bad input is reported and ends the run instead of coming back as an error value.
 * The output form (plain, PNG, TIFF, palette) is held by the image library, not by run_options, so
 * ppm_init must have run first.
 */
#include "convert/command_line.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "imagelib/numbering/nearest_colors.h"
#include "imagelib/platform/platform.h"

// Takes the next argument whatever it looks like: "-map -unknown" makes "-unknown" the table's
// name. Since i is left on the value, the caller's loop increment then steps past it.
const char* option_value(int argc, char** argv, int& i, const char* what) {
    if (i + 1 >= argc) pm_error("%s needs %s after it", argv[i], what);
    return argv[++i];
}

namespace {

// Order matters here: valued_options hands the legend the first four, so an option both programs
// take goes before -o, and that count grows with it.
constexpr pm_valued_option colorrank_valued[] = {{"-map", 2},  {"-unknown", 2}, {"-nearest", 2},
                                                 {"-jobs", 2}, {"-o", 2}};
// The legend's first: the options both programs take.
constexpr pm_valued_option colorrank_options[] = {{"-frequency", 2}, {"-intensity", 2}, {"-map", 2},
                                                  {"-unknown", 2},   {"-nearest", 2},   {"-jobs", 2},
                                                  {"-o", 2},         {"-plain", 3},     {"-png", 3},
                                                  {"-palette", 3},   {"-tiff", 2}};

}  // namespace

std::span<const pm_valued_option> valued_options(program_kind program) {
    const std::span<const pm_valued_option> all = colorrank_valued;
    return program == program_kind::colorrank ? all : all.first(4);
}

// The first six are the legend's; a shared option added to the table must raise this count.
std::span<const pm_valued_option> known_options(program_kind program) {
    const std::span<const pm_valued_option> all = colorrank_options;
    return program == program_kind::colorrank ? all : all.first(6);
}

const char* usage_of(program_kind program) {
    return program == program_kind::colorrank ? usage_text : legend_usage_text;
}

std::string one_dash_hint(const char* arg, std::span<const pm_valued_option> known) {
    if (std::strncmp(arg, "--", 2) != 0) return "";
    for (const pm_valued_option& option : known) {
        // Skipping one dash turns "--freq" into "-freq", which is then matched by the same rules
        // as a real option.
        if (pm_keymatch(arg + 1, option.keyword, option.min_chars))
            return std::string(" (options take one dash: ") + option.keyword + ")";
    }
    return "";
}

void refuse_binary_on_terminal(const char* anymap, const char* example) {
    const pm_output_form form = pm_current_output_form();
    // -plain counts only when neither PNG nor TIFF is chosen, as those stay binary with it.
    if ((form.plain && !form.png && !form.tiff) || !is_terminal(stdout)) return;
    if (form.tiff)
        pm_error("not writing a TIFF image to a terminal: redirect standard output (> %s.tif)", example);
    if (form.png)
        pm_error("not writing a PNG image to a terminal: redirect standard output (> %s.png)", example);
    std::string extension = anymap;
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pm_error(
        "not writing a raw %s image to a terminal: redirect standard output (> %s.%s), or give -plain for "
        "text",
        anymap, example, extension.c_str());
}

unsigned parse_jobs(const char* text, const char* usage) {
    const char* end = text + std::strlen(text);
    unsigned jobs = 0;
    const auto [ptr, ec] = std::from_chars(text, end, jobs);
    // Each test catches its own case: ec an empty or overflowing number, ptr text left over as in
    // "4x", and the last one 0. A minus sign fails too, as from_chars takes none for an unsigned
    // type.
    if (ec != std::errc() || ptr != end || end == text || jobs < 1) {
        std::fprintf(stderr, "%s: -jobs: \"%s\" is not a whole number from 1 up\n", pm_progname(), text);
        pm_usage(usage);
    }
    return jobs;
}

std::string option_matching(program_kind program) {
    char text[512];
    // The help text is the format string, so a literal percent sign in it must be doubled; text
    // beyond 511 characters would be cut off.
    std::snprintf(text, sizeof text, option_matching_help,
                  program == program_kind::colorrank ? ", -pl, -pn, -pa" : "");
    return text;
}

run_options parse_command_line(int argc, char** argv, program_kind program) {
    run_options options;
    int i = 1;
    // A lone "-" or an empty argument ends the options and becomes the first input name.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (pm_keymatch(argv[i], "-frequency", 2)) {
            options.order = sort_order::frequency;
        } else if (pm_keymatch(argv[i], "-intensity", 2)) {
            options.order = sort_order::intensity;
        } else if (pm_keymatch(argv[i], "-map", 2)) {
            options.map_name = option_value(argc, argv, i, "the name of a table");
        } else if (pm_keymatch(argv[i], "-unknown", 2)) {
            const char* text = option_value(argc, argv, i, "a level");
            const char* end = text + std::strlen(text);
            int level = -1;
            const auto [ptr, ec] = std::from_chars(text, end, level);
            // The sign is parsed for an int, so "-5" gets as far as the range test, as "256" does.
            // Refusing negatives keeps -1 free to mean that no level was given.
            if (ec != std::errc() || ptr != end || end == text || level < 0 || level > 255)
                pm_error("-unknown: \"%s\" is not a level from 0 to 255", text);
            options.unknown_level = level;
        } else if (pm_keymatch(argv[i], "-nearest", 2)) {
            options.nearest = option_value(argc, argv, i, "a distance");
            if (!nearest_reach_of(options.nearest, options.nearest_reach))
                pm_error("-nearest: \"%s\" is not a distance (a number of 0 or more, as 40 or 12.5)",
                         options.nearest);
        } else if (pm_keymatch(argv[i], "-jobs", 2)) {
            options.jobs = parse_jobs(option_value(argc, argv, i, "a number of threads"), usage_of(program));
        } else if (program == program_kind::colorrank && pm_keymatch(argv[i], "-o", 2)) {
            options.output_dir = option_value(argc, argv, i, "the name of a folder");
        } else {
            // The usage line does not say which argument it was about: a line before it does.
            // Only "-p" itself could be any of -plain, -png and -palette (every longer form is taken by
            // ppm_init).
            const bool ambiguous = program == program_kind::colorrank && pm_keymatch(argv[i], "-plain", 2) &&
                                   pm_keymatch(argv[i], "-png", 2);
            const std::string hint = ambiguous ? " (-pl for -plain, -pn for -png, -pa for -palette)"
                                               : one_dash_hint(argv[i], known_options(program));
            std::fprintf(stderr, "%s: unknown option \"%s\"%s\n", pm_progname(), argv[i], hint.c_str());
            pm_usage(usage_of(program));
        }
    }
    // Checked after the loop so that "-unknown 7 -map t" works as well as the other order.
    if (options.unknown_level >= 0 && !options.map_name) pm_error("-unknown is for use with -map");
    if (options.nearest && !options.map_name) pm_error("-nearest is for use with -map");
    if (pm_writes_palette() && !pm_writes_png() && !pm_writes_tiff())
        pm_error("-palette is for use with -png or -tiff");
    if (i < argc) options.input_name = argv[i];
    // Starts at the same i, so inputs[0] is input_name; with no names, inputs is empty and
    // input_name null. Later arguments count as names even with a leading dash. The pointers are
    // argv's own, so argv must outlive the options.
    for (; i < argc; ++i) options.inputs.push_back(argv[i]);
    return options;
}
