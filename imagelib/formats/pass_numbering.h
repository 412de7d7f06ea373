// The pixels of an interlaced image numbered as its passes arrive, into the one byte a pixel the image's
// index takes: a whole interlaced image costs what a plain one does, however its pixels are stored, and a
// cut one what its passes brought.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/numbering/color_index.h"
#include "imagelib/numbering/color_levels.h"

/// Adam7's seven passes: the first column and row of each, and the steps between its columns and rows.
struct adam7_pass {
    std::uint32_t x0, y0, dx, dy;
    std::uint64_t columns(std::uint32_t width) const { return width > x0 ? (width - x0 + dx - 1) / dx : 0; }
    std::uint64_t rows(std::uint32_t height) const { return height > y0 ? (height - y0 + dy - 1) / dy : 0; }
};
inline constexpr adam7_pass adam7_passes[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

/// Takes the rows of the passes in the order they come, as pixel_store takes the rows of a plain image
/// (the same add calls), after begin_row() has said which row it is; then finish() hands the
/// image to the store in raster order, so that the colours are numbered, counted and given their levels
/// exactly as for the same pixels not interlaced.
///
/// The first six passes make up the image's even rows; the seventh is its odd rows whole. Until the
/// seventh begins, the first six are held as they come, one after another, in the index's odd rows (and
/// in a row of their own past them, when the image has an odd number of rows), so that memory follows
/// the data that arrives (pass pixels put in their places at once would touch every page of the index
/// from the first pass on); then they are put in their places in the even rows, and the seventh pass's
/// rows go straight to theirs.
///
/// Up to 256 colours each pixel's index byte holds the number of its colour in the order the passes met
/// them; finish() gives those pixels to the store again in raster order, which writes each byte over the
/// one it reads. Past 256 colours an image numbered by its own colours keeps nothing (it has too many,
/// and the rest is only checked), and an image numbered by a table (image.levels) gets each pixel's level
/// straight from the table from then on, the pixels before turned into levels in place; the first pixel
/// in raster order of a colour the table lacks is found over all the passes.
class pass_numbering {
  public:
    /// `image` has its width, height, maxval and levels set, and the store has set its index's limit.
    explicit pass_numbering(pixel_image& image);

    /// False when the memory for a row's numbers cannot be had.
    bool fits() const { return fits_; }

    /// The next pixels given are those of row `row` of pass `pass` (0 to 6), from its first column on.
    void begin_row(int pass, std::uint64_t row);

    /// As pixel_store's; false when memory is short.
    bool add_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes);
    bool add(const narrow_key* keys, std::size_t n);
    bool add_indexes(const unsigned char* indexes, std::size_t n, const narrow_key* key_of);

    /// Puts the image together once every pass has come: through `store`, or by itself past 256 colours.
    /// False when memory is short.
    bool finish(pixel_store& store);

  private:
    enum class mode { numbers, too_many, levels };

    // The raster's pixel i of the current row is.
    std::size_t at(std::size_t i) const { return first_ + i * step_; }
    template <class Number, class KeyOf>
    bool take(std::size_t n, Number number, KeyOf key_of);
    template <class Each>
    void each_pixel_so_far(Each each);
    void switch_to_levels();
    unsigned char level(std::size_t pixel, wide_key key);

    // The first six passes held one after another: value k of them lies at held(k).
    unsigned char* held(std::size_t k) const;
    std::size_t held_run(std::size_t k) const;  // values from k on that lie together there
    bool hold(std::size_t k, const unsigned char* values, std::size_t n);
    bool put_in_place();  // the held passes into the even rows; false when memory is short

    pixel_image& image;
    numbering_lane lane;
    nearest_lease nearest;  // by a table with a reach: the colours snapped, kept
    mode mode_ = mode::numbers;
    bool fits_ = false;
    byte_block row_numbers;  // one row's numbers, before they are scattered
    int pass_ = 0;           // the current row: its pass, its row in the pass
    std::uint64_t row_ = 0;
    std::size_t first_ = 0;  // where its pixels go
    std::size_t step_ = 1;
    std::size_t given_ = 0;  // its pixels so far
    std::size_t held_at_ = 0;         // where its first pixel is held, in the first six passes
    std::size_t held_first_[6] = {};  // where each of the first six passes begins among the held values
    std::size_t odd_bytes_ = 0;       // the index's odd rows, which hold the first held values
    std::size_t held_bytes_ = 0;      // all of the first six passes: the even rows
    byte_block last_held;             // the rest: the last even row's worth, for an odd number of rows
    bool in_place_ = false;           // the held passes are in their places
    // Past 256 colours, by a table: the counts, the colour of the pixel before with its entry (-1 for
    // none) and level, and the first pixel of a colour the table lacks.
    std::vector<std::int64_t> entry_counts;
    wide_key last_key = ~wide_key{0};
    int last_entry = -1;
    unsigned char last_level = 0;
    std::int64_t unknown_pixels = 0;
    bool unknown_found = false;
    rgb_triple unknown_color{};
    std::uint64_t unknown_at = 0;
};
