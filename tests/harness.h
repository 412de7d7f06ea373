// What the end-to-end tests share: running the built programs as a user would, through the shell, and
// the images the tests give them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// The programs under test: the build's own, or, where COLORRANK_PROGRAMS names a folder, the colorrank,
// colorrank-legend and colorrank-paint in it (the 64-bit ARM build is tested so, through scripts that run
// them under qemu-user).
inline std::string program(const char* name, const char* built) {
    const char* folder = std::getenv("COLORRANK_PROGRAMS");
    return folder && *folder ? std::string(folder) + "/" + name : built;
}
inline const std::string colorrank_program = program("colorrank", COLORRANK_BINARY);
inline const std::string legend_program = program("colorrank-legend", LEGEND_BINARY);
inline const std::string paint_program = program("colorrank-paint", PAINT_BINARY);
/// Whether the programs' memory and time are their own: not under an emulator, whose own are counted in.
inline const bool measurable = program("", "").empty();

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class EndToEnd : public ::testing::Test {
  protected:
    fs::path dir;

    void SetUp() override {
        char name[] = "/tmp/colorrank-test-XXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `command` in the test's folder, where $COLORRANK is the program, with standard output and error
    // captured.
    outcome sh(const std::string& command) {
        const std::string line = "cd '" + dir.string() + "' && export COLORRANK='" + colorrank_program +
                                 "' LEGEND='" + legend_program + "' PAINT='" + paint_program + "' && { " +
                                 command + "; } >out 2>err";
        const int status = std::system(line.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(dir / "out"),
                read_file(dir / "err")};
    }

    // Exports for a command run as another user (root giving itself up, to be held by a task limit): the
    // programs copied into the test's folder, which that user may enter (the build may lie where only root
    // can), and no leak check at exit, which needs a thread of its own.
    std::string exports_for_another_user() {
        fs::create_directories(dir / "bin");
        const auto anyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(dir, anyone, fs::perm_options::add);
        std::string exports = "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"";
        for (const auto& [variable, path] :
             {std::pair{"COLORRANK", colorrank_program}, {"LEGEND", legend_program}, {"PAINT", paint_program}}) {
            const fs::path copy = dir / "bin" / fs::path(path).filename();
            fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, anyone);
            exports += std::string(" ") + variable + "='" + copy.string() + "'";
        }
        return exports + " && ";
    }

    // Checks that colorrank refuses `bytes`, written to the file `name`, read from the file and through
    // standard input alike: status 1, nothing on standard output, and "colorrank: NAME: MESSAGE" (NAME
    // "standard input" for the second). `what` names the case in failures.
    void expect_refused(const std::string& name, const std::string& bytes, const std::string& message,
                        const std::string& what) {
        write_file(dir / name, bytes);
        for (const bool piped : {false, true}) {
            const outcome o = sh(std::string("\"$COLORRANK\" ") + (piped ? "- < " : "") + name);
            EXPECT_EQ(1, o.status) << what;
            EXPECT_EQ("", o.out) << what;
            EXPECT_EQ("colorrank: " + (piped ? std::string("standard input") : name) + ": " + message + "\n",
                      o.err)
                << what << (piped ? ", through a pipe" : ", from the file");
        }
    }

    // Runs colorrank with `args` on `input` given as standard input.
    outcome run(const std::string& args, const std::string& input) {
        write_file(dir / "in", input);
        return sh("\"$COLORRANK\" " + args + " <in");
    }
};

inline std::string raw_ppm(int width, int height, const std::vector<int>& samples, int maxval = 255) {
    std::string s =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    for (int v : samples) {
        if (maxval > 255) s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 255);
    }
    return s;
}

inline std::string raw_pgm(int width, int height, int maxval, const std::vector<int>& levels) {
    std::string s =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    for (int v : levels) s += static_cast<char>(v);
    return s;
}

// black, blue, red, green, yellow and white (intensity levels 0 to 5) with 6, 4, 5, 2, 3 and 1 pixels
// (frequency levels 5, 3, 4, 1, 2 and 0).
struct run_of_colour {
    int r, g, b, count, by_intensity, by_frequency;
};
inline const run_of_colour six_runs[] = {{0, 0, 0, 6, 0, 5},     {0, 0, 255, 4, 1, 3},
                                         {255, 0, 0, 5, 2, 4},   {0, 255, 0, 2, 3, 1},
                                         {255, 255, 0, 3, 4, 2}, {255, 255, 255, 1, 5, 0}};

inline std::string six_image(int run_of_colour::*field) {
    std::vector<int> values;
    for (const run_of_colour& c : six_runs) {
        for (int i = 0; i < c.count; ++i) {
            if (field) {
                values.push_back(c.*field);
            } else {
                values.insert(values.end(), {c.r, c.g, c.b});
            }
        }
    }
    return field ? raw_pgm(7, 3, 5, values) : raw_ppm(7, 3, values);
}

inline const std::string six_colours = six_image(nullptr);
inline const std::string six_by_intensity = six_image(&run_of_colour::by_intensity);
inline const std::string six_by_frequency = six_image(&run_of_colour::by_frequency);

// A table giving each colour of a raw PPM or PGM (8 or 16-bit) a level of its own modulo 256: through it,
// an image of any number of colours is compared pixel by pixel.
inline std::string table_of(const std::string& image) {
    std::istringstream in(image);
    std::string magic;
    int width, height, maxval;
    in >> magic >> width >> height >> maxval;
    in.get();
    const int depth = magic == "P6" ? 3 : 1, bytes = maxval > 255 ? 2 : 1;
    const std::string raster = image.substr(static_cast<std::size_t>(in.tellg()));
    std::set<std::vector<int>> colours;
    for (std::size_t at = 0; at + depth * bytes <= raster.size(); at += depth * bytes) {
        std::vector<int> c;
        for (int k = 0; k < depth * bytes; k += bytes) {
            const auto b = [&](int j) { return static_cast<unsigned char>(raster[at + k + j]); };
            c.push_back(bytes == 2 ? b(0) << 8 | b(1) : b(0));
        }
        if (depth == 1) c = {c[0], c[0], c[0]};
        colours.insert(c);
    }
    std::string table = "level\tred\tgreen\tblue\n";
    int level = 0;
    for (const auto& c : colours)
        table += std::to_string(level++ % 256) + "\t" + std::to_string(c[0]) + "\t" + std::to_string(c[1]) +
                 "\t" + std::to_string(c[2]) + "\n";
    return table;
}

struct measured {
    outcome result;
    long peak_kib = 0;  // the process's peak resident memory
};

// Runs colorrank itself (no shell) on the file `input`, given as a regular file or through a pipe, and
// measures it. The child's peak memory counts the test's own until it starts colorrank, so keep the
// test small: large inputs are written to a file, not held.
inline measured run_measured_file(const fs::path& dir, const fs::path& input, bool through_pipe) {
    const fs::path out_path = dir / "out", err_path = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (through_pipe) {
        EXPECT_EQ(0, pipe(pipe_fds));
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(colorrank_program.c_str()), nullptr};
    pid_t pid;
    EXPECT_EQ(0, posix_spawn(&pid, colorrank_program.c_str(), &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);
    if (through_pipe) {
        close(pipe_fds[0]);
        // The child may stop reading early; a write to a closed pipe must not end the test.
        const auto old_action = signal(SIGPIPE, SIG_IGN);
        std::ifstream in(input, std::ios::binary);
        std::vector<char> block(1 << 16);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            const char* p = block.data();
            std::size_t left = static_cast<std::size_t>(in.gcount());
            while (left > 0) {
                const ssize_t n = write(pipe_fds[1], p, left);
                if (n <= 0) break;
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            if (left > 0) break;
        }
        close(pipe_fds[1]);
        signal(SIGPIPE, old_action);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    return {{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_path),
             read_file(err_path)},
            usage.ru_maxrss};
}

inline measured run_measured(const fs::path& dir, const std::string& input, bool through_pipe) {
    write_file(dir / "in", input);
    return run_measured_file(dir, dir / "in", through_pipe);
}

}  // namespace e2e
