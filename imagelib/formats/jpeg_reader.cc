#include "imagelib/formats/jpeg_reader.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imagelib/formats/held_input.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/platform.h"

namespace {

// The input as the library reads it, a block at a time. The input's end where the library wants more is an
// error (`ran_out`), never the fake end-of-image marker the library would insert.
struct jpeg_input {
    jpeg_input(FILE* in, const unsigned char* buffered, std::size_t n) : source(in, buffered, n) {}
    jpeg_source_mgr manager{};  // first: the library's pointer to it is a pointer to this
    held_input source;
    bool ran_out = false;
    unsigned char block[1 << 16];
};

jpeg_input& input_of(j_decompress_ptr cinfo) {
    return *reinterpret_cast<jpeg_input*>(cinfo->src);
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    jpeg_input& s = input_of(cinfo);
    const std::size_t got = s.source.read(s.block, sizeof s.block);
    if (got == 0) {
        s.ran_out = true;
        ERREXIT(cinfo, JERR_INPUT_EOF);
    }
    s.manager.next_input_byte = s.block;
    s.manager.bytes_in_buffer = got;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long n) {
    jpeg_source_mgr& m = *cinfo->src;
    while (n > static_cast<long>(m.bytes_in_buffer)) {
        n -= static_cast<long>(m.bytes_in_buffer);
        m.bytes_in_buffer = 0;
        fill_input_buffer(cinfo);
    }
    if (n > 0) {
        m.next_input_byte += n;
        m.bytes_in_buffer -= static_cast<std::size_t>(n);
    }
}

// The library's errors, and the warnings of damaged image data, end the decoding: the message is kept and
// control goes back to decode's setjmp. Other warnings (of metadata) and trace messages are dropped.
struct jpeg_failure {
    jpeg_error_mgr manager;  // first, as the library's pointer to it
    std::jmp_buf jump;
    int code = 0;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto& f = *reinterpret_cast<jpeg_failure*>(cinfo->err);
    f.code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, f.message);
    std::longjmp(f.jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_MUST_RESYNC:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_JPEG_EOF:
            on_error(cinfo);
        default:
            return;
    }
}

// The most rows the library gives in one call: one row of blocks of the most subsampled component.
constexpr int max_band_rows = MAX_SAMP_FACTOR * DCTSIZE;

enum class stage { header, scans, rows };

// A decoding's state. decode() works on it between a setjmp and the library's longjmp, so that it has no
// object of its own that would need destroying.
struct jpeg_reading {
    explicit jpeg_reading(pixel_image& image) : image(image) {}
    ~jpeg_reading() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    jpeg_reading(const jpeg_reading&) = delete;
    jpeg_reading& operator=(const jpeg_reading&) = delete;

    bool fail(read_failure kind, const std::string& what) {
        if (result.failure == read_failure::none) result = {kind, "JPEG: " + what};
        return false;
    }
    std::string where() const;
    bool check_header();
    bool check_size();
    bool take_memory();
    bool failed();  // after a longjmp: the failure the library's message tells

    pixel_image& image;
    jpeg_decompress_struct cinfo{};
    jpeg_failure failure;
    std::unique_ptr<jpeg_input> input;
    bool created = false;
    stage at = stage::header;
    int depth = 3;
    std::unique_ptr<pixel_store> store;
    work_buffer band;
    JSAMPROW band_rows[max_band_rows] = {};
    read_result result;
};

std::string jpeg_reading::where() const {
    switch (at) {
        case stage::header:
            return ", in the header";
        case stage::scans:
            return ", in scan " + std::to_string(cinfo.input_scan_number) +
                   " (of an image put together from "
                   "all its scans before any row)";
        default:
            return ", in row " + std::to_string(cinfo.output_scanline + 1) + " of " +
                   std::to_string(cinfo.output_height);
    }
}

bool jpeg_reading::check_header() {
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo.out_color_space = JCS_GRAYSCALE;
            depth = 1;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo.out_color_space = JCS_RGB;
            depth = 3;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            return fail(read_failure::bad_format, std::string("a ") +
                                                      (cinfo.jpeg_color_space == JCS_CMYK ? "CMYK" : "YCCK") +
                                                      " image, which is not read (gray and colour JPEG are)");
        default:
            return fail(read_failure::bad_format, "an image of " + std::to_string(cinfo.num_components) +
                                                      " components in no colour space that is read "
                                                      "(gray and colour JPEG are)");
    }
    // The library's defaults, said here so that no later default can change the samples.
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = TRUE;
    cinfo.do_block_smoothing = TRUE;
    cinfo.scale_num = cinfo.scale_denom = 1;
    cinfo.quantize_colors = FALSE;
    image.width = static_cast<int>(cinfo.image_width);  // at most 65500, as the library checked
    image.height = static_cast<int>(cinfo.image_height);
    image.maxval = 255;
    return true;
}

// Every block of the first scan takes at least one decision of the entropy coder: a Huffman code of a bit
// at least, or an arithmetic decision, of which one bit of data holds at most 32768 (the coder's interval,
// at least 0x8000, shrinks by the least probability estimate, 1, at each). An input too short for them is
// cut short, refused before any memory is taken for rows (from a pipe, what it needs is read ahead first).
bool jpeg_reading::check_size() {
    if (cinfo.Ss != 0 || cinfo.Ah != 0) return true;  // refused by the library as a bad progression
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i)
        blocks +=
            std::uint64_t{cinfo.cur_comp_info[i]->width_in_blocks} * cinfo.cur_comp_info[i]->height_in_blocks;
    const std::uint64_t need = blocks / (cinfo.arith_code ? 8 * 32768 : 8);
    const std::uint64_t in_hand = input->manager.bytes_in_buffer;
    held_input& s = input->source;
    if (in_hand >= need || s.holds(need - in_hand)) return true;
    if (s.no_memory) return fail(read_failure::out_of_memory, "no memory to read the input ahead");
    if (s.read_errno)
        return fail(read_failure::read_error, std::string("cannot read: ") + std::strerror(s.read_errno));
    return fail(
        read_failure::ends_early,
        cut_short_message(in_hand + s.known_left(), need, cinfo.image_height,
                          std::to_string(blocks) + (cinfo.arith_code ? " blocks of arithmetic decisions"
                                                                     : " blocks of a bit at least")));
}

bool jpeg_reading::take_memory() {
    store = std::make_unique<pixel_store>(image);
    const std::size_t row_bytes = std::size_t{cinfo.image_width} * static_cast<std::size_t>(depth);
    if (store->fits) band = new_work_buffer(row_bytes * max_band_rows, false);
    if (!store->fits || !band)
        return fail(read_failure::out_of_memory, too_large_message(image.width, image.height));
    for (int r = 0; r < max_band_rows; ++r) band_rows[r] = band.get() + r * row_bytes;
    return true;
}

bool jpeg_reading::failed() {
    if (result.failure != read_failure::none) return false;
    const held_input& s = input->source;
    if (s.read_errno)
        return fail(read_failure::read_error, std::string("cannot read: ") + std::strerror(s.read_errno));
    if (input->ran_out) return fail(read_failure::ends_early, "ends early" + where());
    if (failure.code == JERR_OUT_OF_MEMORY)
        return fail(read_failure::out_of_memory, too_large_message(cinfo.image_width, cinfo.image_height));
    return fail(read_failure::bad_format, as_our_message(failure.message) + where());
}

// Every call into the library is made here: on an error it jumps back to the setjmp, and then no object
// of this function's is alive.
bool decode(jpeg_reading& r) {
    if (setjmp(r.failure.jump)) return r.failed();
    r.cinfo.err = jpeg_std_error(&r.failure.manager);
    r.failure.manager.error_exit = on_error;
    r.failure.manager.emit_message = on_message;
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    jpeg_source_mgr& m = r.input->manager;
    m.init_source = init_source;
    m.fill_input_buffer = fill_input_buffer;
    m.skip_input_data = skip_input_data;
    m.resync_to_restart = jpeg_resync_to_restart;
    m.term_source = term_source;
    m.next_input_byte = nullptr;
    m.bytes_in_buffer = 0;
    r.cinfo.src = &m;

    jpeg_read_header(&r.cinfo, TRUE);
    if (!r.check_header() || !r.check_size() || !r.take_memory()) return false;
    r.at = stage::scans;
    jpeg_start_decompress(&r.cinfo);
    r.at = stage::rows;
    const std::size_t width = r.cinfo.output_width;
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&r.cinfo, r.band_rows, max_band_rows);
        if (!r.store->add_raw(r.band.get(), width * got, r.depth, 1))
            return r.fail(read_failure::out_of_memory, "no memory for the image");
    }
    r.store->finish();
    return true;
}

}  // namespace

bool looks_like_jpeg(const unsigned char* bytes, std::size_t n) {
    return n >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

read_result read_jpeg(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    jpeg_reading r(image);
    try {
        r.input = std::make_unique<jpeg_input>(in, buffered, n);
    } catch (const std::bad_alloc&) {
        return {read_failure::out_of_memory, "no memory to read JPEG"};
    }
    decode(r);
    return r.result;
}
