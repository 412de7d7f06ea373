// Runs the built colorrank as a user would, through the shell, and checks what it writes and its status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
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
        const std::string line = "cd '" + dir.string() + "' && COLORRANK='" COLORRANK_BINARY "' && { " + command +
                                 "; } >out 2>err";
        const int status = std::system(line.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(dir / "out"),
                read_file(dir / "err")};
    }

    // Runs colorrank with `args` on `input` given as standard input.
    outcome run(const std::string& args, const std::string& input) {
        write_file(dir / "in", input);
        return sh("\"$COLORRANK\" " + args + " <in");
    }
};

std::string raw_ppm(int width, int height, const std::vector<int>& samples, int maxval = 255) {
    std::string s = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    for (int v : samples) {
        if (maxval > 255) s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 255);
    }
    return s;
}

std::string raw_pgm(int width, int height, int maxval, const std::vector<int>& levels) {
    std::string s = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    for (int v : levels) s += static_cast<char>(v);
    return s;
}

// black, blue, red, green, yellow and white (intensity levels 0 to 5) with 6, 4, 5, 2, 3 and 1 pixels
// (frequency levels 5, 3, 4, 1, 2 and 0).
struct run_of_colour {
    int r, g, b, count, by_intensity, by_frequency;
};
const run_of_colour six_runs[] = {{0, 0, 0, 6, 0, 5},     {0, 0, 255, 4, 1, 3},   {255, 0, 0, 5, 2, 4},
                                  {0, 255, 0, 2, 3, 1},   {255, 255, 0, 3, 4, 2}, {255, 255, 255, 1, 5, 0}};

std::string six_image(int run_of_colour::*field) {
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

const std::string six_colours = six_image(nullptr);
const std::string six_by_intensity = six_image(&run_of_colour::by_intensity);
const std::string six_by_frequency = six_image(&run_of_colour::by_frequency);

TEST_F(EndToEnd, NamedFileStandardInputAndPipeGiveTheSameBytes) {
    write_file(dir / "six.ppm", six_colours);
    const outcome from_file = sh("\"$COLORRANK\" six.ppm");
    EXPECT_EQ(0, from_file.status);
    EXPECT_EQ(six_by_intensity, from_file.out);
    EXPECT_EQ("", from_file.err);
    EXPECT_EQ(six_by_intensity, sh("\"$COLORRANK\" <six.ppm").out);
    EXPECT_EQ(six_by_intensity, sh("cat six.ppm | \"$COLORRANK\"").out);
    EXPECT_EQ(six_by_intensity, sh("cat six.ppm | \"$COLORRANK\" -").out);
}

TEST_F(EndToEnd, ColourLimit) {
    std::vector<int> samples;
    for (int i = 0; i < 256; ++i) samples.insert(samples.end(), {i, 0, 0});
    const outcome accepted = run("", raw_ppm(255, 1, std::vector<int>(samples.begin(), samples.end() - 3)));
    EXPECT_EQ(0, accepted.status);
    EXPECT_EQ("P5\n255 1\n254\n", accepted.out.substr(0, 13));

    const outcome refused = run("", raw_ppm(256, 1, samples));
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("", refused.out);
    EXPECT_EQ("colorrank: Too many colors - Try reducing with colorcull\n", refused.err);
}

TEST_F(EndToEnd, OneColourIsWrittenWithMaxvalOne) {
    const outcome one = run("", raw_ppm(2, 2, std::vector<int>(12, 9)));
    EXPECT_EQ(0, one.status);
    EXPECT_EQ(raw_pgm(2, 2, 1, {0, 0, 0, 0}), one.out);
}

TEST_F(EndToEnd, SamplesAreNotScaledButTheirOrderIsKept) {
    const std::vector<int> colours = {0, 0, 0, 15, 15, 15, 0, 0, 15, 7, 3, 1, 15, 0, 0, 1, 15, 2};
    std::vector<int> scaled;
    for (int v : colours) scaled.push_back(v * 4369);
    const outcome low = run("", raw_ppm(3, 2, colours, 15));
    const outcome high = run("", raw_ppm(3, 2, scaled, 65535));
    EXPECT_EQ(0, high.status);
    EXPECT_EQ(raw_pgm(3, 2, 5, {0, 5, 1, 2, 3, 4}), low.out);
    EXPECT_EQ(low.out, high.out);
}

TEST_F(EndToEnd, FailuresSayWhatAndWhereWithNothingOnStandardOutput) {
    write_file(dir / "short.ppm", "P6\n2 2\n255\n123456789");
    struct {
        std::string command;
        std::string message;
    } cases[] = {
        {"\"$COLORRANK\" missing.ppm", "colorrank: missing.ppm: cannot open: No such file or directory\n"},
        {"\"$COLORRANK\" .", "colorrank: .: cannot read: Is a directory\n"},
        {"\"$COLORRANK\" short.ppm", "colorrank: short.ppm: ends early, in row 2 of 2\n"},
        {"cat short.ppm | \"$COLORRANK\"", "colorrank: standard input: ends early, in row 2 of 2\n"},
        {"echo GIF89a | \"$COLORRANK\"", "colorrank: standard input: is not a PBM, PGM, PPM or PAM image\n"},
        {"printf 'P6 1 1 70000 ' | \"$COLORRANK\"",
         "colorrank: standard input: maxval 70000 is out of range (at most 65535)\n"},
        {"printf 'P3 1 1 7 1 2 9' | \"$COLORRANK\"",
         "colorrank: standard input: sample 9 is above maxval 7, at row 1, column 1\n"},
    };
    for (const auto& c : cases) {
        const outcome o = sh(c.command);
        EXPECT_EQ(1, o.status) << c.command;
        EXPECT_EQ("", o.out) << c.command;
        EXPECT_EQ(c.message, o.err) << c.command;
    }
}

TEST_F(EndToEnd, AFullDiskIsAFailure) {
    write_file(dir / "six.ppm", six_colours);
    const outcome o = sh("\"$COLORRANK\" six.ppm >/dev/full");
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("colorrank: error writing standard output: No space left on device\n", o.err);
    EXPECT_EQ(1, sh("\"$COLORRANK\" --help >/dev/full").status);
}

TEST_F(EndToEnd, CommandLine) {
    write_file(dir / "six.ppm", six_colours);
    write_file(dir / "-f", six_colours);
    const std::string usage = "usage: colorrank [-frequency|-intensity] [ppmfile]\n";
    struct {
        std::string args;
        std::string out;  // empty: the run fails
        std::string err;
    } cases[] = {
        {"<six.ppm", six_by_intensity, ""},
        {"-frequency six.ppm", six_by_frequency, ""},
        {"-f six.ppm", six_by_frequency, ""},
        {"-FREQ six.ppm", six_by_frequency, ""},
        {"-i <six.ppm", six_by_intensity, ""},
        {"-frequency -intensity six.ppm", six_by_intensity, ""},
        {"-intensity -frequency six.ppm", six_by_frequency, ""},
        {"-frequency <six.ppm", six_by_frequency, ""},  // an option last leaves standard input
        {"six.ppm -frequency", six_by_intensity, ""},   // nothing after the name is examined
        {"six.ppm missing.ppm", six_by_intensity, ""},
        {"- <six.ppm", six_by_intensity, ""},
        {"./-f", six_by_intensity, ""},
        {"-- six.ppm", "", usage},
        {"-frequencyx six.ppm", "", usage},
        {"-x six.ppm", "", usage},
        {"-frequency -bogus six.ppm", "", usage},
        {"-bogus missing.ppm", "", usage},  // reported before any input is opened
        {"''", "", "colorrank: : cannot open: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const outcome o = sh("\"$COLORRANK\" " + c.args);
        EXPECT_EQ(c.out.empty() ? 1 : 0, o.status) << c.args;
        EXPECT_EQ(c.out, o.out) << c.args;
        EXPECT_EQ(c.err, o.err) << c.args;
    }
}

// The samples of a plain PGM, as raw PGM bytes.
std::string plain_to_raw(const std::string& plain) {
    std::istringstream in(plain);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    EXPECT_EQ("P2", magic);
    std::vector<int> levels;
    for (int v; in >> v;) levels.push_back(v);
    return raw_pgm(width, height, maxval, levels);
}

TEST_F(EndToEnd, PlainOutputHoldsTheSameLevels) {
    write_file(dir / "six.ppm", six_colours);
    const outcome plain = sh("\"$COLORRANK\" -f -plain six.ppm");
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ(six_by_frequency, plain_to_raw(plain.out));
    for (const std::string& line : {std::string("P2"), std::string("7 3"), std::string("5")}) {
        EXPECT_NE(std::string::npos, plain.out.find(line + "\n"));
    }

    // Long rows wrap at 70 characters.
    std::vector<int> samples;
    for (int i = 0; i < 200; ++i) samples.insert(samples.end(), {i, i, i});
    const outcome wide = run("-plain", raw_ppm(200, 1, samples));
    EXPECT_EQ(0, wide.status);
    std::istringstream lines(wide.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 70u) << line;
    std::vector<int> ramp(200);
    for (int i = 0; i < 200; ++i) ramp[i] = i;
    EXPECT_EQ(raw_pgm(200, 1, 199, ramp), plain_to_raw(wide.out));
}

TEST_F(EndToEnd, HelpAndVersion) {
    for (const char* args : {"--help", "-h", "-f --help six.ppm"}) {
        const outcome help = sh(std::string("\"$COLORRANK\" ") + args);
        EXPECT_EQ(0, help.status) << args;
        EXPECT_EQ(0u, help.out.find("usage: colorrank [-frequency|-intensity] [ppmfile]\n")) << args;
        EXPECT_NE(std::string::npos, help.out.find("exit status")) << args;
        EXPECT_EQ("", help.err);
    }
    const outcome version = sh("\"$COLORRANK\" --version");
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("colorrank " COLORRANK_VERSION "\n", version.out);

    // Only leading options are taken: after the input name, --help is nothing.
    write_file(dir / "six.ppm", six_colours);
    EXPECT_EQ(six_by_intensity, sh("\"$COLORRANK\" six.ppm --help").out);
}

}  // namespace
