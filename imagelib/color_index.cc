/*
 * Gives each pixel the one-byte number of its colour and gathers the results into an image. A
 * pixel_store takes spans of pixels in raster order, gets room in the image's index, passes the
 * span to a color_index, then counts the numbers written. A look-up probes one slot; a miss leads
 * to add, which may rebuild the whole table under another multiplier, so slots and multiplier must
 * be read again after it. The AVX2 code handles only eights of known colours and leaves the rest
 * to number_scalar, so both ways give the same numbers.
 */
#include "imagelib/color_index.h"

#include <algorithm>
#include <cstring>

namespace {

// Odd multipliers with the top bit set, from a fixed sequence: key 1 never hashes to slot 0, which the
// marking of unused slots relies on.
template <class Key>
Key multiplier_candidate(int attempt) {
    // The + 1 keeps z from being 0 at attempt 0: the mixing steps below turn 0 into 0.
    std::uint64_t z = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(attempt + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const Key k = static_cast<Key>(sizeof(Key) == 8 ? z : z >> 32);
    return k | 1 | static_cast<Key>(Key{1} << (sizeof(Key) * 8 - 1));
}

}  // namespace

template <class Key>
color_index<Key>::color_index() {
    rebuild_with(0);
}

// Marks every slot unused: key 0 hashes to slot 0 under any multiplier, and key 1 never does.
template <class Key>
void color_index<Key>::rebuild_with(int attempt) {
    multiplier = multiplier_candidate<Key>(attempt);
    std::fill(std::begin(slots), std::end(slots), Key{0});
    // Were slot 0 left zero, it would read as key 0 (black) already numbered 0, and black would
    // never be added to keys. With key 1 there, the first black pixel misses and is added.
    slots[0] = Key{1} << 8;
}

// Keeps every number given so far, since a colour's number is its place in keys; only the slots
// move. Needs count below max_colors, which add checks first.
template <class Key>
void color_index<Key>::rebuild(Key extra) {
    keys[count++] = extra;
    // A collision drops the half-filled table and starts again with the next multiplier. With 256
    // keys in 16384 slots a random hash gives about two colliding pairs, so several attempts are
    // normal for a full palette.
    for (int attempt = 1;; ++attempt) {
        rebuild_with(attempt);
        bool collided = false;
        for (int j = 0; j < count && !collided; ++j) {
            const std::size_t s = slot_of(keys[j]);
            collided = in_use(s);
            slots[s] = keys[j] << 8 | static_cast<Key>(j);
        }
        if (!collided) return;
    }
}

// k must not be in the table yet: a key held twice would collide with itself under every
// multiplier, and rebuild would not return.
template <class Key>
bool color_index<Key>::add(Key k) {
    if (count == max_colors) {
        overflowed = true;
        return false;
    }
    const std::size_t s = slot_of(k);
    if (in_use(s)) {
        rebuild(k);
    } else {
        keys[count] = k;
        // The key goes above the number: key 0x030201 with number 5 is stored as 0x03020105.
        // Narrow keys of 24 bits just fit this way.
        slots[s] = k << 8 | static_cast<Key>(count);
        ++count;
    }
    return true;
}

template <class Key>
bool color_index<Key>::number_scalar(const Key* in, std::size_t n, unsigned char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const Key k = in[i];
        Key e = slots[slot_of(k)];
        if ((e >> 8) != k) {
            if (!add(k)) return false;
            // The slot is worked out afresh, as add may have changed the multiplier and moved
            // every key.
            e = slots[slot_of(k)];
        }
        out[i] = static_cast<unsigned char>(e);
    }
    return true;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HAVE_AVX2_PATH 1

namespace {

bool simd_allowed = true;

bool cpu_has_avx2() {
    // The processor is asked once, but simd_allowed is looked at on each call, so allow_simd takes
    // effect at once.
    static const bool has = __builtin_cpu_supports("avx2");
    return has && simd_allowed;
}

// Loads eight keys from keys.
struct load_keys {
    const narrow_key* in;
    __attribute__((target("avx2"))) __m256i operator()(std::size_t i) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    }
};

// Makes eight keys from eight pixels of three bytes, 24 bytes: each half of the register takes twelve of
// them, loaded from 16, and spreads them into four keys. So it reads 4 bytes past the eighth pixel.
struct load_rgb8 {
    const unsigned char* src;
    __attribute__((target("avx2"))) __m256i operator()(std::size_t i) const {
        // A -1 writes a zero byte, which leaves the top byte of each key 0 as narrow_key_of does.
        // The pattern stands twice because the shuffle works on each 16-byte half by itself.
        const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2,
                                                -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const unsigned char* p = src + 3 * i;
        const __m256i both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        return _mm256_shuffle_epi8(both, spread);
    }
};

// Eight look-ups at once: hash, gather the slots, compare their keys. Where any of the eight is a colour
// not seen yet, those eight go the scalar way, which numbers new colours in order.
template <class Load>
__attribute__((target("avx2"))) inline bool number_eights(color_index<narrow_key>& ix, std::size_t n,
                                                          unsigned char* out, Load load, std::size_t& done) {
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                               4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    std::size_t i = done;
    while (i + 8 <= n) {
        // Loaded again after each scalar turn, since a new colour there may have rebuilt the table
        // under another multiplier.
        const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(ix.multiplier));
        for (; i + 8 <= n; i += 8) {
            const __m256i k = load(i);
            const __m256i h = _mm256_srli_epi32(_mm256_mullo_epi32(k, multiplier), 32 - ix.slot_bits);
            const __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ix.slots), h, 4);
            // All 32 mask bits are set, giving -1, only when all eight keys match their slots.
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srli_epi32(e, 8), k)) != -1) break;
            // Picks the low byte of each slot, the number: the shuffle brings four together at the
            // start of each half, and the permute puts the two fours side by side for the 8-byte
            // store.
            const __m256i numbers = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(e, low_bytes), together);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(numbers));
        }
        // Tells the two ways out of the inner loop apart: fewer than eight pixels left, or an
        // eight with a colour not yet known.
        if (i + 8 > n) break;
        alignas(32) narrow_key keys[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys), load(i));
        if (!ix.number_scalar(keys, 8, out + i)) return false;
        i += 8;
    }
    done = i;
    return true;
}

__attribute__((target("avx2"))) bool number_keys_avx2(color_index<narrow_key>& ix, const narrow_key* in,
                                                      std::size_t n, unsigned char* out) {
    std::size_t done = 0;
    if (!number_eights(ix, n, out, load_keys{in}, done)) return false;
    return ix.number_scalar(in + done, n - done, out + done);
}

// The eights stop two pixels short of the end, where load_rgb8 would read past it.
__attribute__((target("avx2"))) bool number_rgb8_avx2(color_index<narrow_key>& ix, const unsigned char* src,
                                                      std::size_t n, unsigned char* out) {
    std::size_t done = 0;
    // The test of n keeps n - 2 from wrapping round. Two pixels are 6 bytes, enough for the 4 read
    // past an eight; one pixel, 3 bytes, would not be.
    if (n >= 2 && !number_eights(ix, n - 2, out, load_rgb8{src}, done)) return false;
    // At most 9 pixels are left: up to 7 that make no full eight, and the 2 held back. With n = 17
    // the eights stop at 8 and leave 9.
    narrow_key keys[16];
    const std::size_t rest = n - done;
    for (std::size_t j = 0; j < rest; ++j) {
        const unsigned char* p = src + 3 * (done + j);
        keys[j] = narrow_key_of(p[0], p[1], p[2]);
    }
    return ix.number_scalar(keys, rest, out + done);
}

}  // namespace
#endif

void allow_simd(bool allowed) {
#ifdef HAVE_AVX2_PATH
    simd_allowed = allowed;
#else
    (void)allowed;
#endif
}

template <class Key>
bool color_index<Key>::number(const Key* in, std::size_t n, unsigned char* out) {
#ifdef HAVE_AVX2_PATH
    // The vector code works on 32-bit keys only; wide keys take the scalar loop.
    if constexpr (sizeof(Key) == 4) {
        if (cpu_has_avx2()) return number_keys_avx2(*this, in, n, out);
    }
#endif
    return number_scalar(in, n, out);
}

bool number_rgb8(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n, unsigned char* out) {
#ifdef HAVE_AVX2_PATH
    if (cpu_has_avx2()) return number_rgb8_avx2(ix, src, n, out);
#endif
    narrow_key keys[1024];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min<std::size_t>(n - done, 1024);
        for (std::size_t j = 0; j < m; ++j) {
            const unsigned char* p = src + 3 * (done + j);
            keys[j] = narrow_key_of(p[0], p[1], p[2]);
        }
        if (!ix.number_scalar(keys, m, out + done)) return false;
        done += m;
    }
    return true;
}

template struct color_index<narrow_key>;
template struct color_index<wide_key>;

// Adds to counts without clearing them, so that calls for successive spans add up.
void count_bytes(const unsigned char* bytes, std::size_t n, std::int64_t counts[256]) {
    // Four tables, so that neighbouring equal bytes do not wait on each other's increments; each chunk
    // is small enough for 32-bit counts.
    std::uint32_t partial[4][256];
    for (std::size_t start = 0; start < n;) {
        const std::size_t end = start + std::min<std::size_t>(n - start, std::size_t{1} << 30);
        std::memset(partial, 0, sizeof partial);
        std::size_t i = start;
        for (; i + 4 <= end; i += 4) {
            ++partial[0][bytes[i]];
            ++partial[1][bytes[i + 1]];
            ++partial[2][bytes[i + 2]];
            ++partial[3][bytes[i + 3]];
        }
        // The last one to three bytes of a chunk whose length is no multiple of four.
        for (; i < end; ++i) ++partial[0][bytes[i]];
        for (int v = 0; v < 256; ++v)
            counts[v] += std::int64_t{partial[0][v]} + partial[1][v] + partial[2][v] + partial[3][v];
        start = end;
    }
}

// Makes just one of the two indexes, chosen by maxval, and the add functions must be called with
// the matching kind of key. They live on the heap because their slots alone take 64 KiB (narrow)
// or 128 KiB (wide).
pixel_store::pixel_store(pixel_image& image) : image(image) {
    fits = image.index.set_limit(image.pixel_count());
    if (image.maxval > 255) {
        wide = std::make_unique<color_index<wide_key>>();
    } else {
        narrow = std::make_unique<color_index<narrow_key>>();
    }
}

unsigned char* pixel_store::room(std::size_t n) {
    return image.index.reserve(done + n) ? image.index.data() + done : nullptr;
}

// After n pixels were numbered (or not, past the 257th colour), counts them.
bool pixel_store::added(std::size_t n, bool numbered) {
    if (numbered) {
        count_bytes(image.index.data() + done, n, image.counts);
    } else {
        image.more_colors = true;
    }
    done += n;
    return true;
}

bool pixel_store::add_rgb8(const unsigned char* src, std::size_t n) {
    // Asked before room, so that no more memory is taken once the numbers are of no use.
    if (image.more_colors) return added(n, false);
    unsigned char* out = room(n);
    if (!out) return false;
    return added(n, number_rgb8(*narrow, src, n, out));
}

bool pixel_store::add(const narrow_key* keys, std::size_t n) {
    if (image.more_colors) return added(n, false);
    unsigned char* out = room(n);
    if (!out) return false;
    return added(n, narrow->number(keys, n, out));
}

bool pixel_store::add(const wide_key* keys, std::size_t n) {
    if (image.more_colors) return added(n, false);
    unsigned char* out = room(n);
    if (!out) return false;
    return added(n, wide->number(keys, n, out));
}

// Colours are copied in number order, so that a pixel's byte in the index picks its colour from
// image.colors.
void pixel_store::finish() {
    if (narrow) {
        image.ncolors = narrow->count;
        for (int j = 0; j < narrow->count; ++j) image.colors[j] = color_of(narrow->keys[j]);
    } else {
        image.ncolors = wide->count;
        for (int j = 0; j < wide->count; ++j) image.colors[j] = color_of(wide->keys[j]);
    }
}
