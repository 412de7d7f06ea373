// An input read through the bytes already taken from it (the few that told its format, and any read
// ahead), then the stream: for the readers whose libraries read it through a callback, and that check
// before taking memory that the input can hold what its header declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct held_input {
    /// `in` from its current position, the n bytes at `buffered` before it.
    held_input(FILE* in, const unsigned char* buffered, std::size_t n);

    /// Reads up to n bytes into dst, the held ones first; fewer only at the input's end (`ended`) or
    /// when the system could not read it (`read_errno`).
    std::size_t read(unsigned char* dst, std::size_t n);

    /// Whether at least `need` more bytes can be read: a regular file's size tells; from a pipe they are
    /// read and held (so memory follows what arrives). False also when memory is short (`no_memory`).
    bool holds(std::uint64_t need);

    /// The bytes left to read as far as they are known: all of a regular file's, the held ones of a pipe.
    std::uint64_t known_left() const;

    FILE* in;
    std::int64_t file_size = -1;  // of a regular file; -1 for a pipe
    std::vector<unsigned char> held;
    std::size_t held_at = 0;  // the next held byte to read
    bool ended = false;
    bool no_memory = false;
    int read_errno = 0;
};

/// A library's message as ours read: on one line, begun in lower case ("Bogus marker length" becomes
/// "bogus marker length", but "JPEG ..." stays).
std::string as_our_message(std::string text);

/// What a reader says of an input too short for the data its header declares: "ends early, by row R of H
/// at the latest (N bytes of data for WHAT)", R the row the `left` bytes could reach at most, when
/// `need` bytes are the least the image's `height` rows take.
std::string cut_short_message(std::uint64_t left, std::uint64_t need, std::uint64_t height,
                              const std::string& what);
