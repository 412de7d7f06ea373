// zlib's own verdict on a zlib stream, in the decompressor's terms: what it decompresses the stream to
// before it stops, and why it stops. The yardstick the tests and the fuzz target hold the decompressor to.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>

#include "imagelib/formats/inflate.h"

/// Decompresses `stream` with zlib into `raw` (every byte zlib gives before it stops) and says how it
/// stopped: end (the stream and its checksum whole), bad_checksum, invalid (any other refusal, a preset
/// dictionary among them) or input_ended (zlib wants more input).
inline inflate_status zlib_verdict(const std::string& stream, std::string& raw) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    raw.clear();
    int r;
    do {
        char buffer[1 << 14];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        raw.append(buffer, sizeof buffer - z.avail_out);
    } while (r == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
    const bool bad_check = r == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0;
    inflateEnd(&z);
    if (r == Z_STREAM_END) return inflate_status::end;
    if (bad_check) return inflate_status::bad_checksum;
    if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return inflate_status::invalid;
    return inflate_status::input_ended;
}
