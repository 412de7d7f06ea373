// Writing index rasters (and painted RGB images) as tiled TIFF: tiles of 256 x 256 pixels, Deflate with the
// horizontal predictor, compressed by our own deflate on the pool's workers a band of tiles at a time, with
// fields carried from the input (a GeoTIFF's georeferencing) in the directory. The file is put together
// once every sample has come: the directory first, then the tiles in order; BigTIFF only when the classic
// form's 32-bit offsets could not reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/imagelib.h"

class tiff_encoder {
  public:
    static constexpr std::uint32_t tile_size = 256;

    /// Begins an image of cols x rows pixels of `channels` samples (1 or 3) of `sample_bytes` bytes each (1,
    /// or 2 given most significant byte first). A palette image when `palette` holds the colour map (3 x 256
    /// 16-bit entries: the reds, the greens, the blues) of one 8-bit sample a pixel. `fields` go into the
    /// directory as they are. Drops any image begun before.
    void begin(std::uint32_t cols, std::uint32_t rows, int channels, int sample_bytes,
               std::vector<std::uint16_t> palette, std::vector<tiff_field> fields);

    /// Takes the next n bytes of samples, along the rows; compresses each band of tiles as it is
    /// complete (whole bands given at once where they lie). True once the image's last sample has been
    /// taken (more are not taken).
    bool add(const unsigned char* bytes, std::size_t n);

    /// True when every sample has been taken.
    bool complete() const { return taken_ == total_; }

    /// The file, once complete(): writes it through write(bytes, n), in order.
    template <class Write>
    void finish(Write write) {
        std::vector<unsigned char> head = directory();
        write(head.data(), head.size());
        for (auto& tile : tiles_) {
            write(tile.data(), tile.size());
            std::vector<unsigned char>().swap(tile);
        }
        tiles_.clear();
    }

    /// Files larger than this are written as BigTIFF (a test sets it lower).
    std::uint64_t classic_limit = std::uint64_t{1} << 32;

  private:
    void compress_rows(const unsigned char* samples, std::uint32_t rows);
    std::vector<unsigned char> directory() const;

    std::uint32_t cols_ = 0, rows_ = 0;
    int channels_ = 1, sample_bytes_ = 1;
    std::vector<std::uint16_t> palette_;
    std::vector<tiff_field> fields_;
    std::size_t row_bytes_ = 0;
    std::uint64_t total_ = 0, taken_ = 0;  // bytes of samples
    std::uint32_t band_row_ = 0;           // the first row of the bands being gathered
    std::uint32_t bands_at_once_ = 1;      // bands of tiles compressed at a time
    std::vector<unsigned char> band_;      // their rows, as far as they have come
    std::vector<std::vector<unsigned char>> tiles_;  // each tile's zlib stream, along the rows of tiles
};
