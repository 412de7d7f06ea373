/*
 * Gives out bytes from a memory buffer first and then from a C stream, so that bytes taken early
 * are not lost. For a regular file, what remains is worked out from its size and position; for
 * other input, holds() reads ahead into the same buffer that read() later drains. Two helpers
 * shape message text.
 */
#include "imagelib/formats/held_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "imagelib/platform/platform.h"

held_input::held_input(FILE* in, const unsigned char* buffered, std::size_t n)
    : in(in), held(buffered, buffered + n) {
    // A stream without an offset keeps file_size at -1, which sends holds() to reading ahead.
    if (stream_offset(in) >= 0) file_size = regular_file_size(in);
}

std::size_t held_input::read(unsigned char* dst, std::size_t n) {
    std::size_t got = 0;
    if (held_at < held.size()) {
        got = std::min(n, held.size() - held_at);
        std::memcpy(dst, held.data() + held_at, got);
        held_at += got;
        if (held_at == held.size()) {
            // The swap releases the storage, which clear() would keep; held_at must go back to 0
            // with it, or held.size() - held_at would wrap.
            std::vector<unsigned char>().swap(held);
            held_at = 0;
        }
    }
    if (got < n) {
        const std::size_t more = std::fread(dst + got, 1, n - got, in);
        got += more;
        if (got < n) {
            ended = true;
            if (std::ferror(in)) read_errno = errno ? errno : EIO;
        }
    }
    return got;
}

std::uint64_t held_input::known_left() const {
    std::uint64_t n = held.size() - held_at;
    if (file_size >= 0) {
        const std::int64_t at = stream_offset(in);
        if (at >= 0 && at < file_size) n += static_cast<std::uint64_t>(file_size - at);
    }
    return n;
}

std::string as_our_message(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string cut_short_message(std::uint64_t left, std::uint64_t need, std::uint64_t height,
                              const std::string& what) {
    // With 50 bytes left of 100 needed for 10 rows, reach is 5 and the message names row 6.
    const std::uint64_t reach = need == 0 ? height : left * height / need;
    return "ends early, by row " + std::to_string(reach + 1) + " of " + std::to_string(height) +
           " at the latest (" + std::to_string(left) + " bytes of data for " + what + ")";
}

bool held_input::holds(std::uint64_t need) {
    if (file_size >= 0 || known_left() >= need) return known_left() >= need;
    try {
        if (held_at > 0) {
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held_at));
            held_at = 0;
        }
        while (held.size() < need) {
            // Steps of at most 1 MiB keep memory near what has arrived, however large `need` is.
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(need - held.size(), 1 << 20));
            const std::size_t old = held.size();
            held.resize(old + piece);
            const std::size_t got = std::fread(held.data() + old, 1, piece, in);
            // Cuts off the unfilled tail, so after a short read the bytes that did arrive stay
            // held for read().
            held.resize(old + got);
            if (got < piece) {
                if (std::ferror(in)) read_errno = errno ? errno : EIO;
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        no_memory = true;
        return false;
    }
    return true;
}
