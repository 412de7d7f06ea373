#include "convert/command_line.h"

run_options parse_command_line(int argc, char** argv) {
    run_options options;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (pm_keymatch(argv[i], "-frequency", 2)) {
            options.order = sort_order::frequency;
        } else if (pm_keymatch(argv[i], "-intensity", 2)) {
            options.order = sort_order::intensity;
        } else {
            pm_usage(usage_text);
        }
    }
    if (i < argc) options.input_name = argv[i];
    return options;
}
