// The Python module's core: the library's calls as numpy and Python see them. Every call works where
// reports are caught (a failure is an exception, never the end of the process) and without the GIL while
// the library works; the Python layer (__init__.py) gives the calls their defaults and documentation.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "convert/batch.h"
#include "convert/legend.h"
#include "convert/paint.h"
#include "convert/run.h"
#include "convert/table.h"
#include "imagelib/numbering/nearest_colors.h"
#include "imagelib/platform/platform.h"
#include "imagelib/platform/pool.h"

namespace py = pybind11;

namespace {

// colorrank.Error, made in the module's init.
PyObject* error_type = nullptr;

// A table of levels as read once, shared by every call and legend that uses it: as legends take it
// (counting the pixels of each of its colours) and as levels are made by it, without the counts, which
// cost time past 256 colours (as the command takes it).
struct table_ref {
    std::shared_ptr<const level_table> table;
    std::shared_ptr<const level_table> for_levels;
};

sort_order order_of(const std::string& order) {
    if (order == "intensity") return sort_order::intensity;
    if (order == "frequency") return sort_order::frequency;
    throw py::value_error("order must be \"intensity\" or \"frequency\", not \"" + order + "\"");
}

// A thread that takes the GIL while the interpreter is ending (a daemon thread, still at work as the
// program exits) is ended by the interpreter with a forced unwind (pthread_exit), which may pass no frame of
// ours: a destructor, where it ends the process. Such a thread waits instead, holding nothing of ours,
// until the process ends, as later interpreters have their threads do.
template <class Take>
auto take_gil(Take take) noexcept {
#ifdef __GLIBCXX__
    try {
        return take();
    } catch (abi::__forced_unwind&) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
#else
    return take();
#endif
}

// The GIL given up for the lifetime of the object, by a thread that holds it.
class gil_released {
  public:
    gil_released() : state_(PyEval_SaveThread()) {}
    ~gil_released() {
        take_gil([this] { PyEval_RestoreThread(state_); });
    }
    gil_released(const gil_released&) = delete;
    gil_released& operator=(const gil_released&) = delete;

  private:
    PyThreadState* state_;
};

// The GIL held for the lifetime of the object, by any thread (one of the library's own, too).
class gil_held {
  public:
    gil_held() : state_(take_gil([] { return PyGILState_Ensure(); })) {}
    ~gil_held() { PyGILState_Release(state_); }
    gil_held(const gil_held&) = delete;
    gil_held& operator=(const gil_held&) = delete;

  private:
    PyGILState_STATE state_;
};

// Runs `work` without the GIL, where the library's reports are caught.
template <class Work>
auto without_gil(Work work) {
    const gil_released released;
    const pm_catch_reports caught;
    return work();
}

// The pixels of a numpy array (uint8 or uint16, (H, W) or (H, W, C) with C 1, 3 or 4, any strides) as the
// library reads them. The Python layer has checked the dtype and shape.
pixel_array array_pixels(const py::array& a) {
    pixel_array p{};
    p.data = static_cast<const unsigned char*>(a.data());
    p.height = a.shape(0);
    p.width = a.shape(1);
    p.channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
    p.sample_bytes = static_cast<int>(a.itemsize());
    p.row_stride = a.strides(0);
    p.pixel_stride = a.strides(1);
    p.sample_stride = a.ndim() == 3 ? a.strides(2) : 0;
    return p;
}

// Where an image comes from: an array, a file, or bytes, with the name messages give it.
struct image_source {
    std::optional<py::array> array;
    std::string path;
    std::optional<py::bytes> bytes;  // read where they lie: a bytes object does not change
    std::string_view data;           // the bytes' own
    std::string name;
};

// `from` is bytes, a numpy array or a path (str), as the Python layer gives them.
image_source source_of(const py::object& from, const std::string& name) {
    image_source s;
    s.name = name;
    if (py::isinstance<py::bytes>(from)) {
        s.bytes = py::reinterpret_borrow<py::bytes>(from);
        s.data = std::string_view(PyBytes_AS_STRING(from.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(from.ptr())));
    } else if (py::isinstance<py::array>(from)) {
        s.array = from.cast<py::array>();
    } else {
        s.path = from.cast<std::string>();
        if (s.name.empty()) s.name = s.path;
    }
    return s;
}

// Reads the image whole, numbered by `table` when given; no GIL is needed.
pixel_image read_source(const image_source& s, const level_table* table) {
    const color_levels* levels = table ? &table->levels : nullptr;
    if (s.array) return ppm_readarray(array_pixels(*s.array), levels, s.name.c_str());
    FILE* input = s.path.empty() ? pm_openmemory(s.data.data(), s.data.size(), s.name.c_str())
                                 : pm_openr(s.path.c_str());
    const pm_closing close_input{input};
    return ppm_readppm(input, levels);
}

// The levels of an image as a new numpy array that owns the image's index, turned into levels in place.
py::array_t<std::uint8_t> levels_array(std::unique_ptr<mapped_image> run) {
    const auto height = static_cast<py::ssize_t>(run->image.height);
    const auto width = static_cast<py::ssize_t>(run->image.width);
    unsigned char* data = run->image.index.data();
    py::capsule owner(run.release(), [](void* p) { delete static_cast<mapped_image*>(p); });
    return py::array_t<std::uint8_t>({height, width}, {width, py::ssize_t{1}}, data, owner);
}

// The legend of the inputs added so far, by its table or numbered in its order.
struct legend_ref {
    legend_ref(std::shared_ptr<const level_table> table, sort_order order, bool many_inputs)
        : table(std::move(table)), order(order), totals(this->table.get(), many_inputs) {}
    std::shared_ptr<const level_table> table;
    sort_order order;
    legend_totals totals;
};

// What a writer of a stream writes, as text.
template <class Write>
std::string text_of(Write write) {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) throw std::bad_alloc();
    try {
        write(out);
    } catch (...) {
        std::fclose(out);
        std::free(text);
        throw;
    }
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// The numbering of a legend without a table: none, the header alone, for a legend of no images (where the
// command, given no input, has nothing to print).
gray_map legend_numbering(const legend_ref& legend) {
    if (legend.totals.colors.count == 0) return {};
    return legend_map(legend.totals, legend.order);
}

std::string legend_tsv(const legend_ref& legend) {
    return text_of([&](FILE* out) {
        if (legend.table) {
            write_table_counts(out, legend.totals);
        } else {
            write_legend(out, legend_numbering(legend));
        }
    });
}

// The rows of a legend: level, (red, green, blue) or None for the colours a table does not hold,
// pixels, intensity (None with no colour).
using legend_row_tuple = std::tuple<unsigned, py::object, std::int64_t, py::object>;

std::vector<legend_row_tuple> legend_rows(const legend_ref& legend) {
    std::vector<legend_row_tuple> rows;
    const auto colour = [](const rgb_triple& c) { return py::make_tuple(c.r, c.g, c.b); };
    if (!legend.table) {
        const gray_map map = without_gil([&] { return legend_numbering(legend); });
        for (int j = 0; j < map.n; ++j) {
            const gray_map_entry& e = map.entries[j];
            rows.emplace_back(e.gray, colour(e.color), e.frequency, py::int_(intensity_key(e.color)));
        }
        return rows;
    }
    const color_levels& levels = legend.table->levels;
    for (std::size_t e = 0; e < levels.keys.size(); ++e) {
        const rgb_triple c = color_of(levels.keys[e]);
        rows.emplace_back(levels.levels[e], colour(c), legend.totals.entry_counts[e],
                          py::int_(intensity_key(c)));
    }
    if (levels.unknown_level >= 0)
        rows.emplace_back(levels.unknown_level, py::none(), legend.totals.unknown_pixels, py::none());
    return rows;
}

// Raises colorrank.Error for a failure the library reported, with the colour and place of an unknown one.
void raise_failure(const pm_failure& failure) {
    py::object error = py::reinterpret_borrow<py::object>(error_type)(failure.message());
    const auto* unknown = dynamic_cast<const unknown_color_failure*>(&failure);
    if (unknown) {
        error.attr("color") = py::make_tuple(unknown->color.r, unknown->color.g, unknown->color.b);
        error.attr("row") = unknown->row;
        error.attr("column") = unknown->column;
    }
    PyErr_SetObject(error_type, error.ptr());
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "colorrank's library calls; use the colorrank package, which documents them.";
    m.attr("__version__") = COLORRANK_VERSION;
    // A data loader calls load for one file after another: the buffers a call gave back (a mask's rows,
    // the inflater's window) are kept for the next instead of returned to the system and faulted in
    // afresh, with the settings that leave the caller's own allocations where glibc would put them.
    keep_memory_between_files(memory_owner::caller);

    error_type = PyErr_NewExceptionWithDoc(
        "colorrank.Error",
        "What colorrank reports: an image it cannot read, more colours than it numbers, a colour a table "
        "does not hold, a damaged table. The message is the command's. For a colour a table does not hold, "
        "`color` is the colour (red, green, blue) and `row` and `column` its first pixel's place, from 1; "
        "otherwise they are None.",
        PyExc_ValueError, nullptr);
    for (const char* name : {"color", "row", "column"}) PyObject_SetAttrString(error_type, name, Py_None);
    m.add_object("Error", py::handle(error_type));
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const pm_file_failure& failure) {
            // An OSError as open() raises it: FileNotFoundError, PermissionError, ... by the error number.
            PyErr_SetObject(PyExc_OSError, py::make_tuple(failure.error, std::strerror(failure.error),
                                                          py::str(failure.path)).ptr());
        } catch (const pm_failure& failure) {
            raise_failure(failure);
        }
    });

    py::class_<table_ref>(m, "Table")
        .def(py::init([](const py::bytes& text, const std::string& name, int unknown,
                         const std::string& nearest) {
                 std::uint64_t reach = 0;
                 if (!nearest.empty() && !nearest_reach_of(nearest, reach))
                     throw py::value_error(
                         "nearest must be a distance of 0 or more (as 40 or 12.5), or None, not \"" +
                         nearest + "\"");
                 const std::string data = text;
                 auto table = without_gil([&] {
                     FILE* in = pm_openmemory(data.data(), data.size(), name.c_str());
                     const pm_closing close_table{in};
                     return std::make_shared<level_table>(read_level_table(in, name.c_str(), unknown, reach));
                 });
                 table->levels.counts_wanted = true;
                 auto for_levels = std::make_shared<level_table>(*table);
                 for_levels->levels.counts_wanted = false;
                 return table_ref{std::move(table), std::move(for_levels)};
             }),
             py::arg("text"), py::arg("name"), py::arg("unknown"), py::arg("nearest") = "")
        .def_property_readonly("maxval", [](const table_ref& t) { return t.table->maxval; })
        .def_property_readonly("name", [](const table_ref& t) { return t.table->name; })
        .def_property_readonly("unknown", [](const table_ref& t) { return t.table->levels.unknown_level; })
        .def("__len__", [](const table_ref& t) { return t.table->levels.keys.size(); })
        .def("entries", [](const table_ref& t) {
            std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>> entries;
            const color_levels& levels = t.table->levels;
            for (std::size_t e = 0; e < levels.keys.size(); ++e) {
                const rgb_triple c = color_of(levels.keys[e]);
                entries.emplace_back(c.r, c.g, c.b, levels.levels[e]);
            }
            return entries;
        });

    m.def(
        "levels",
        [](const py::object& from, const std::string& name, const table_ref* table, const std::string& order,
           bool with_legend) -> py::object {
            const sort_order o = order_of(order);
            const image_source source = source_of(from, name);
            const level_table* t = table ? table->for_levels.get() : nullptr;
            std::unique_ptr<legend_ref> legend;
            if (with_legend) legend = std::make_unique<legend_ref>(table ? table->table : nullptr, o, false);
            auto run = without_gil([&] {
                pixel_image image = read_source(source, t);
                if (legend) add_to_legend(legend->totals, image, source.name.c_str());
                auto mapped =
                    std::make_unique<mapped_image>(map_colors(std::move(image), source.name.c_str(), o, t));
                turn_into_levels(*mapped);
                return mapped;
            });
            py::array levels = levels_array(std::move(run));
            if (!legend) return levels;
            return py::make_tuple(levels, py::cast(std::move(legend)));
        },
        py::arg("source"), py::arg("name"), py::arg("table"), py::arg("order"), py::arg("with_legend"));

    py::class_<legend_ref>(m, "Legend")
        .def(py::init([](const table_ref* table, const std::string& order, bool many_inputs) {
                 return std::make_unique<legend_ref>(table ? table->table : nullptr, order_of(order),
                                                     many_inputs);
             }),
             py::arg("table"), py::arg("order"), py::arg("many_inputs"))
        .def(
            "add",
            [](legend_ref& legend, const py::object& from, const std::string& name) {
                const image_source source = source_of(from, name);
                without_gil([&] {
                    if (source.array) {
                        const pixel_image image = read_source(source, legend.table.get());
                        add_to_legend(legend.totals, image, source.name.c_str());
                    } else if (!source.path.empty()) {
                        add_to_legend(legend.totals, source.path.c_str());
                    } else {
                        FILE* input =
                            pm_openmemory(source.data.data(), source.data.size(), source.name.c_str());
                        const pm_closing close_input{input};
                        add_to_legend(legend.totals, input);
                    }
                });
            },
            py::arg("source"), py::arg("name"))
        .def(
            "add_all",
            [](legend_ref& legend, const std::vector<std::pair<py::object, std::string>>& from, unsigned jobs) {
                std::vector<image_source> sources;
                for (const auto& [source, name] : from) sources.push_back(source_of(source, name));
                without_gil([&] {
                    const pool_jobs_scope share(jobs);
                    add_parts_in_order(legend.totals, sources.size(), [&](std::size_t i) {
                        const image_source& source = sources[i];
                        if (source.array)
                            return image_legend_part(legend.totals, read_source(source, legend.table.get()),
                                                     source.name.c_str());
                        FILE* input = source.path.empty() ? pm_openmemory(source.data.data(), source.data.size(),
                                                                          source.name.c_str())
                                                          : pm_openr(source.path.c_str());
                        const pm_closing close_input{input};
                        return read_legend_part(legend.totals, input);
                    });
                });
            },
            py::arg("sources"), py::arg("jobs"))
        .def("tsv", [](const legend_ref& legend) { return without_gil([&] { return legend_tsv(legend); }); })
        .def("rows", &legend_rows);

    m.def(
        "save",
        [](const std::string& path, const py::array_t<std::uint8_t, py::array::c_style>& levels,
           unsigned maxval, const std::string& format, const table_ref* palette) {
            // The Python layer has checked the shape (at least one, and at most 2^31 - 1, rows and columns)
            // and the format: "png", "tiff" or "pgm".
            const bool png = format == "png", tiff = format == "tiff";
            const auto height = static_cast<int>(levels.shape(0));
            const auto width = static_cast<int>(levels.shape(1));
            const unsigned char* data = levels.data();
            without_gil([&] {
                const pm_use_output_form form({false, png, (png || tiff) && palette, tiff});
                write_file_whole(
                    [&](FILE* out) {
                        if (palette) {
                            // The table's colours are 16-bit where any sample is above 255.
                            const std::vector<rgb_triple> colors =
                                first_colors(palette->table->levels, maxval + 1);
                            sample top = 255;
                            for (const wide_key k : palette->table->levels.keys) {
                                const rgb_triple c = color_of(k);
                                if (c.r > 255 || c.g > 255 || c.b > 255) top = 65535;
                            }
                            pgm_setpngpalette(out, colors.data(), static_cast<int>(colors.size()), top);
                        }
                        pgm_writepgminit(out, width, height, maxval, 0);
                        pgm_writepgmsamples(out, data, static_cast<std::size_t>(width) * height, maxval, 0);
                    },
                    path);
            });
        },
        py::arg("path"), py::arg("levels"), py::arg("maxval"), py::arg("format"), py::arg("palette"));

    m.def(
        "convert",
        [](const std::vector<std::string>& paths, const std::string& out_dir, const table_ref* table,
           const std::string& order, bool png, bool palette,
           const std::function<bool(std::size_t, py::object)>& done, unsigned jobs) {
            std::vector<const char*> inputs;
            for (const std::string& p : paths) inputs.push_back(p.c_str());
            run_options options;
            options.order = order_of(order);
            options.output_dir = out_dir.c_str();
            options.inputs = inputs;
            std::vector<std::pair<std::size_t, std::string>> failures;
            // What stopped the run: raised by `done`, or by a signal's handler (Ctrl-C's KeyboardInterrupt).
            // Set with the GIL held, the first only.
            std::unique_ptr<py::error_already_set> raised;
            batch_reporting reporting;
            reporting.own_process = false;
            reporting.done = [&](std::size_t i, const char* failure) {
                if (failure) failures.emplace_back(i, pm_failure(failure, 1).message());
                if (!done) return true;
                const gil_held held;
                try {
                    return done(i, failure ? py::object(py::str(failures.back().second)) : py::none());
                } catch (py::error_already_set& e) {
                    if (!raised) raised = std::make_unique<py::error_already_set>(std::move(e));
                    return false;
                }
            };
            // The signals Python has caught are handled between files, on the calling thread (the only
            // one that handles them, where it is the main thread).
            reporting.go_on = [&] {
                const gil_held held;
                if (PyErr_CheckSignals() == 0) return true;
                if (raised) {
                    PyErr_Clear();
                } else {
                    raised = std::make_unique<py::error_already_set>();
                }
                return false;
            };
            without_gil([&] {
                const pm_use_output_form form({false, png, png && palette});
                const pool_jobs_scope share(jobs);
                convert_files(options, table ? table->for_levels.get() : nullptr, reporting);
            });
            if (raised) throw std::move(*raised);
            return failures;
        },
        py::arg("paths"), py::arg("out_dir"), py::arg("table"), py::arg("order"), py::arg("png"),
        py::arg("palette"), py::arg("done"), py::arg("jobs"));

    m.def(
        "paint",
        [](const py::array& levels, const table_ref& table,
           std::optional<std::tuple<unsigned, unsigned, unsigned>> unknown, const std::string& name) {
            rgb_triple unknown_color{};
            if (unknown)
                unknown_color = {std::get<0>(*unknown), std::get<1>(*unknown), std::get<2>(*unknown)};
            const paint_table paint = make_paint_table(*table.table, unknown ? &unknown_color : nullptr);
            const std::size_t pixel_bytes = paint.maxval > 255 ? 6 : 3;
            const auto height = static_cast<py::ssize_t>(levels.shape(0));
            const auto width = static_cast<py::ssize_t>(levels.shape(1));
            py::array_t<std::uint8_t> painted(height * width * static_cast<py::ssize_t>(pixel_bytes));
            unsigned char* out = painted.mutable_data();
            without_gil([&] {
                const pixel_image image = ppm_readarray(array_pixels(levels), nullptr, name.c_str());
                check_index_image(image, paint, name.c_str());
                paint_pixels(image, paint, [&out](const unsigned char* bytes, std::size_t n) {
                    std::memcpy(out, bytes, n);
                    out += n;
                });
            });
            return py::make_tuple(painted, paint.maxval > 255);
        },
        py::arg("levels"), py::arg("table"), py::arg("unknown"), py::arg("name"));

    m.def(
        "plan_outputs",
        [](const std::vector<std::string>& paths, const std::string& out_dir, const std::string& extension) {
            std::vector<const char*> inputs;
            for (const std::string& p : paths) inputs.push_back(p.c_str());
            return without_gil([&] { return plan_outputs(out_dir.c_str(), inputs, extension.c_str()); });
        },
        py::arg("paths"), py::arg("out_dir"), py::arg("extension"));

    m.def("intensity", [](unsigned r, unsigned g, unsigned b) { return intensity_key({r, g, b}); });
}
