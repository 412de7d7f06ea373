/*
 * Adds up the colours and pixel counts of several inputs and turns the sums into a numbering or a
 * counted table. Each input is first read into a legend_part, which leaves the totals alone, and
 * add_part then merges it; this split lets files be read on several threads while the merging
 * stays serial and in input order. The totals work in one of two ways, fixed by whether they have
 * a table: counts by table entry plus unknown pixels, or a growing list of colours with a count
 * each. Once all inputs are in, legend_map serves the totals without a table and
 * write_table_counts those with one.
 */
#include "convert/legend.h"

#include <atomic>
#include <cinttypes>
#include <exception>
#include <mutex>
#include <optional>
#include <cstring>
#include <limits>
#include <string>

#include "imagelib/platform/pool.h"

legend_totals::legend_totals(const level_table* table, bool many_inputs)
    : table(table), many_inputs(many_inputs) {
    // One counter for each key of the table, at the same index, so an entry number found by a
    // lookup indexes both.
    if (table) entry_counts.assign(table->levels.keys.size(), 0);
}

namespace {

// Adds `pixels` to the count `total` of the pixels of what(), refusing a sum that does not fit. `line` is
// the legend's line that gave them, 0 for an image. what() is called only for the message.
template <class What>
void add_pixels(std::int64_t& total, std::int64_t pixels, const char* name, std::size_t line, What what) {
    // The addition itself detects the overflow: 9223372036854775807 plus 1 is reported instead of
    // passing on as a negative count.
    if (__builtin_add_overflow(total, pixels, &total))
        pm_error("%s: %sthe pixels of %s add up to more than %" PRId64, name,
                 line ? ("line " + std::to_string(line) + ": ").c_str() : "", what().c_str(),
                 std::numeric_limits<std::int64_t>::max());
}

std::string colour_words(const rgb_triple& c) {
    return "colour (" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// Counts `pixels` of `color`: by the table, or as a colour of the inputs. `line` is the legend's line
// that gave them, 0 for an image.
void count(legend_totals& totals, const rgb_triple& color, std::int64_t pixels, const char* name,
           std::size_t line) {
    if (totals.table) {
        // A negative entry means the table does not hold the colour; its pixels then go to the
        // unknown level if there is one, and otherwise the input is refused.
        const int e = totals.table->levels.entry_for(color);
        if (e >= 0) {
            add_pixels(totals.entry_counts[e], pixels, name, line, [&] { return colour_words(color); });
        } else if (totals.table->levels.unknown_level >= 0) {
            add_pixels(totals.unknown_pixels, pixels, name, line,
                       [&] { return "colours not in " + totals.table->name; });
        } else {
            pm_error("%s: %s%s is not in %s", name, colour_words(color).c_str(),
                     line ? (" on line " + std::to_string(line)).c_str() : "", totals.table->name.c_str());
        }
        return;
    }
    const int i = totals.colors.add(color, color_limit);
    // This must not return: a negative `i` would index before the start of `counts` on the next
    // line.
    if (i < 0) report_too_many_colors(totals.many_inputs ? name : nullptr);
    add_pixels(totals.counts[i], pixels, name, line, [&] { return colour_words(color); });
}

}  // namespace

void add_to_legend(legend_totals& totals, const char* name) {
    FILE* input = name ? pm_openr(name) : stdin;
    // The overload taking a FILE* leaves it open, so the closing belongs here.
    const pm_closing close_input{input};
    add_to_legend(totals, input);
}

void add_to_legend(legend_totals& totals, FILE* input) {
    // The part is complete before the totals change, so an input that fails while being read adds
    // nothing.
    add_part(totals, read_legend_part(totals, input));
}

void add_to_legend(legend_totals& totals, const pixel_image& image, const char* name) {
    add_part(totals, image_legend_part(totals, image, name));
}

legend_part read_legend_part(const legend_totals& totals, FILE* input) {
    const char* shown = pm_streamname(input);
    unsigned char first[8];
    // These bytes are taken off the stream and not put back, so both readers below receive them
    // with their number `n`, which is under 8 for a very short input.
    const std::size_t n = std::fread(first, 1, sizeof first, input);
    if (looks_like_legend(first, n)) {
        legend_part part;
        part.name = shown;
        part.is_legend = true;
        part.rows = read_legend(input, first, n, shown);
        return part;
    }
    // Passing the table's levels lets the reader count pixels by entry as it goes;
    // image_legend_part then only copies those counts.
    return image_legend_part(
        totals, ppm_readppm(input, first, n, totals.table ? &totals.table->levels : nullptr), shown);
}

legend_part image_legend_part(const legend_totals& totals, const pixel_image& image, const char* name) {
    legend_part part;
    part.name = name;
    if (totals.table) {
        if (image.unknown_found) report_unknown_color(name, image, *totals.table);
        part.entry_counts = image.entry_counts;
        part.unknown_pixels = image.unknown_pixels;
    } else {
        int ncolors = 0;
        const auto histogram = ppm_computecolorhist(image, color_limit, &ncolors);
        // This checks one image alone, while count() checks the union: with a limit of 255, two
        // images of 200 colours each pass here, but are refused there if they share none.
        if (!histogram) report_too_many_colors(totals.many_inputs ? name : nullptr);
        part.colors.assign(histogram.get(), histogram.get() + ncolors);
    }
    return part;
}

void add_part(legend_totals& totals, const legend_part& part) {
    const char* name = part.name.c_str();
    if (part.is_legend) {
        for (const legend_row& row : part.rows) {
            if (row.has_color) {
                count(totals, row.color, row.pixels, name, row.line);
            } else if (totals.table && totals.table->levels.unknown_level >= 0) {
                add_pixels(totals.unknown_pixels, row.pixels, name, row.line,
                           [&] { return "colours not in " + totals.table->name; });
            } else {
                pm_error(
                    "%s: line %llu: a row without a colour counts the pixels of colours a table did not "
                    "hold: merge such legends with -map and -unknown",
                    name, static_cast<unsigned long long>(row.line));
            }
        }
    } else if (totals.table) {
        // Part and totals were counted with the same table, so index `e` means the same colour in
        // both.
        for (std::size_t e = 0; e < part.entry_counts.size(); ++e) {
            add_pixels(totals.entry_counts[e], part.entry_counts[e], name, 0,
                       [&] { return colour_words(color_of(totals.table->levels.keys[e])); });
        }
        add_pixels(totals.unknown_pixels, part.unknown_pixels, name, 0,
                   [&] { return "colours not in " + totals.table->name; });
    } else {
        // Going through count() merges colours seen in earlier inputs and appends new ones, which
        // keeps the order of first appearance.
        for (const color_count& c : part.colors) count(totals, c.color, c.value, name, 0);
    }
}

void add_parts_in_order(legend_totals& totals, std::size_t n,
                        const std::function<legend_part(std::size_t)>& read_part) {
    // Each part is added as soon as those before it are, by whichever worker finds it next in line, so
    // that no more parts wait than workers are ahead; the first input that fails, in their order (read or
    // added), ends the adding, and its failure is the one reported.
    struct slot {
        std::optional<legend_part> part;
        std::exception_ptr failure;
        bool ready = false;
    };
    std::vector<slot> slots(n);
    std::size_t added = 0;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::mutex m;
    pool_for_each(n, pool_jobs(), [&](std::size_t i, pool_worker) {
        // Inputs skipped here come after the failed one, because `failed` is set only when every
        // earlier input has been added; skipping them cannot change which failure is reported.
        if (failed) return;
        // No lock is needed for the slot yet: other workers look into it only after `ready` is set
        // under the mutex. read_part may run while another worker adds, as long as it reads
        // nothing of the totals that add_part changes; read_legend_part uses just the table and
        // `many_inputs`.
        slot& mine = slots[i];
        try {
            const pm_catch_reports caught;
            mine.part = read_part(i);
        } catch (...) {
            mine.failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(m);
        mine.ready = true;
        // If input 1 of three finishes first, slot 0 is not ready and nothing is added; the worker
        // that finishes input 0 then adds 0 and 1 and stops at 2.
        for (; added < n && slots[added].ready && !failure; ++added) {
            slot& next = slots[added];
            if (!next.failure) {
                try {
                    const pm_catch_reports caught;
                    add_part(totals, *next.part);
                } catch (...) {
                    next.failure = std::current_exception();
                }
            }
            if (next.failure) {
                failure = next.failure;
                failed = true;
            }
            // Frees the part's memory at once instead of holding it until all inputs are done.
            next.part.reset();
        }
    });
    // Raised once, outside the lock and outside the workers' catching of reports.
    if (failure) pool_raise(failure);
}

void add_files_to_legend(legend_totals& totals, const std::vector<const char*>& names) {
    add_parts_in_order(totals, names.size(), [&](std::size_t i) {
        // Opened inside the callback, so a file that cannot be opened fails in its turn like one
        // that cannot be read, and files are not all held open at once.
        FILE* input = pm_openr(names[i]);
        const pm_closing close_input{input};
        return read_legend_part(totals, input);
    });
}

gray_map legend_map(const legend_totals& totals, sort_order order) {
    std::vector<color_count> histogram;
    for (int i = 0; i < totals.colors.count; ++i)
        histogram.push_back({totals.colors.colors[i], totals.counts[i]});
    // Totals with a table also end here, since their `colors` stays empty.
    if (histogram.empty()) pm_error("no colours: no input was given");
    return build_gray_map(histogram.data(), static_cast<int>(histogram.size()), order);
}

void write_table_counts(FILE* out, const legend_totals& totals) {
    const tsv_table& text = totals.table->text;
    const int pixels = text.column("pixels");
    // `replaced` is the column that gets `value`; equal to the number of fields, it appends one
    // instead. Rows therefore need as many fields as the header for the count to land under
    // "pixels".
    const auto line = [out](const std::vector<std::string>& fields, int replaced, const std::string& value) {
        for (std::size_t c = 0; c < fields.size(); ++c) {
            if (c > 0) std::fputc('\t', out);
            std::fputs(static_cast<int>(c) == replaced ? value.c_str() : fields[c].c_str(), out);
        }
        if (replaced == static_cast<int>(fields.size())) std::fprintf(out, "\t%s", value.c_str());
        std::fputc('\n', out);
    };
    const int count_column = pixels >= 0 ? pixels : static_cast<int>(text.columns.size());
    line(text.columns, count_column, "pixels");
    std::vector<bool> counted(totals.entry_counts.size());
    for (std::size_t r = 0; r < text.rows.size(); ++r) {
        const int e = totals.table->entry_of_row[r];
        if (e < 0) continue;  // an unknown level's row, written anew below
        // A colour with 12 pixels listed on two rows gives 12 and then 0, so the column still sums
        // to the true total.
        line(text.rows[r], count_column, std::to_string(counted[e] ? 0 : totals.entry_counts[e]));
        counted[e] = true;
    }
    // The pixels given the unknown level: its level, no colour, and their number.
    const int unknown = totals.table->levels.unknown_level;
    if (unknown >= 0) {
        // With columns level, red, green and blue, unknown level 200 and 37 pixels, this writes
        // 200, three empty fields and 37.
        std::vector<std::string> fields(text.columns.size());
        fields[static_cast<std::size_t>(text.column("level"))] = std::to_string(unknown);
        line(fields, count_column, std::to_string(totals.unknown_pixels));
    }
}
