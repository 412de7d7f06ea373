// colorrank with the vector paths turned off: what a processor without AVX2 (an ARM one, say) runs, for
// measuring the portable path's instructions a pixel beside the vector paths'.
//
// usage: portable [colorrank's options] [ppmfile]
#include <cstdio>
#include <cstdlib>

#include "convert/command_line.h"
#include "convert/run.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/processor.h"

int main(int argc, char** argv) {
    allow_simd(false);
    ppm_init(&argc, argv, "usage: portable [colorrank's options] [ppmfile]\n", true,
             valued_options(program_kind::colorrank));
    const run_options options = parse_command_line(argc, argv);
    mapped_image run = read_and_map(options.input_name, options.order, nullptr);
    write_gray_image(stdout, run);
    pm_close(stdout);
    std::exit(0);
}
