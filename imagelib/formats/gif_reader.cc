#include "imagelib/formats/gif_reader.h"

#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imagelib/formats/held_input.h"
#include "imagelib/numbering/color_index.h"

namespace {

int read_proc(GifFileType* gif, GifByteType* dst, int n) {
    auto& input = *static_cast<held_input*>(gif->UserData);
    return n <= 0 ? 0 : static_cast<int>(input.read(dst, static_cast<std::size_t>(n)));
}

struct gif_closer {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The longest run of pixels one LZW code can stand for (its table has 4096 entries), and the fewest bits
// a code takes: so a raster of p pixels takes at least p / (8 x 4096) bytes.
constexpr std::uint64_t most_pixels_a_byte = 8 * 4096;

class gif_reading {
  public:
    gif_reading(held_input& input, pixel_image& image) : input(input), image(image) {}

    read_result result;

    bool fail(read_failure kind, const std::string& what) {
        if (result.failure == read_failure::none) result = {kind, "GIF: " + what};
        return false;
    }

    // A failure of giflib's (`error`), in image row `row` (or the header, when rows have not begun).
    bool giflib_failed(int error, std::int64_t row) {
        const std::string where =
            row < 0 ? ", in the header"
                    : ", in row " + std::to_string(row + 1) + " of " + std::to_string(image.height);
        if (input.read_errno)
            return fail(read_failure::read_error,
                        std::string("cannot read: ") + std::strerror(input.read_errno));
        if (input.ended || error == D_GIF_ERR_READ_FAILED)
            return fail(read_failure::ends_early, "ends early" + where);
        if (error == D_GIF_ERR_NOT_ENOUGH_MEM)
            return fail(read_failure::out_of_memory, "no memory to read GIF");
        const char* text = GifErrorString(error);
        return fail(
            read_failure::bad_format,
            (text ? as_our_message(text) : "cannot be read (giflib's error " + std::to_string(error) + ")") +
                where);
    }

    bool read();

  private:
    bool first_image(GifFileType* gif);
    bool read_rows(GifFileType* gif, const ColorMapObject& table);

    held_input& input;
    pixel_image& image;
};

// Passes over the extensions before the first image; false when there is none.
bool gif_reading::first_image(GifFileType* gif) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return giflib_failed(gif->Error, -1);
        if (type == IMAGE_DESC_RECORD_TYPE) return true;
        if (type == TERMINATE_RECORD_TYPE) return fail(read_failure::bad_format, "the file holds no image");
        if (type != EXTENSION_RECORD_TYPE) return giflib_failed(D_GIF_ERR_WRONG_RECORD, -1);
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return giflib_failed(gif->Error, -1);
        while (block)
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return giflib_failed(gif->Error, -1);
    }
}

bool gif_reading::read_rows(GifFileType* gif, const ColorMapObject& table) {
    const int width = image.width, height = image.height;
    narrow_key key_of[256];
    for (int k = 0; k < 256; ++k) {
        const GifColorType c = k < table.ColorCount ? table.Colors[k] : GifColorType{};
        key_of[k] = image.palette_indexes ? narrow_key_of(k, k, k) : narrow_key_of(c.Red, c.Green, c.Blue);
    }
    pixel_store store(image);
    if (!store.fits) return fail(read_failure::out_of_memory, too_large_message(width, height));
    // An interlaced image's rows come in four passes (every 8th row from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1): they are held in the order they come, and handed on in the image's.
    const bool interlaced = gif->Image.Interlace;
    std::vector<unsigned char> rows;
    try {
        rows.resize(static_cast<std::size_t>(width));
    } catch (const std::bad_alloc&) {
        return fail(read_failure::out_of_memory, too_large_message(width, height));
    }
    static constexpr int pass_first[] = {0, 4, 2, 1}, pass_step[] = {8, 8, 4, 2};
    int pass = 0, y = 0;  // the image row of the next row to come
    for (int r = 0; r < height; ++r) {
        unsigned char* row = rows.data();
        if (interlaced) {
            while (y >= height) y = pass_first[++pass];
            try {
                rows.resize(static_cast<std::size_t>(width) * (r + 1));
            } catch (const std::bad_alloc&) {
                return fail(read_failure::out_of_memory, too_large_message(width, height));
            }
            row = rows.data() + static_cast<std::size_t>(width) * r;
        } else {
            y = r;
        }
        if (DGifGetLine(gif, row, width) == GIF_ERROR) return giflib_failed(gif->Error, y);
        for (int x = 0; x < width; ++x)
            if (row[x] >= table.ColorCount)
                return fail(read_failure::bad_format,
                            "the index " + std::to_string(row[x]) + " of a colour table of " +
                                std::to_string(table.ColorCount) + ", in row " + std::to_string(y + 1) +
                                " of " + std::to_string(height) + ", column " + std::to_string(x + 1));
        if (!interlaced && !store.add_indexes(row, static_cast<std::size_t>(width), key_of))
            return fail(read_failure::out_of_memory, "no memory for the image");
        y += pass_step[pass];
    }
    if (interlaced) {
        // Row y came as the one numbered by the passes before its own and its place in its pass.
        for (y = 0; y < height; ++y) {
            std::size_t r = 0;
            int p = 0;
            while ((y - pass_first[p]) % pass_step[p] != 0 || y < pass_first[p]) {
                r += static_cast<std::size_t>((height - pass_first[p] + pass_step[p] - 1) / pass_step[p]);
                ++p;
            }
            r += static_cast<std::size_t>((y - pass_first[p]) / pass_step[p]);
            if (!store.add_indexes(rows.data() + r * width, static_cast<std::size_t>(width), key_of))
                return fail(read_failure::out_of_memory, "no memory for the image");
        }
    }
    store.finish();
    return true;
}

bool gif_reading::read() {
    int error = 0;
    const std::unique_ptr<GifFileType, gif_closer> gif(DGifOpen(&input, read_proc, &error));
    if (!gif) return giflib_failed(error, -1);
    if (!first_image(gif.get())) return false;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return giflib_failed(gif->Error, -1);
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0)
        return fail(read_failure::bad_format,
                    "an image of " + std::to_string(d.Width) + " x " + std::to_string(d.Height) + " pixels");
    const ColorMapObject* table = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!table || table->ColorCount <= 0 || table->ColorCount > 256)
        return fail(read_failure::bad_format, "the image has no colour table, of its own or the file's");
    image.width = d.Width;
    image.height = d.Height;
    image.maxval = 255;
    // A raster its data cannot hold is cut short: refused before memory is taken for its rows (from a
    // pipe, what it needs is read ahead).
    const std::uint64_t pixels = std::uint64_t(d.Width) * static_cast<std::uint64_t>(d.Height);
    if (!input.holds(pixels / most_pixels_a_byte)) {
        if (input.no_memory) return fail(read_failure::out_of_memory, "no memory to read the input ahead");
        if (input.read_errno)
            return fail(read_failure::read_error,
                        std::string("cannot read: ") + std::strerror(input.read_errno));
        return fail(
            read_failure::ends_early,
            cut_short_message(input.known_left(), pixels / most_pixels_a_byte,
                              static_cast<std::uint64_t>(d.Height), std::to_string(pixels) + " pixels"));
    }
    return read_rows(gif.get(), *table);
}

}  // namespace

bool looks_like_gif(const unsigned char* bytes, std::size_t n) {
    return n >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0);
}

read_result read_gif(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    try {
        held_input input(in, buffered, n);
        gif_reading reading(input, image);
        reading.read();
        return reading.result;
    } catch (const std::bad_alloc&) {
        return {read_failure::out_of_memory, "no memory to read GIF"};
    }
}
