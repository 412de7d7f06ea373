// colorrank -o DIR: many files in one process, each converted as colorrank converts one.
#pragma once

#include <functional>
#include <vector>

#include "convert/command_line.h"
#include "convert/run.h"

/// What writes one converted file to a stream.
using output_writer = std::function<void(FILE* out)>;
/// What converts one file of many: reads the input `name` whole (a failure reported through pm_error) and
/// gives back what writes its output.
using file_reader = std::function<output_writer(const char* name)>;

/// Converts each of `inputs` into the folder `output_dir` under its base name with `extension` (".pgm"),
/// read by `read`, and returns the exit status: 0 when every output was written, 1 when any failed. Each
/// output is written under a temporary name in the folder and renamed when it is complete; a file that
/// fails does not stop the others: it gets one line on standard error, and the last line counts the
/// failures. Ends the run before any work when two inputs would be written under one name, when an output
/// would be written over an input, or when the folder cannot be made. Two files are converted at once
/// where the machine has two processors.
int convert_files(const char* output_dir, const std::vector<const char*>& inputs, const char* extension,
                  const file_reader& read);

/// colorrank -o: each of options.inputs converted as colorrank converts one, into ".pgm" files (".png"
/// with -png).
int convert_files(const run_options& options, const level_table* table);
