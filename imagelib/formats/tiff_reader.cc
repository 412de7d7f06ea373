#include "imagelib/formats/tiff_reader.h"

#include <tiffio.h>

#include "imagelib/platform/processor.h"
#ifdef HAVE_AVX2_PATH
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imagelib/formats/inflate.h"
#include "imagelib/formats/row_pipeline.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/platform.h"
#include "imagelib/platform/pool.h"

#ifdef COLORRANK_TIFF_ZSTD
#include <zstd.h>
#endif

namespace {

// What went wrong in one of libtiff's operations (opening the file, reading a row or a tile): what its
// reads met, and the first error it reported. Cleared before each operation, so that what an earlier one
// met and got past (a short read of an ignorable tag) does not become the verdict of a later one.
struct tiff_read_state {
    bool short_read = false;     // a read ran past the input's end
    std::uint64_t past_end = 0;  // an offset sought past the input's end (0: none)
    int read_errno = 0;          // a read the system failed
    std::string error;

    void clear() {
        short_read = false;
        past_end = 0;
        read_errno = 0;
        error.clear();
    }
};

// The input as libtiff sees it: the file from its first byte, read where it lies, or a pipe's bytes read
// whole. The callbacks keep libtiff's contract: a seek past the input's end fails there, and a read
// returns the bytes it read (0 when the system failed it), never -1.
struct tiff_input {
    FILE* in = nullptr;
    std::int64_t start = 0;            // the file's offset of byte 0
    std::uint64_t size = 0;            // of the input
    std::uint64_t pos = 0;             // where libtiff is, at most `size`
    std::uint64_t at = 0;              // where the stream is
    std::vector<unsigned char> bytes;  // a pipe's whole input
    bool in_memory = false;
    tiff_read_state state;  // of the operation under way
};

tmsize_t read_proc(thandle_t handle, void* dst, tmsize_t n) {
    auto& t = *static_cast<tiff_input*>(handle);
    if (n <= 0) return 0;
    const std::uint64_t want = static_cast<std::uint64_t>(n);
    std::uint64_t got = 0;
    if (t.in_memory) {
        got = std::min(want, t.size - t.pos);
        if (got) std::memcpy(dst, t.bytes.data() + t.pos, got);
    } else {
        if (t.at != t.pos) {
            if (!seek_to(t.in, t.start + static_cast<std::int64_t>(t.pos))) {
                t.state.read_errno = errno ? errno : EIO;
                return 0;
            }
            t.at = t.pos;
        }
        got = std::fread(dst, 1, want, t.in);
        if (got < want && std::ferror(t.in)) t.state.read_errno = errno ? errno : EIO;
        t.at += got;
    }
    if (got < want) t.state.short_read = true;
    t.pos += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return -1;
}

// Offsets beyond the input's end are refused here (a file's are then always within the file when read).
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto& t = *static_cast<tiff_input*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? t.pos : whence == SEEK_END ? t.size : 0;
    const std::uint64_t target = base + offset;  // an offset below 0 wraps to one past the end
    if (target > t.size) {
        if (t.state.past_end == 0) t.state.past_end = target;
        return static_cast<toff_t>(-1);
    }
    t.pos = target;
    return t.pos;
}

int close_proc(thandle_t) {
    return 0;
}

toff_t size_proc(thandle_t handle) {
    return static_cast<tiff_input*>(handle)->size;
}

int map_proc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// libtiff's messages, kept rather than printed: the first error, on one line; warnings dropped.
int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& t = *static_cast<tiff_input*>(user);
    if (!t.state.error.empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    for (char* c = text; *c; ++c)
        if (static_cast<unsigned char>(*c) < ' ') *c = ' ';
    // Begun in lower case, as the other messages are ("Cannot ..." but not "TIFF directory ...").
    if (text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    t.state.error = text;
    // A codec's message whose library gave no reason ("ZLib error: "), as when the data ends early.
    std::string& error = t.state.error;
    while (!error.empty() && error.back() == ' ') error.pop_back();
    if (!error.empty() && error.back() == ':') error += " the compressed data ends early or is damaged";
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct tiff_closer {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

struct layout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    bool planes = false;  // each sample in a plane of its own (PlanarConfiguration 2)
    sample maxval = 1;
    std::vector<wide_key> palette;  // of a palette image: each index's colour
};

#ifdef HAVE_AVX2_PATH
// The predictor undone a register at a time, as many whole pixels as it holds: the differences summed
// along the register in three or four shifted adds, then the pixel before added to every pixel. Returns
// where it stopped, with that pixel in `pixel`.
template <int samples>
__attribute__((target("avx2"))) std::size_t undo_predictor_vector(const unsigned char* row,
                                                                  unsigned char* out, std::size_t n,
                                                                  unsigned char* pixel) {
    constexpr int step = 16 - 16 % samples;
    alignas(16) unsigned char bytes[16];
    alignas(16) signed char last[16];
    for (int j = 0; j < 16; ++j) {
        bytes[j] = pixel[j % samples];
        last[j] = static_cast<signed char>(step - samples + j % samples);
        if (j >= step) last[j] = -1;
    }
    const __m128i repeat_last = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
    // The bytes of a register past its whole pixels are the next differences, kept as they are.
    const __m128i past_step = _mm_cmpgt_epi8(
        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm_set1_epi8(step - 1));
    __m128i carry = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    std::size_t i = samples;
    if (i + 16 > n) return i;
    // Each register is loaded before the one before it is stored (over its first byte, when `out` is
    // `row`).
    __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    for (; i + 16 <= n; i += step) {
        __m128i next = stored;
        if (i + step + 16 <= n) next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + step));
        __m128i v = _mm_add_epi8(stored, _mm_slli_si128(stored, samples));
        if constexpr (2 * samples < step) v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * samples));
        if constexpr (4 * samples < step) v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * samples));
        if constexpr (8 * samples < step) v = _mm_add_epi8(v, _mm_slli_si128(v, 8 * samples));
        v = _mm_add_epi8(v, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_blendv_epi8(v, stored, past_step));
        carry = _mm_shuffle_epi8(v, repeat_last);
        stored = next;
    }
    const auto last_pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));  // samples <= 4
    std::memcpy(pixel, &last_pixel, samples);
    return i;
}
#endif

// The horizontal predictor undone on a row of n bytes of 8-bit samples, `samples` a pixel: each sample
// was stored as its difference from the same sample of the pixel before. The pixel so far is kept in
// registers, so that each sample costs one add, not a store and a load of the one before.
template <int samples>
void undo_predictor(const unsigned char* row, unsigned char* out, std::size_t n) {
    unsigned char pixel[samples];
    std::memcpy(pixel, row, samples);
    std::memcpy(out, row, samples);
    std::size_t i = samples;
#ifdef HAVE_AVX2_PATH
    if (simd_in_use()) i = undo_predictor_vector<samples>(row, out, n, pixel);
#endif
    for (; i + samples <= n; i += samples) {
        for (int k = 0; k < samples; ++k) {
            pixel[k] = static_cast<unsigned char>(pixel[k] + row[i + k]);
            out[i + k] = pixel[k];
        }
    }
}

// The same for any number of samples; `out` may be `row`.
void undo_predictor(const unsigned char* row, unsigned char* out, std::size_t n, int samples) {
    switch (samples) {
        case 1:
            return undo_predictor<1>(row, out, n);
        case 2:
            return undo_predictor<2>(row, out, n);
        case 3:
            return undo_predictor<3>(row, out, n);
        case 4:
            return undo_predictor<4>(row, out, n);
        default:
            std::memmove(out, row, n);
            for (std::size_t i = static_cast<std::size_t>(samples); i < n; ++i)
                out[i] = static_cast<unsigned char>(out[i] + out[i - samples]);
    }
}

// Decodes Deflate tiles (or, with `zstd`, ZSTD ones) of 8-bit samples into their places in a band of whole
// rows, undoing the horizontal predictor (each sample stored as its difference from the same sample of the
// pixel before, within a tile's row).
class deflate_tile_decoder {
  public:
    bool fits() const { return inflate_.fits() && scratch_fits_; }

    explicit deflate_tile_decoder(std::size_t tile_row_bytes, std::size_t tile_height = 0, bool zstd = false)
        : tile_row_bytes_(tile_row_bytes),
          whole_bytes_(zstd ? tile_row_bytes * tile_height : 0),
          scratch_fits_(make_row_memory(scratch_, tile_row_bytes, true) &&
                        (!zstd || make_row_memory(whole_, whole_bytes_, true))),
          zstd_(zstd) {
#ifdef COLORRANK_TIFF_ZSTD
        if (zstd_ && !(zstd_context_ = ZSTD_createDCtx())) scratch_fits_ = false;
#endif
    }
    ~deflate_tile_decoder() {
#ifdef COLORRANK_TIFF_ZSTD
        ZSTD_freeDCtx(zstd_context_);
#endif
    }
    deflate_tile_decoder(const deflate_tile_decoder&) = delete;
    deflate_tile_decoder& operator=(const deflate_tile_decoder&) = delete;

    /// Decodes a tile, handing each of its first `rows` rows (those in the image) to sink(r, row); the
    /// rest is decoded and dropped. Stops when the sink returns false (`stopped` says so). An empty
    /// string, or what is wrong with the tile's data.
    template <class Sink>
    std::string decode(const std::vector<unsigned char>& raw, std::uint32_t rows, std::uint32_t tile_height,
                       int samples, bool predicted, Sink sink) {
        if (zstd_) return decode_zstd(raw, rows, samples, predicted, sink);
        source_.p = raw.data();
        source_.n = raw.size();
        inflate_.restart();
        stopped = false;
        const std::size_t tile_row_bytes = tile_row_bytes_;
        for (std::uint32_t r = 0; r < tile_height; ++r) {
            std::size_t got = 0;
            const unsigned char* row = nullptr;
            const inflate_status status = inflate_.view(tile_row_bytes, row, got, scratch_.data());
            if (status != inflate_status::ok) {
                if (status == inflate_status::end)
                    return "the tile's Deflate data ends " +
                           std::to_string(tile_row_bytes * (tile_height - r) - got) +
                           " bytes short of the tile";
                return deflate_fault(status);
            }
            if (r >= rows) continue;
            if (predicted) {
                undo_predictor(row, scratch_.data(), tile_row_bytes, samples);
                row = scratch_.data();
            }
            if (!sink(r, row)) {
                stopped = true;
                return {};
            }
        }
        const inflate_status rest = inflate_.finish();
        return rest == inflate_status::end ? std::string() : deflate_fault(rest);
    }

    bool stopped = false;

  private:
    // A ZSTD tile, decompressed whole (ZSTD hands out no rows before its block's end).
    template <class Sink>
    std::string decode_zstd(const std::vector<unsigned char>& raw, std::uint32_t rows, int samples,
                            bool predicted, Sink sink) {
        stopped = false;
#ifdef COLORRANK_TIFF_ZSTD
        const std::size_t got =
            ZSTD_decompressDCtx(zstd_context_, whole_.data(), whole_bytes_, raw.data(), raw.size());
        if (ZSTD_isError(got))
            return std::string("the tile's ZSTD data is cut short or damaged (libzstd: ") + ZSTD_getErrorName(got) +
                   ")";
        if (got != whole_bytes_)
            return "the tile's ZSTD data ends " + std::to_string(whole_bytes_ - got) + " bytes short of the tile";
        const std::size_t tile_row_bytes = tile_row_bytes_;
        for (std::uint32_t r = 0; r < rows; ++r) {
            unsigned char* row = whole_.data() + r * tile_row_bytes;
            if (predicted) undo_predictor(row, row, tile_row_bytes, samples);
            if (!sink(r, static_cast<const unsigned char*>(row))) {
                stopped = true;
                return {};
            }
        }
        return {};
#else
        (void)raw, (void)rows, (void)samples, (void)predicted, (void)sink;
        return "ZSTD is not read by this build";
#endif
    }

    static std::string deflate_fault(inflate_status status) {
        switch (status) {
            case inflate_status::input_ended:
                return "the tile's Deflate data is cut short";
            case inflate_status::bad_checksum:
                return "the tile's Deflate data does not match its checksum";
            default:
                return "the tile's Deflate data is damaged (a bad header, code or distance)";
        }
    }

    memory_source source_;  // the compressed bytes of the tile being decoded
    inflater inflate_{source_};
    std::size_t tile_row_bytes_;
    byte_block scratch_;  // a tile's row, committed as it is decoded
    byte_block whole_;    // a ZSTD tile
    std::size_t whole_bytes_;
    bool scratch_fits_;
    bool zstd_;
#ifdef COLORRANK_TIFF_ZSTD
    ZSTD_DCtx* zstd_context_ = nullptr;
#endif
};

// The colours of the tiles, numbered by the workers that decode them in one numbering that all share:
// each worker numbers its pixels through an index of its own, and takes the lock only to learn the shared
// number of a colour it had not seen. Up to 256 colours, each with its pixels in the bands handed on.
struct shared_numbering {
    std::mutex lock;
    narrow_key keys[pixel_image::max_colors];
    std::int64_t counts[pixel_image::max_colors] = {};
    int count = 0;
};

class tile_lane {
  public:
    /// Numbers n pixels of 8-bit gray (samples 1) or RGB (samples 3) into out[0..n), in the shared
    /// numbering. False when the image has a 257th colour.
    bool number(const unsigned char* row, std::size_t n, int samples, unsigned char* out,
                shared_numbering& shared) {
        if (!lane_.number_raw(row, n, samples, 1, out)) return false;
        if (lane_.colors() > mapped_) {
            const std::lock_guard<std::mutex> guard(shared.lock);
            for (; mapped_ < lane_.colors(); ++mapped_) {
                const narrow_key key = lane_.narrow->keys[mapped_];
                int k = 0;
                while (k < shared.count && shared.keys[k] != key) ++k;
                if (k == shared.count) {
                    if (shared.count == pixel_image::max_colors) return false;
                    shared.keys[shared.count++] = key;
                }
                to_shared_[mapped_] = static_cast<unsigned char>(k);
                same_ = same_ && k == mapped_;
            }
        }
        if (!same_)
            for (std::size_t i = 0; i < n; ++i) out[i] = to_shared_[out[i]];
        return true;
    }

    /// Between bands, while no thread numbers: a lane whose numbers have gone apart from the shared ones
    /// (the two lanes met their first colours in different orders), or that lacks some of the shared
    /// colours, starts again from the shared colours in their order, so that its numbers are the shared
    /// ones and its pixels need no second pass.
    void align(const shared_numbering& shared) {
        if (same_ && mapped_ == shared.count) return;
        lane_.restart();
        unsigned char numbers[pixel_image::max_colors];
        lane_.number(shared.keys, static_cast<std::size_t>(shared.count), numbers);  // distinct: no 257th
        lane_.flush();
        std::fill(std::begin(lane_.counts), std::end(lane_.counts), 0);  // those colours are no pixels
        for (int k = 0; k < shared.count; ++k) to_shared_[k] = static_cast<unsigned char>(k);
        mapped_ = shared.count;
        same_ = true;
    }

    /// Between bands, before align: adds the pixels this lane numbered to the shared counts.
    void add_counts(shared_numbering& shared) {
        lane_.flush();
        for (int k = 0; k < mapped_; ++k) {
            shared.counts[to_shared_[k]] += lane_.counts[k];
            lane_.counts[k] = 0;
        }
    }

  private:
    numbering_lane lane_{false, false};
    unsigned char to_shared_[pixel_image::max_colors] = {};
    int mapped_ = 0;
    bool same_ = true;  // every colour's own number is its shared one
};

// The compressions read, as the message for another one lists them: those this build's libtiff decodes.
std::string compressions_read() {
    struct named {
        std::uint16_t scheme;
        const char* name;
    };
    static constexpr named optional[] = {{COMPRESSION_ZSTD, "ZSTD"},
                                         {COMPRESSION_LZMA, "LZMA"},
                                         {COMPRESSION_LERC, "LERC with no error allowed"},
                                         {COMPRESSION_WEBP, "lossless WebP"},
                                         {COMPRESSION_JBIG, "JBIG"}};
    std::vector<std::string> names = {"uncompressed", "LZW", "Deflate", "PackBits",
                                      "CCITT (RLE, group 3, group 4)"};
    for (const named& n : optional)
        if (TIFFIsCODECConfigured(n.scheme)) names.push_back(n.name);
    std::string list;
    for (std::size_t k = 0; k < names.size(); ++k)
        list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    return list;
}

// Why a compression is not read, or an empty string when it is (LERC and WebP once each strip or tile
// says it is lossless: lossless_refusal).
std::string compression_refusal(std::uint16_t compression) {
    const char* name = nullptr;
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
            return {};
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG:
            return "JPEG compression is lossy, and not read: the colours of a lossy mask are not its classes'";
        case COMPRESSION_ZSTD:
            name = "ZSTD";
            break;
        case COMPRESSION_LZMA:
            name = "LZMA";
            break;
        case COMPRESSION_LERC:
            name = "LERC";
            break;
        case COMPRESSION_WEBP:
            name = "WebP";
            break;
        case COMPRESSION_JBIG:
            name = "JBIG";
            break;
        default:
            return "compression " + std::to_string(compression) + " is not read (" + compressions_read() +
                   " are)";
    }
    if (TIFFIsCODECConfigured(compression)) return {};
    return std::string(name) + " compression (" + std::to_string(compression) +
           ") is not read by this build of colorrank (" + compressions_read() + " are)";
}

// Takes the first n bytes of a zlib stream into `out`; false when they are not there.
bool inflate_start(const std::vector<unsigned char>& raw, unsigned char* out, std::size_t n) {
    memory_source source;
    source.p = raw.data();
    source.n = raw.size();
    inflater inflate(source);
    std::size_t got = 0;
    return inflate.fits() && inflate.read(out, n, got) == inflate_status::ok;
}

// A LERC blob's header: "Lerc2 ", its version, then (from version 3) a checksum, the rows, the columns,
// (from version 4) the values a pixel, the valid pixels, the micro-block size, the blob's size, the data
// type and the largest error allowed, as a double (libtiff writes version 4; a later one is not known).
// Lossless when that error is 0, or for integer data at most one half (values are quantised in steps of
// twice it).
enum class lerc_verdict { lossless, lossy, unknown };
lerc_verdict lerc_blob_verdict(const unsigned char* blob, std::size_t n) {
    const auto int_at = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, blob + at, 4);
        return v;
    };
    if (n < 10 || std::memcmp(blob, "Lerc2 ", 6) != 0) return lerc_verdict::unknown;
    const std::int32_t version = int_at(6);
    if (version < 2 || version > 4) return lerc_verdict::unknown;
    const std::size_t at = 10 + (version >= 3 ? 4 : 0) + 4 * 2 + (version >= 4 ? 4 : 0) + 4 * 3;
    if (n < at + 12) return lerc_verdict::unknown;
    const std::int32_t type = int_at(at);  // 0 to 5: 8, 16 and 32-bit integers; 6, 7: floating point
    double error;
    std::memcpy(&error, blob + at + 4, 8);
    if (error == 0 || (type >= 0 && type <= 5 && error <= 0.5)) return lerc_verdict::lossless;
    return lerc_verdict::lossy;
}

#ifdef COLORRANK_TIFF_ZSTD
// Takes the first n bytes of a ZSTD frame into `out`; false when they are not there.
bool unzstd_start(const std::vector<unsigned char>& raw, unsigned char* out, std::size_t n) {
    const std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                                ZSTD_freeDStream);
    if (!stream) return false;
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    ZSTD_outBuffer to{out, n, 0};
    while (to.pos < n && in.pos < in.size)
        if (ZSTD_isError(ZSTD_decompressStream(stream.get(), &to, &in))) return false;
    return to.pos == n;
}
#endif

class tiff_reading {
  public:
    tiff_reading(tiff_input& input, pixel_image& image) : input(input), image(image) {}

    read_result result;

    bool fail(read_failure kind, const std::string& what) {
        if (result.failure == read_failure::none) result = {kind, "TIFF: " + what};
        return false;
    }

    // A failure of libtiff's, in row `row` (or the header, when rows have not begun): what the operation
    // that failed met.
    bool libtiff_failed(std::int64_t row) { return libtiff_failed(row, input.state); }
    bool libtiff_failed(std::int64_t row, const tiff_read_state& state) {
        const std::string where =
            row < 0 ? ", in the header"
                    : ", in row " + std::to_string(row + 1) + " of " + std::to_string(l.height);
        if (state.read_errno)
            return fail(read_failure::read_error,
                        std::string("cannot read: ") + std::strerror(state.read_errno));
        if (state.past_end)
            return fail(read_failure::ends_early, "ends early: offset " + std::to_string(state.past_end) +
                                                      " lies past the file's end (" +
                                                      std::to_string(input.size) + " bytes)" + where);
        if (state.short_read) return fail(read_failure::ends_early, "ends early" + where);
        return fail(read_failure::bad_format, (state.error.empty() ? "cannot be read" : state.error) + where);
    }

    bool read(TIFF* tif);

  private:
    bool check_layout(TIFF* tif);
    bool check_lossless(TIFF* tif, std::uint16_t compression);
    bool check_jbig_sizes(TIFF* tif);
    struct piece_size {
        std::uint32_t width, rows;
    };
    piece_size size_of_piece(TIFF* tif, std::uint32_t k) const;
    bool piece_claims_other_size(const char* codec, TIFF* tif, std::uint32_t k, std::uint32_t count,
                                 std::uint32_t width, std::uint32_t height, bool fewer_rows);
    bool read_tiles(TIFF* tif, std::uint32_t tile_width, std::uint32_t tile_height, std::uint64_t row_bytes);
    bool read_deflate_tiles(TIFF* tif, std::uint32_t tile_width, std::uint32_t tile_height,
                            std::uint64_t row_bytes, bool predicted, bool zstd);
    bool read_planes(TIFF* tif, std::uint64_t row_bytes);
    void keep_georeferencing(TIFF* tif);
    bool add_row(const unsigned char* row);
    template <class Key>
    bool add_keys(const unsigned char* row);

    tiff_input& input;
    pixel_image& image;
    layout l;
    std::unique_ptr<pixel_store> store;
};

bool tiff_reading::check_layout(TIFF* tif) {
    std::uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
        return fail(read_failure::bad_format,
                    "no PhotometricInterpretation: gray, RGB or palette is not said");

    if (const std::string refusal = compression_refusal(compression); !refusal.empty())
        return fail(read_failure::bad_format, refusal);
    if (format != SAMPLEFORMAT_UINT)
        return fail(read_failure::bad_format, "samples that are not unsigned integers (SampleFormat " +
                                                  std::to_string(format) + ") are not read");
    if (l.bits < 1 || l.bits > 16)
        return fail(read_failure::bad_format, std::to_string(l.bits) + " bits a sample, not 1 to 16");
    l.planes = planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    const char* kind = nullptr;
    switch (l.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if (l.samples < 1) kind = "gray";
            break;
        case PHOTOMETRIC_RGB:
            if (l.samples < 3) kind = "RGB";
            break;
        case PHOTOMETRIC_PALETTE:
            if (l.samples != 1) kind = "palette";
            break;
        default:
            return fail(read_failure::bad_format, "PhotometricInterpretation " +
                                                      std::to_string(l.photometric) +
                                                      " is not read (gray, RGB and palette are)");
    }
    if (kind)
        return fail(read_failure::bad_format, std::string("a ") + kind + " image of " +
                                                  std::to_string(l.samples) + " samples of " +
                                                  std::to_string(l.bits) + " bits a pixel");
    l.maxval = (sample{1} << l.bits) - 1;
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t *red, *green, *blue;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
            return fail(read_failure::bad_format, "a palette image without a palette (ColorMap)");
        // 16-bit entries, 65535 full scale: an 8-bit colour is the top 8 bits (whether the writer stored
        // it as c x 257 or as c x 256). Read as indexes, 16-bit ones keep their 16 bits.
        const std::size_t n = std::size_t{1} << l.bits;
        for (std::size_t k = 0; k < n; ++k)
            l.palette.push_back(image.palette_indexes
                                    ? wide_key_of(k, k, k)
                                    : wide_key_of(red[k] >> 8, green[k] >> 8, blue[k] >> 8));
        l.maxval = image.palette_indexes && l.bits > 8 ? 65535 : 255;
    }
    return check_lossless(tif, compression) && (compression != COMPRESSION_JBIG || check_jbig_sizes(tif));
}

// The pixels strip or tile k holds: a tile's whole size (past the image's edge too), a strip's width and
// its rows (the last one's are what is left of the image).
tiff_reading::piece_size tiff_reading::size_of_piece(TIFF* tif, std::uint32_t k) const {
    if (TIFFIsTiled(tif)) {
        std::uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
        return {tile_width, tile_height};
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    const std::uint32_t piece_height = std::min(rows_per_strip, l.height);
    return {l.width, piece_height == 0 ? 0
                                       : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                             piece_height, l.height - std::uint64_t{k} * piece_height))};
}

// Refuses strip or tile k (of count) whose codec's data says it holds width x height pixels where the
// piece holds others (or, where fewer_rows is allowed, more rows): a decoder allocates for and writes what
// its data says, and leaves the rest of the piece as it found it.
bool tiff_reading::piece_claims_other_size(const char* codec, TIFF* tif, std::uint32_t k, std::uint32_t count,
                                           std::uint32_t width, std::uint32_t height, bool fewer_rows) {
    const piece_size own = size_of_piece(tif, k);
    if (width == own.width && (height == own.rows || (fewer_rows && height < own.rows))) return false;
    fail(read_failure::bad_format,
         std::string("the ") + codec + " data of " + (TIFFIsTiled(tif) ? "tile " : "strip ") +
             std::to_string(k + 1) + " of " + std::to_string(count) + " says it holds " +
             std::to_string(width) + " x " + std::to_string(height) + " pixels, not " +
             std::to_string(own.width) + " x " + std::to_string(own.rows));
    return true;
}

// LERC and WebP are read only where every strip or tile was stored without loss: a LERC blob that allows
// no error (looked at through its Deflate or ZSTD wrapping, if any), a WebP image in its lossless form
// (VP8L, alone or in the extended form's chunks) of the strip's or tile's own size (libwebp writes the
// image's rows as wide as they are, into rows as wide as the piece's). Only the head of each is read (a
// wrapped LERC blob's whole strip or tile).
// JBIG data says its own size (its header: three bytes, one reserved, the width and the height, 32-bit,
// most significant byte first), which the JBIG decoder allocates for before libtiff sees it: each strip's
// or tile's must be the strip's or tile's own (a few hundred bytes may otherwise claim gigabytes). Its bits
// are turned round first where libtiff turns them round for the decoder (where the file's FillOrder is the
// one the handle was opened with).
bool tiff_reading::check_jbig_sizes(TIFF* tif) {
    const bool tiled = TIFFIsTiled(tif);
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
    const bool reversed = (fill_order == FILLORDER_MSB2LSB) == (TIFFIsMSB2LSB(tif) != 0);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (std::uint32_t k = 0; k < count; ++k) {
        unsigned char head[20];
        input.state.clear();
        const tmsize_t got =
            tiled ? TIFFReadRawTile(tif, k, head, sizeof head) : TIFFReadRawStrip(tif, k, head, sizeof head);
        if (got < 0) return libtiff_failed(-1);
        if (got < static_cast<tmsize_t>(sizeof head))
            return fail(read_failure::bad_format, "the JBIG data of " +
                                                      std::string(tiled ? "tile " : "strip ") +
                                                      std::to_string(k + 1) + " of " + std::to_string(count) +
                                                      " is shorter than its header");
        if (reversed) TIFFReverseBits(head, sizeof head);
        const auto be32 = [&](int at) {
            return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
                   std::uint32_t{head[at + 2]} << 8 | head[at + 3];
        };
        if (piece_claims_other_size("JBIG", tif, k, count, be32(4), be32(8), true)) return false;
    }
    return true;
}

bool tiff_reading::check_lossless(TIFF* tif, std::uint16_t compression) {
    if (compression != COMPRESSION_LERC && compression != COMPRESSION_WEBP) return true;
    const bool tiled = TIFFIsTiled(tif);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    int wrapping = LERC_ADD_COMPRESSION_NONE;
    if (compression == COMPRESSION_LERC) TIFFGetField(tif, TIFFTAG_LERC_ADD_COMPRESSION, &wrapping);
    const char* what = tiled ? "tile " : "strip ";
    std::vector<unsigned char> raw;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t size = TIFFGetStrileByteCount(tif, k);
        const bool whole = compression == COMPRESSION_WEBP || wrapping != LERC_ADD_COMPRESSION_NONE;
        const std::uint64_t want = whole ? size : std::min<std::uint64_t>(size, 64);
        if (size == 0 || size > input.size)
            return fail(read_failure::bad_format, what + std::to_string(k + 1) + " of " + std::to_string(count) +
                                                      " has " + std::to_string(size) + " bytes, in a file of " +
                                                      std::to_string(input.size));
        try {
            raw.resize(want);
        } catch (const std::bad_alloc&) {
            return fail(read_failure::out_of_memory, "no memory for a compressed strip or tile");
        }
        input.state.clear();
        const tmsize_t got = tiled ? TIFFReadRawTile(tif, k, raw.data(), static_cast<tmsize_t>(want))
                                   : TIFFReadRawStrip(tif, k, raw.data(), static_cast<tmsize_t>(want));
        if (got != static_cast<tmsize_t>(want)) return libtiff_failed(-1);
        const std::string where = ", in " + (what + std::to_string(k + 1)) + " of " + std::to_string(count);
        if (compression == COMPRESSION_WEBP) {
            // RIFF, its size, WEBP, then chunks of a four-character name, a size and the data (padded to
            // even): VP8L is lossless, VP8 lossy; the extended form (VP8X) has one of them after others.
            bool lossless = false, lossy = false;
            std::size_t image_at = 0;  // of the VP8L chunk's data
            for (std::size_t at = 12; !lossless && !lossy && at + 8 <= raw.size();) {
                std::uint32_t chunk;
                std::memcpy(&chunk, raw.data() + at + 4, 4);  // little-endian, as on the machines built for
                lossless = std::memcmp(raw.data() + at, "VP8L", 4) == 0;
                lossy = std::memcmp(raw.data() + at, "VP8 ", 4) == 0;
                image_at = at + 8;
                at += 8 + std::uint64_t{chunk} + (chunk & 1);
            }
            if (raw.size() < 12 || std::memcmp(raw.data(), "RIFF", 4) != 0 ||
                std::memcmp(raw.data() + 8, "WEBP", 4) != 0 || (!lossless && !lossy))
                return fail(read_failure::bad_format, "the WebP data is damaged (no VP8 or VP8L image)" + where);
            if (lossy)
                return fail(read_failure::bad_format,
                            "lossy WebP compression is not read: the colours of a lossy mask are not its "
                            "classes'");
            // VP8L's header: the signature byte 0x2f, then the width less 1 and the height less 1 in 14
            // bits each, least significant bit first.
            std::uint32_t head = 0;
            if (image_at + 5 > raw.size() || raw[image_at] != 0x2f)
                return fail(read_failure::bad_format, "the WebP data is damaged (no VP8L header)" + where);
            std::memcpy(&head, raw.data() + image_at + 1, 4);  // little-endian, as above
            if (piece_claims_other_size("WebP", tif, k, count, (head & 0x3fff) + 1, (head >> 14 & 0x3fff) + 1,
                                        false))
                return false;
            continue;
        }
        unsigned char head[64];
        std::size_t n = std::min<std::size_t>(raw.size(), sizeof head);
        bool unwrapped = true;
        if (wrapping == LERC_ADD_COMPRESSION_NONE) {
            std::memcpy(head, raw.data(), n);
        } else if (wrapping == LERC_ADD_COMPRESSION_DEFLATE) {
            n = sizeof head;
            unwrapped = inflate_start(raw, head, n);
#ifdef COLORRANK_TIFF_ZSTD
        } else if (wrapping == LERC_ADD_COMPRESSION_ZSTD) {
            n = sizeof head;
            unwrapped = unzstd_start(raw, head, n);
#endif
        } else {
            return fail(read_failure::bad_format, "LERC wrapped in compression " + std::to_string(wrapping) +
                                                      " is not read (LERC alone, with Deflate or with ZSTD is)");
        }
        const lerc_verdict verdict = unwrapped ? lerc_blob_verdict(head, n) : lerc_verdict::unknown;
        if (verdict == lerc_verdict::lossy)
            return fail(read_failure::bad_format,
                        "LERC compression with an error allowed is lossy, and not read: the colours of a lossy "
                        "mask are not its classes'");
        if (verdict == lerc_verdict::unknown)
            return fail(read_failure::bad_format, "the LERC data is damaged or of a version not read" + where);
    }
    return true;
}

// The fields that place a GeoTIFF on the Earth, kept for an output that should lie where the input lies:
// ModelPixelScale, ModelTiepoint, ModelTransformation, GeoKeyDirectory, GeoDoubleParams, GeoAsciiParams,
// and GDAL's metadata. libtiff does not know them, and reads them as fields of their types with a 32-bit
// count; another type than GeoTIFF's is passed over.
void tiff_reading::keep_georeferencing(TIFF* tif) {
    static constexpr struct {
        std::uint16_t tag;
        TIFFDataType type;
    } kept[] = {{33550, TIFF_DOUBLE}, {33922, TIFF_DOUBLE}, {34264, TIFF_DOUBLE}, {34735, TIFF_SHORT},
                {34736, TIFF_DOUBLE}, {34737, TIFF_ASCII},  {42112, TIFF_ASCII}};
    for (const auto& k : kept) {
        const TIFFField* field = TIFFFindField(tif, k.tag, TIFF_ANY);
        if (!field || TIFFFieldDataType(field) != k.type || !TIFFFieldPassCount(field) ||
            TIFFFieldReadCount(field) != TIFF_VARIABLE2)
            continue;
        std::uint32_t count = 0;
        const void* values = nullptr;
        if (!TIFFGetField(tif, k.tag, &count, &values) || !values || count == 0) continue;
        const std::size_t size = static_cast<std::size_t>(TIFFDataWidth(k.type)) * count;
        const auto* bytes = static_cast<const unsigned char*>(values);
        tiff_field f{k.tag, static_cast<std::uint16_t>(k.type), count, std::vector<unsigned char>(bytes, bytes + size)};
        if (k.type == TIFF_ASCII && f.values.back() != 0) {  // ended by its zero, as TIFF's ASCII is
            f.values.push_back(0);
            ++f.count;
        }
        image.tiff_fields.push_back(std::move(f));
    }
}

// The sample at index i of a row of `bits`-bit samples: packed from the high bits of each byte, or 16-bit
// ones in the machine's order (libtiff has put them so).
inline std::uint32_t sample_at(const unsigned char* row, std::size_t i, unsigned bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    const std::size_t bit = i * bits;
    std::uint32_t v = 0;
    for (unsigned k = 0; k < bits; ++k) {
        const std::size_t b = bit + k;
        v = v << 1 | (row[b / 8] >> (7 - b % 8) & 1);
    }
    return v;
}

template <class Key>
bool tiff_reading::add_keys(const unsigned char* row) {
    constexpr std::size_t chunk = pixel_store::key_chunk;
    Key keys[chunk];
    const auto key_of = [](sample r, sample g, sample b) -> Key {
        if constexpr (sizeof(Key) == sizeof(narrow_key)) {
            return narrow_key_of(r, g, b);
        } else {
            return wide_key_of(r, g, b);
        }
    };
    for (std::size_t x = 0; x < l.width; x += chunk) {
        const std::size_t n = std::min<std::size_t>(chunk, l.width - x);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t first = (x + i) * l.samples;
            const std::uint32_t s = sample_at(row, first, l.bits);
            switch (l.photometric) {
                case PHOTOMETRIC_MINISWHITE:
                    keys[i] = key_of(l.maxval - s, l.maxval - s, l.maxval - s);
                    break;
                case PHOTOMETRIC_MINISBLACK:
                    keys[i] = key_of(s, s, s);
                    break;
                case PHOTOMETRIC_RGB:
                    keys[i] = key_of(s, sample_at(row, first + 1, l.bits), sample_at(row, first + 2, l.bits));
                    break;
                default: {
                    const rgb_triple c = color_of(l.palette[s]);
                    keys[i] = key_of(c.r, c.g, c.b);
                }
            }
        }
        if (!store->add(keys, n)) return fail(read_failure::out_of_memory, "no memory for the image");
    }
    return true;
}

bool tiff_reading::add_row(const unsigned char* row) {
    // 8-bit gray and RGB, with or without one extra sample, go in as they are.
    const bool raw = l.bits == 8 && ((l.photometric == PHOTOMETRIC_MINISBLACK && l.samples <= 2) ||
                                     (l.photometric == PHOTOMETRIC_RGB && l.samples <= 4));
    if (raw) {
        return store->add_raw(row, l.width, l.samples, 1) ||
               fail(read_failure::out_of_memory, "no memory for the image");
    }
    return l.maxval > 255 ? add_keys<wide_key>(row) : add_keys<narrow_key>(row);
}

// Bands as tall as a tile, put together by libtiff from the tiles across them.
bool tiff_reading::read_tiles(TIFF* tif, std::uint32_t tile_width, std::uint32_t tile_height,
                              std::uint64_t row_bytes) {
    const std::uint64_t tile_row_bytes = (std::uint64_t{tile_width} * l.samples * l.bits + 7) / 8;
    byte_block band, tile;
    if (!make_row_memory(band, row_bytes * std::min(tile_height, l.height), true) ||
        !make_row_memory(tile, tile_row_bytes * tile_height, true))
        return fail(read_failure::out_of_memory, too_large_message(l.width, l.height));
    for (std::uint32_t y0 = 0; y0 < l.height; y0 += tile_height) {
        const std::uint32_t rows = std::min(tile_height, l.height - y0);
        for (std::uint32_t x0 = 0; x0 < l.width; x0 += tile_width) {
            input.state.clear();
            if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return libtiff_failed(y0);
            const std::uint64_t offset = std::uint64_t{x0} * l.samples * l.bits / 8;
            const std::uint64_t bytes = std::min(tile_row_bytes, row_bytes - offset);
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(band.data() + r * row_bytes + offset, tile.data() + r * tile_row_bytes, bytes);
        }
        for (std::uint32_t r = 0; r < rows; ++r)
            if (!add_row(band.data() + r * row_bytes)) return false;
    }
    return true;
}

// Samples in separate planes (or in one, where the codec decodes only whole strips), in strips or tiles: a
// band of rows at a time (a strip's or a tile's height), each plane's strip or tiles read in turn and
// their samples put in their places among the band's interleaved pixels, the band then numbered as rows
// of pixels are. Held: the band's samples and one plane's strip or tile.
bool tiff_reading::read_planes(TIFF* tif, std::uint64_t row_bytes) {
    const bool tiled = TIFFIsTiled(tif);
    std::uint32_t piece_width = l.width, piece_height = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &piece_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &piece_height);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &piece_height);
        piece_height = std::min(piece_height, l.height);  // a tile is whole, past the image's end too
    }
    const std::uint64_t piece_row_bytes = (std::uint64_t{piece_width} * l.bits + 7) / 8;
    const std::uint64_t piece_bytes =
        static_cast<std::uint64_t>(tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, piece_height));
    if (piece_width == 0 || piece_height == 0 || piece_bytes != piece_row_bytes * piece_height ||
        (tiled && (std::uint64_t{piece_width} * l.bits) % 8 != 0))
        return fail(read_failure::bad_format, std::string(tiled ? "tiles" : "strips") + " of " +
                                                  std::to_string(piece_width) + " x " +
                                                  std::to_string(piece_height) + " pixels in separate planes");
    const std::uint32_t band_rows = std::min(piece_height, l.height);
    if (row_bytes * band_rows > (std::uint64_t{1} << 31) || piece_bytes > (std::uint64_t{1} << 31))
        return fail(read_failure::out_of_memory, too_large_message(l.width, l.height));
    byte_block band, piece;
    if (!make_row_memory(band, row_bytes * band_rows, true) || !make_row_memory(piece, piece_bytes, true))
        return fail(read_failure::out_of_memory, too_large_message(l.width, l.height));
    const std::uint32_t strips_a_plane = (l.height + piece_height - 1) / piece_height;
    const std::size_t sample_bytes = l.bits % 8 == 0 ? l.bits / 8 : 0;  // 0: samples of fewer bits
    for (std::uint32_t y0 = 0; y0 < l.height; y0 += piece_height) {
        const std::uint32_t rows = std::min(piece_height, l.height - y0);
        for (std::uint16_t plane = 0; plane < l.samples; ++plane) {
            for (std::uint32_t x0 = 0; x0 < l.width; x0 += piece_width) {
                input.state.clear();
                const tmsize_t got =
                    tiled ? TIFFReadTile(tif, piece.data(), x0, y0, 0, plane)
                          : TIFFReadEncodedStrip(tif, plane * strips_a_plane + y0 / piece_height, piece.data(),
                                                 static_cast<tmsize_t>(piece_bytes));
                if (got < 0 || static_cast<std::uint64_t>(got) < piece_row_bytes * rows)
                    return libtiff_failed(y0);
                const std::uint32_t n = std::min(piece_width, l.width - x0);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const unsigned char* from = piece.data() + r * piece_row_bytes;
                    unsigned char* to = band.data() + r * row_bytes;
                    if (l.samples == 1) {  // one plane, its tiles' columns on byte boundaries
                        std::memcpy(to + std::size_t{x0} * l.bits / 8, from, (std::size_t{n} * l.bits + 7) / 8);
                    } else if (sample_bytes == 1) {
                        for (std::uint32_t i = 0; i < n; ++i) to[(std::size_t{x0} + i) * l.samples + plane] = from[i];
                    } else if (sample_bytes == 2) {
                        for (std::uint32_t i = 0; i < n; ++i)
                            std::memcpy(to + ((std::size_t{x0} + i) * l.samples + plane) * 2, from + 2 * i, 2);
                    } else {
                        for (std::uint32_t i = 0; i < n; ++i) {
                            const std::uint32_t v = sample_at(from, i, l.bits);
                            const std::size_t bit = ((std::size_t{x0} + i) * l.samples + plane) * l.bits;
                            for (unsigned k = 0; k < l.bits; ++k) {
                                const std::size_t b = bit + k;
                                const unsigned char mask = static_cast<unsigned char>(0x80 >> (b % 8));
                                if (v >> (l.bits - 1 - k) & 1)
                                    to[b / 8] |= mask;
                                else
                                    to[b / 8] &= static_cast<unsigned char>(~mask);
                            }
                        }
                    }
                }
            }
        }
        for (std::uint32_t r = 0; r < rows; ++r)
            if (!add_row(band.data() + r * row_bytes)) return false;
    }
    return true;
}

// Deflate tiles of 8-bit samples: libtiff finds each tile's compressed bytes, which are decompressed here
// (faster than zlib) with the predictor undone, a large image's tiles shared among the workers, each
// taking the next tile of a group of bands. Gray and RGB tiles are numbered as they are decoded, straight
// into the image's index; an image of more than 256 colours goes on from its group that has the 257th as
// bands of samples, one at a time. The workers meet between groups, where one of them checks the group
// and hands it on: a group is as many bands as give each worker eight tiles or more, so that few wait
// for the last tile of a group.
bool tiff_reading::read_deflate_tiles(TIFF* tif, std::uint32_t tile_width, std::uint32_t tile_height,
                                      std::uint64_t row_bytes, bool predicted, bool zstd) {
    const std::size_t tile_row_bytes = std::size_t{tile_width} * l.samples;
    const std::uint32_t across = (l.width + tile_width - 1) / tile_width;
    const std::uint32_t band_rows = std::min(tile_height, l.height);
    const unsigned wanted = std::min<unsigned>(across, workers_that_pay(image.pixel_count() * l.samples));
    const std::uint32_t bands = (l.height + tile_height - 1) / tile_height;
    const std::uint32_t group_bands =
        wanted == 1 ? 1 : std::min<std::uint32_t>(bands, (8 * wanted + across - 1) / across);
    const auto too_large = [&] {
        return fail(read_failure::out_of_memory, too_large_message(l.width, l.height));
    };

    bool numbered = (l.photometric == PHOTOMETRIC_RGB && l.samples == 3) ||
                    (l.photometric == PHOTOMETRIC_MINISBLACK && l.samples == 1);
    byte_block band;  // a band's samples, once not numbered: committed as they are decoded
    if (!numbered && !make_row_memory(band, row_bytes * band_rows, true)) return too_large();
    std::vector<std::unique_ptr<deflate_tile_decoder>> decoders;
    std::vector<std::unique_ptr<tile_lane>> lanes;
    auto shared = std::make_unique<shared_numbering>();
    std::vector<std::vector<unsigned char>> raw(wanted);  // a tile's compressed bytes, for each worker
    try {
        for (unsigned k = 0; k < wanted; ++k) {
            decoders.push_back(std::make_unique<deflate_tile_decoder>(tile_row_bytes, tile_height, zstd));
            if (!decoders.back()->fits()) return too_large();
            lanes.push_back(std::make_unique<tile_lane>());
        }
    } catch (const std::bad_alloc&) {
        return too_large();
    }
    const std::size_t most_tiles = std::size_t{across} * group_bands;
    std::vector<std::string> faults(most_tiles);
    // Each tile's compressed bytes are read by libtiff, one worker at a time, just before it is decoded;
    // a tile libtiff could not read, or that memory could not hold, is marked for its message.
    enum class raw_read : char { read, unread, no_memory };
    std::mutex libtiff_lock;
    std::vector<raw_read> raw_reads(most_tiles);  // by tile of the group
    // Of the first tile of the group that could not be read (the one reported), what its reading met.
    std::size_t first_unread = most_tiles;
    tiff_read_state unread_state;
    const auto unread = [&](std::size_t t) {
        if (t < first_unread) {
            first_unread = t;
            unread_state = input.state;
        }
        return raw_read::unread;
    };
    // FillOrder 2: each byte's bits stored from the low end, turned round here as libtiff turns them for
    // the decoders it runs.
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
    const auto read_raw = [&](unsigned k, std::size_t t, std::uint32_t c, std::uint32_t y0) -> raw_read {
        const std::lock_guard<std::mutex> guard(libtiff_lock);
        input.state.clear();
        const std::uint32_t tile = TIFFComputeTile(tif, c * tile_width, y0, 0, 0);
        const std::uint64_t size = TIFFGetStrileByteCount(tif, tile);
        if (size == 0 || size > input.size) {
            if (input.state.error.empty())
                input.state.error = "tile " + std::to_string(tile) + " has " + std::to_string(size) +
                                    " bytes, in a file of " + std::to_string(input.size);
            return unread(t);
        }
        try {
            raw[k].resize(size);
        } catch (const std::bad_alloc&) {
            return raw_read::no_memory;
        }
        if (TIFFReadRawTile(tif, tile, raw[k].data(), static_cast<tmsize_t>(size)) ==
            static_cast<tmsize_t>(size)) {
            if (fill_order == FILLORDER_LSB2MSB) TIFFReverseBits(raw[k].data(), static_cast<tmsize_t>(size));
            return raw_read::read;
        }
        return unread(t);
    };

    // The group being read: its first row and rows, its tiles (band by band, each across), where its
    // numbers go (numbered) and the next tile to take; `stopped` once a 257th colour stopped its
    // numbering. A tile's first row and rows.
    std::uint32_t y0 = 0, rows = 0;
    std::size_t tiles = 0;
    unsigned char* numbers = nullptr;
    std::atomic<std::size_t> next_tile{0};
    std::atomic<bool> stopped{false};
    const auto tile_y0 = [&](std::size_t t) {
        return y0 + static_cast<std::uint32_t>(t / across) * tile_height;
    };
    const auto tile_rows = [&](std::size_t t) { return std::min(tile_height, l.height - tile_y0(t)); };
    const auto begin_band = [&] {
        rows = static_cast<std::uint32_t>(std::min((numbered ? group_bands : 1) * std::uint64_t{tile_height},
                                                   std::uint64_t{l.height - y0}));
        tiles = std::size_t{across} * ((rows + tile_height - 1) / tile_height);
        for (std::size_t t = 0; t < tiles; ++t) {
            faults[t].clear();
            raw_reads[t] = raw_read::read;
        }
        first_unread = most_tiles;
        next_tile.store(0, std::memory_order_relaxed);
        stopped.store(false, std::memory_order_relaxed);
        if (!numbered) return true;
        numbers = store->numbered_room(std::size_t{l.width} * rows);
        return numbers != nullptr || fail(read_failure::out_of_memory, "no memory for the image");
    };
    // Decodes tile t of the group with worker k's decoder and lane: numbered into the index, or its
    // samples copied into the band.
    const auto decode = [&](unsigned k, std::size_t t) {
        try {
            const std::uint32_t c = static_cast<std::uint32_t>(t % across);
            raw_reads[t] = read_raw(k, t, c, tile_y0(t));
            if (raw_reads[t] != raw_read::read) return;
            const std::size_t x0 = std::size_t{c} * tile_width;
            const std::size_t pixels = std::min<std::size_t>(tile_width, l.width - x0);
            if (numbered) {
                unsigned char* at = numbers + std::size_t{tile_y0(t) - y0} * l.width + x0;
                faults[t] =
                    decoders[k]->decode(raw[k], tile_rows(t), tile_height, l.samples, predicted,
                                        [&](std::uint32_t r, const unsigned char* row) {
                                            return lanes[k]->number(row, pixels, l.samples,
                                                                    at + r * std::size_t{l.width}, *shared);
                                        });
            } else {
                faults[t] = decoders[k]->decode(raw[k], rows, tile_height, l.samples, predicted,
                                                [&](std::uint32_t r, const unsigned char* row) {
                                                    std::memcpy(band.data() + r * row_bytes + x0 * l.samples,
                                                                row, pixels * l.samples);
                                                    return true;
                                                });
            }
            if (decoders[k]->stopped) stopped.store(true, std::memory_order_relaxed);
        } catch (const std::bad_alloc&) {
            raw_reads[t] = raw_read::no_memory;
        }
    };
    // Once every tile of the group is done, on one worker: the group checked (its first fault along the
    // rows reported) and handed on, or read again as samples if a 257th colour stopped it; then the next
    // begun. False once the reading is over: the last group handed on, or a failure recorded.
    const auto end_band = [&]() -> bool {
        for (std::size_t t = 0; t < tiles; ++t) {
            if (raw_reads[t] == raw_read::unread) return libtiff_failed(tile_y0(t), unread_state);
            if (raw_reads[t] == raw_read::no_memory)
                return fail(read_failure::out_of_memory, "no memory for a compressed tile");
            if (!faults[t].empty())
                return fail(read_failure::bad_format,
                            faults[t] + ", in the tile of rows " + std::to_string(tile_y0(t) + 1) + " to " +
                                std::to_string(tile_y0(t) + tile_rows(t)) + ", columns " +
                                std::to_string(std::uint64_t{t % across} * tile_width + 1) + " on");
        }
        if (numbered && stopped.load(std::memory_order_relaxed)) {
            numbered = false;
            if (!make_row_memory(band, row_bytes * band_rows, true)) return too_large();
            return begin_band();
        }
        if (numbered) {
            for (auto& lane : lanes) {
                lane->add_counts(*shared);
                lane->align(*shared);
            }
            store->add_numbered(std::size_t{l.width} * rows, shared->keys, shared->count, shared->counts);
        } else {
            for (std::uint32_t r = 0; r < rows; ++r)
                if (!add_row(band.data() + r * row_bytes)) return false;
        }
        y0 += rows;
        return y0 < l.height && begin_band();
    };
    const auto end_band_guarded = [&]() noexcept {
        try {
            return end_band();
        } catch (const std::bad_alloc&) {
            return too_large();
        }
    };

    if (!begin_band()) return false;
    bool going = true;
    const auto at_band_end = [&]() noexcept { going = end_band_guarded(); };
    std::optional<std::barrier<decltype(at_band_end)>> meeting;
    std::once_flag meeting_made;
    pool_run(wanted, [&](pool_worker worker) {
        if (worker.count > 1)
            std::call_once(meeting_made, [&] { meeting.emplace(worker.count, at_band_end); });
        for (;;) {
            for (std::size_t t; !stopped.load(std::memory_order_relaxed) &&
                                (t = next_tile.fetch_add(1, std::memory_order_relaxed)) < tiles;)
                decode(worker.index, t);
            if (worker.count > 1) {
                meeting->arrive_and_wait();
            } else {
                at_band_end();
            }
            if (!going) return;
        }
    });
    return result.failure == read_failure::none;
}

bool tiff_reading::read(TIFF* tif) {
    if (!check_layout(tif)) return false;
    keep_georeferencing(tif);
    image.width = static_cast<int>(std::min<std::uint32_t>(l.width, INT32_MAX));
    image.height = static_cast<int>(std::min<std::uint32_t>(l.height, INT32_MAX));
    image.maxval = l.maxval;
    if (l.width == 0 || l.height == 0 || l.width > INT32_MAX || l.height > INT32_MAX)
        return fail(read_failure::bad_format,
                    "an image of " + std::to_string(l.width) + " x " + std::to_string(l.height) + " pixels");
    store = std::make_unique<pixel_store>(image);
    const auto too_large = [&] {
        return fail(read_failure::out_of_memory, too_large_message(l.width, l.height));
    };
    if (!store->fits) return too_large();
    const std::uint64_t row_bytes = (std::uint64_t{l.width} * l.samples * l.bits + 7) / 8;

    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (l.planes || compression == COMPRESSION_JBIG) {  // libtiff decodes JBIG only by whole strips
        if (!read_planes(tif, row_bytes)) return false;
    } else if (!TIFFIsTiled(tif)) {
        if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_bytes) return libtiff_failed(-1);
        // Committed as libtiff fills it, so that a row as long as a header says costs what arrives; zero
        // where a decoder writes nothing (as some do on a short row), so that what is read is the same.
        byte_block row;
        if (!make_row_memory(row, row_bytes, true)) return too_large();
        for (std::uint32_t y = 0; y < l.height; ++y) {
            input.state.clear();
            if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return libtiff_failed(y);
            if (!add_row(row.data())) return false;
        }
    } else {
        // A band of whole rows at a time, as tall as a tile, put together from the tiles across it.
        std::uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
        const std::uint64_t tile_row_bytes = (std::uint64_t{tile_width} * l.samples * l.bits + 7) / 8;
        const std::uint64_t tile_bytes = static_cast<std::uint64_t>(TIFFTileSize64(tif));
        if (tile_width == 0 || tile_height == 0 || tile_bytes != tile_row_bytes * tile_height ||
            (std::uint64_t{tile_width} * l.samples * l.bits) % 8 != 0)
            return fail(read_failure::bad_format, "tiles of " + std::to_string(tile_width) + " x " +
                                                      std::to_string(tile_height) + " pixels");
        const std::uint32_t band_rows = std::min(tile_height, l.height);
        if (row_bytes * band_rows > (std::uint64_t{1} << 31) || tile_bytes > (std::uint64_t{1} << 31))
            return too_large();
        std::uint16_t predictor = PREDICTOR_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        // ZSTD tiles are decompressed here too (by libzstd, on the workers), where the build has it.
        bool zstd = false;
#ifdef COLORRANK_TIFF_ZSTD
        zstd = compression == COMPRESSION_ZSTD;
#endif
        const bool deflate = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
        if (deflate || zstd) TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
        const bool ours = (deflate || zstd) && l.bits == 8 &&
                          (predictor == PREDICTOR_NONE || predictor == PREDICTOR_HORIZONTAL);
        if (!(ours ? read_deflate_tiles(tif, tile_width, tile_height, row_bytes,
                                        predictor == PREDICTOR_HORIZONTAL, zstd)
                   : read_tiles(tif, tile_width, tile_height, row_bytes)))
            return false;
    }
    store->finish();
    return true;
}

// Nothing of libtiff's goes to standard error: what it reports through the handlers of each read is kept.
// Set as the library is loaded, so that no thread is setting it when another forks.
[[maybe_unused]] const bool libtiff_quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
}();

}  // namespace

bool looks_like_tiff(const unsigned char* bytes, std::size_t n) {
    if (n < 4) return false;
    return (bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
           (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43));
}

read_result read_tiff(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    tiff_input input;
    input.in = in;
    const std::int64_t offset = stream_offset(in);
    const std::int64_t file_size = offset < 0 ? -1 : regular_file_size(in);
    if (file_size >= 0) {
        input.start = offset - static_cast<std::int64_t>(n);
        input.size = static_cast<std::uint64_t>(file_size - input.start);
        input.at = n;
    } else {
        // A pipe: TIFF's directory and data may come in any order, so the whole input is read first.
        input.in_memory = true;
        input.bytes.assign(buffered, buffered + n);
        unsigned char block[1 << 16];
        for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) {
            try {
                input.bytes.insert(input.bytes.end(), block, block + got);
            } catch (const std::bad_alloc&) {
                return {read_failure::out_of_memory, "TIFF: the input does not fit in memory"};
            }
        }
        if (std::ferror(in))
            return {read_failure::read_error,
                    std::string("cannot read: ") + std::strerror(errno ? errno : EIO)};
        input.size = input.bytes.size();
    }

    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                               TIFFOpenOptionsFree);
    if (!options) return {read_failure::out_of_memory, "no memory to read TIFF"};
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &input);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &input);
    // No one allocation of libtiff's larger than this, whatever a header says.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t{1} << 31);
    tiff_reading reading(input, image);
    const std::unique_ptr<TIFF, tiff_closer> tif(
        TIFFClientOpenExt("input", "rm", &input, read_proc, write_proc, seek_proc, close_proc, size_proc,
                          map_proc, unmap_proc, options.get()));
    if (!tif) {
        reading.libtiff_failed(-1);
        return reading.result;
    }
    input.state.clear();  // what the directory's reading got past is no failure of what follows
    reading.read(tif.get());
    return reading.result;
}
