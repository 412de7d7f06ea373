// colorrank -o DIR: many files in one process, each converted as colorrank converts one.
#pragma once

#include "convert/command_line.h"
#include "convert/run.h"

/// Converts each of options.inputs into options.output_dir under its base name with ".pgm" (".png" with
/// -png), and returns the exit status: 0 when every output was written, 1 when any failed. Each output is
/// written under a temporary name in the folder and renamed when it is complete; a file that fails does
/// not stop the others: it gets one line on standard error, and the last line counts the failures. Ends
/// the run before any work when two inputs would be written under one name, when an output would be
/// written over its input, or when the folder cannot be made. Two images are converted at once where
/// the machine has two processors.
int convert_files(const run_options& options, const level_table* table);
