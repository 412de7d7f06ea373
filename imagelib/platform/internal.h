// Shared between the library's own files; not part of its interface.
#pragma once

#include "imagelib/imagelib.h"

namespace imagelib_internal {

/// What the command line chose (-plain, -png, -palette): the writers' form on every thread that did not
/// choose its own (pm_use_output_form).
extern pm_output_form command_line_form;

}  // namespace imagelib_internal

#include <cstdio>
#include <string>

namespace imagelib_internal {

/// Names the program in reports after the path it was started by (the last component, without ".exe").
void name_program(const char* path);

/// Writes out what the writers still hold for `stream`; reports a failure to write.
void flush_output(FILE* stream);

/// Drops what the writers still hold for `stream`, unwritten.
void discard_output(FILE* stream);

/// Forgets `stream` if it is an input (standard input, or opened by pm_openr): true if it was.
bool forget_input(FILE* stream);

/// The size of the bytes in memory that pm_openmemory opened as `stream`; -1 for any other stream (one
/// with no file descriptor: a caller's fmemopen or open_memstream).
std::int64_t memory_size(FILE* stream);

/// Forgets the name of an output file pm_create opened.
void forget_output(FILE* stream);

/// The name reports give an output stream: "standard output", the name it was created with, or "output".
std::string output_name(FILE* stream);

/// Reports a failure to write the output called `name`, for the system's reason `err` (EIO when 0), and
/// ends the run.
[[noreturn]] void write_failed(const char* name, int err);

}  // namespace imagelib_internal
