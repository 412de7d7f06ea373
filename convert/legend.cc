#include "convert/legend.h"

#include <cinttypes>
#include <cstring>

legend_totals::legend_totals(const level_table* table) : table(table) {
    if (table) entry_counts.assign(table->levels.keys.size(), 0);
}

namespace {

// Counts `pixels` of `color`: by the table, or as a colour of the inputs. `where` says where it was met,
// for a message.
void count(legend_totals& totals, const rgb_triple& color, std::int64_t pixels, const char* name,
           const std::string& where) {
    if (totals.table) {
        const int e = totals.table->levels.find(color);
        if (e >= 0) {
            totals.entry_counts[e] += pixels;
        } else if (totals.table->levels.unknown_level >= 0) {
            totals.unknown_pixels += pixels;
        } else {
            pm_error("%s: colour (%u, %u, %u) %s is not in %s", name, color.r, color.g, color.b,
                     where.c_str(), totals.table->name.c_str());
        }
        return;
    }
    const int i = totals.colors.add(color, color_limit);
    if (i < 0) report_too_many_colors();
    totals.counts[i] += pixels;
}

}  // namespace

void add_to_legend(legend_totals& totals, const char* name) {
    FILE* input = name ? pm_openr(name) : stdin;
    const char* shown = pm_streamname(input);
    unsigned char first[8];
    const std::size_t n = std::fread(first, 1, sizeof first, input);
    if (looks_like_legend(first, n)) {
        for (const legend_row& row : read_legend(input, first, n, shown))
            count(totals, row.color, row.pixels, shown, "on line " + std::to_string(row.line));
        pm_close(input);
        return;
    }
    const pixel_image image = ppm_readppm(input, first, n, totals.table ? &totals.table->levels : nullptr);
    if (totals.table) {
        if (image.unknown_found) report_unknown_color(input, image, *totals.table);
        for (std::size_t e = 0; e < image.entry_counts.size(); ++e)
            totals.entry_counts[e] += image.entry_counts[e];
        totals.unknown_pixels += image.unknown_pixels;
    } else {
        int ncolors = 0;
        const auto histogram = ppm_computecolorhist(image, color_limit, &ncolors);
        if (!histogram) report_too_many_colors();
        for (int i = 0; i < ncolors; ++i) count(totals, histogram[i].color, histogram[i].value, shown, "");
    }
    pm_close(input);
}

gray_map legend_map(const legend_totals& totals, sort_order order) {
    std::vector<color_count> histogram;
    for (int i = 0; i < totals.colors.count; ++i)
        histogram.push_back({totals.colors.colors[i], totals.counts[i]});
    if (histogram.empty()) pm_error("no colours: no input was given");
    return build_gray_map(histogram.data(), static_cast<int>(histogram.size()), order);
}

void write_table_counts(FILE* out, const legend_totals& totals) {
    const tsv_table& text = totals.table->text;
    const int pixels = text.column("pixels");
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
        line(text.rows[r], count_column, std::to_string(counted[e] ? 0 : totals.entry_counts[e]));
        counted[e] = true;
    }
}
