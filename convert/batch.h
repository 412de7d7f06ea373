// colorrank -o DIR: many files in one process, each converted as colorrank converts one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "convert/command_line.h"
#include "convert/run.h"

/// What writes one converted file to a stream.
using output_writer = std::function<void(FILE* out)>;
/// What converts one file of many: reads the input `name` whole (a failure reported through pm_error) and
/// gives back what writes its output.
using file_reader = std::function<output_writer(const char* name)>;

/// How a conversion of many files reports, beyond its exit status.
struct batch_reporting {
    /// The run is the process's own (a command): it removes its temporary files on a signal and writes
    /// each failure's line and the count of failures to standard error. Otherwise (a library's caller)
    /// it does neither.
    bool own_process = true;
    /// Called, under a lock, for each file done, in the order of `inputs`: its index and, when it failed,
    /// its line (null when it was written). Returns false to stop taking further files (those are not
    /// converted, and files being converted meanwhile are not told).
    std::function<bool(std::size_t input, const char* failure)> done;
    /// Called on the calling thread, without a lock, before each file it takes: false stops the run as
    /// done's false does (a caller's check for an interrupt, which only that thread may see).
    std::function<bool()> go_on;
};

/// Converts each of `inputs` into the folder `output_dir` under its base name with `extension` (".pgm"),
/// read by `read`, and returns the exit status: 0 when every output was written, 1 when any failed. Each
/// output is written under a temporary name in the folder and renamed when it is complete; a file that
/// fails does not stop the others: it gets one line on standard error, and the last line counts the
/// failures. Ends the run before any work when two inputs would be written under one name, when an output
/// would be written over an input, or when the folder cannot be made. As many files are converted at once
/// as the pool's budget lets, each written in the form the calling thread's writers produce; the lines
/// on standard error come in the order of the inputs.
int convert_files(const char* output_dir, const std::vector<const char*>& inputs, const char* extension,
                  const file_reader& read, const batch_reporting& reporting = {});

/// The name of each input's output in `output_dir` (its base name with `extension`), checked as
/// convert_files checks them before any work, and the folder made. Ends the run on the first fault.
std::vector<std::string> plan_outputs(const char* output_dir, const std::vector<const char*>& inputs,
                                      const char* extension);

/// Writes one image to `path` whole or not at all, by `write`: into a temporary file beside it, renamed
/// to `path` (replacing a file of that name) once it is complete. A failure is reported (and the
/// temporary file removed).
void write_file_whole(const output_writer& write, const std::string& path);

/// colorrank -o: each of options.inputs converted as colorrank converts one, into ".pgm" files (".png"
/// with -png).
int convert_files(const run_options& options, const level_table* table,
                  const batch_reporting& reporting = {});
