// The least any converter of a raw PPM or PGM into one byte a pixel must do: read the input in 64 KiB
// blocks and write one byte for each pixel (its first sample's high byte). No image store, no colour
// table. The benchmark times colorrank against it.
//
// usage: floor < image.ppm > out
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t block = 1 << 16;
unsigned char in[block];
unsigned char out[block];

std::size_t fill(std::size_t have) {
    for (;;) {
        const ssize_t got = read(0, in + have, block - have);
        if (got < 0) std::exit(1);
        if (got == 0) return have;
        have += static_cast<std::size_t>(got);
        if (have == block) return have;
    }
}

void write_all(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = write(1, p, n);
        if (put <= 0) std::exit(1);
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

}  // namespace

int main() {
    std::size_t have = fill(0);
    // Header: magic, width, height, maxval, one white-space byte (no comments).
    char magic[3] = {};
    unsigned long width = 0, height = 0, maxval = 0;
    int header_len = 0;
    if (std::sscanf(reinterpret_cast<const char*>(in), "%2s %lu %lu %lu%n", magic, &width, &height, &maxval,
                    &header_len) != 4)
        return 1;
    const std::size_t depth = std::strcmp(magic, "P6") == 0 ? 3 : 1;
    const std::size_t unit = depth * (maxval > 255 ? 2 : 1);
    char header[64];
    const int len = std::snprintf(header, sizeof header, "P5\n%lu %lu\n255\n", width, height);
    write_all(reinterpret_cast<const unsigned char*>(header), len);

    std::size_t pos = header_len + 1;
    std::size_t left = width * height;
    std::size_t used = 0;
    while (left > 0) {
        if (have - pos < unit) {
            std::memmove(in, in + pos, have - pos);
            have = fill(have - pos);
            pos = 0;
            if (have < unit) return 1;
        }
        std::size_t n = (have - pos) / unit;
        if (n > left) n = left;
        if (n > block - used) n = block - used;
        for (std::size_t i = 0; i < n; ++i) out[used + i] = in[pos + i * unit];
        used += n;
        pos += n * unit;
        left -= n;
        if (used == block || left == 0) {
            write_all(out, used);
            used = 0;
        }
    }
    return 0;
}
