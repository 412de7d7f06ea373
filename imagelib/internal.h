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

}  // namespace imagelib_internal
