// Shared between the library's own files; not part of its interface.
#pragma once

namespace imagelib_internal {

/// Set by "-plain": the writers produce plain formats.
extern bool plain_output;

}  // namespace imagelib_internal

#include <cstdio>

namespace imagelib_internal {

/// Writes out what the writers still hold for `stream`; reports a failure to write.
void flush_output(FILE* stream);

/// Reports a failure to write `stream`, for the system's reason `err` (EIO when 0), and ends the run.
[[noreturn]] void write_failed(FILE* stream, int err);

}  // namespace imagelib_internal
