// Runs the built colorrank as a user would, through the shell, and checks what it writes and its status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using namespace e2e;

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

    // An image of many colours is still read whole: damage after its 257th colour is what is reported.
    std::vector<int> many;
    for (int i = 0; i < 300 * 2; ++i) many.insert(many.end(), {i % 300, i % 300 / 2, 9});
    std::vector<int> above_maxval = many;
    above_maxval[above_maxval.size() - 3] = 300;
    const std::string whole = raw_ppm(300, 2, many);
    struct {
        std::string input;
        std::string message;
    } cases[] = {
        {whole, "colorrank: Too many colors - Try reducing with colorcull\n"},
        {whole.substr(0, whole.size() - 1), "colorrank: standard input: ends early, in row 2 of 2\n"},
        {raw_ppm(300, 2, above_maxval, 299),
         "colorrank: standard input: sample 300 is above maxval 299, at row 2, column 300\n"},
    };
    for (const auto& c : cases) {
        write_file(dir / "many.ppm", c.input);
        for (const std::string command : {"\"$COLORRANK\" <many.ppm", "cat many.ppm | \"$COLORRANK\""}) {
            const outcome o = sh(command);
            EXPECT_EQ(1, o.status) << command;
            EXPECT_EQ("", o.out) << command;
            EXPECT_EQ(c.message, o.err) << command;
        }
    }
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

TEST_F(EndToEnd, ALargeImageGetsTheLevelsASmallOneWould) {
    // Over 4 million pixels: large enough for several workers to number part of it and turn part of it
    // into levels. Grays of 120 values two apart (so that their intensities differ), in runs and
    // scattered, first appearing anywhere: by intensity a gray's level is the rank of its value; by
    // frequency, the rank of its count. Made and checked in files, a row at a time: the test's own
    // memory would count in the memory measured of later tests.
    const int width = 2100, height = 2000, grays = 120;
    const auto each_gray = [&](const auto& f) {  // f(j) for each pixel's gray, the same each time
        std::mt19937 rng(5);
        std::size_t done = 0;
        const std::size_t n = std::size_t{width} * height;
        while (done < n) {
            const int seen = static_cast<int>(std::min<std::size_t>(grays, 1 + done / 35000));
            const int j = static_cast<int>(rng() % seen);
            for (std::size_t run = rng() % 4 == 0 ? 1 + rng() % 500 : 1; run > 0 && done < n; --run, ++done)
                f(j);
        }
    };
    std::vector<int> rank(grays);  // gray j is 10 + 2 * rank[j]: grays first appear in no order of value
    for (int j = 0; j < grays; ++j) rank[j] = j;
    std::shuffle(rank.begin(), rank.end(), std::mt19937(6));
    std::vector<long> count(grays);
    each_gray([&](int j) { ++count[j]; });
    std::vector<int> by_frequency(grays);
    for (int j = 0; j < grays; ++j)
        for (int k = 0; k < grays; ++k) by_frequency[j] += count[k] < count[j];
    ASSERT_EQ(std::size_t{grays}, std::set<long>(count.begin(), count.end()).size())
        << "ties leave the order open";
    {
        const std::string size = std::to_string(width) + " " + std::to_string(height) + "\n";
        std::ofstream ppm(dir / "large.ppm", std::ios::binary),
            by_value(dir / "by-value.pgm", std::ios::binary),
            by_count(dir / "by-count.pgm", std::ios::binary);
        ppm << "P6\n" << size << "255\n";
        by_value << "P5\n" << size << "119\n";
        by_count << "P5\n" << size << "119\n";
        each_gray([&](int j) {
            const char v = static_cast<char>(10 + 2 * rank[j]);
            ppm << v << v << v;
            by_value << static_cast<char>(rank[j]);
            by_count << static_cast<char>(by_frequency[j]);
        });
    }
    for (const char* how : {"\"$COLORRANK\" large.ppm", "cat large.ppm | \"$COLORRANK\""}) {
        const outcome o = sh(std::string(how) + " >got && cmp got by-value.pgm && echo same");
        EXPECT_EQ("same\n", o.out) << how;
        EXPECT_EQ("", o.err) << how;
    }
    EXPECT_EQ("same\n",
              sh("\"$COLORRANK\" -frequency large.ppm >got && cmp got by-count.pgm && echo same").out);

    // The same bytes from any number of workers, PNG out and back in included.
    ASSERT_EQ(0,
              sh("\"$COLORRANK\" -jobs 1 -png large.ppm >one.png && \"$COLORRANK\" -jobs 1 one.png >one.pgm")
                  .status);
    for (const std::string jobs : {"1", "2", "3", "7", "40"}) {
        const std::string run = "\"$COLORRANK\" -jobs " + jobs;
        EXPECT_EQ("same\n", sh(run + " large.ppm >got && cmp got by-value.pgm && echo same").out) << jobs;
        EXPECT_EQ("same\n", sh(run + " -png large.ppm >got.png && cmp got.png one.png && echo same").out)
            << jobs;
        EXPECT_EQ("same\n", sh(run + " one.png >got && cmp got one.pgm && echo same").out) << jobs;
    }

    // Where no thread can be started (a task limit of one process, as a container may set), every stage
    // goes on with the thread there is: the same bytes, never an abort.
    const std::string limited =
        exports_for_another_user() + "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
        "'ulimit -u 1 && exec \"$0\" \"$@\"' \"$COLORRANK\"";
    if (sh(limited + " --version").status != 0)
        GTEST_SKIP() << "the task limit is not tried: this machine cannot drop privileges (setpriv as root)";
    for (const char* c : {" <large.ppm >got && cmp got by-value.pgm",
                          " -png <large.ppm >got && cmp got one.png", " <one.png >got && cmp got one.pgm"}) {
        const outcome o = sh(limited + c + " && echo same");
        EXPECT_EQ("same\n", o.out) << c;
        EXPECT_EQ("", o.err) << c;
    }
}

TEST_F(EndToEnd, FailuresSayWhatAndWhereWithNothingOnStandardOutput) {
    write_file(dir / "short.ppm", "P6\n2 2\n255\n123456789");
    write_file(
        dir / "f.pam",
        std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\0\0\0\0", 64));
    struct {
        std::string command;
        std::string message;
    } cases[] = {
        {"\"$COLORRANK\" missing.ppm", "colorrank: missing.ppm: cannot open: No such file or directory\n"},
        {"\"$COLORRANK\" .", "colorrank: .: cannot read: Is a directory\n"},
        {"\"$COLORRANK\" short.ppm/x", "colorrank: short.ppm/x: cannot open: Not a directory\n"},
        {"\"$COLORRANK\" short.ppm", "colorrank: short.ppm: ends early, in row 2 of 2\n"},
        {"\"$COLORRANK\" f.pam",
         "colorrank: f.pam: tuple type CMYK is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with "
         "_ALPHA)\n"},
        {"cat short.ppm | \"$COLORRANK\"", "colorrank: standard input: ends early, in row 2 of 2\n"},
        {"echo RIFF....WEBP | \"$COLORRANK\"",
         "colorrank: standard input: is not a PNG, TIFF, BMP, JPEG, GIF, PBM, PGM, PPM or PAM image\n"},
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
    // A refused option is named on a line before the usage line.
    const auto refused = [&usage](const std::string& option, const std::string& hint = "") {
        return "colorrank: unknown option \"" + option + "\"" + hint + "\n" + usage;
    };
    const auto plain_of = [this](const std::string& raw) {
        write_file(dir / "raw.pgm", raw);
        return sh("\"$COLORRANK\" -plain raw.pgm").out;  // levels 0 to 5 of grays 0 to 5: the same
    };
    const auto png_of = [this](const std::string& raw) {
        write_file(dir / "raw.pgm", raw);
        return sh("\"$COLORRANK\" -png raw.pgm").out;
    };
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
        {"-- six.ppm", "", refused("--")},
        {"-frequencyx six.ppm", "", refused("-frequencyx")},
        {"-x six.ppm", "", refused("-x")},
        {"-frequency -bogus six.ppm", "", refused("-bogus")},
        {"-bogus missing.ppm", "", refused("-bogus")},  // reported before any input is opened
        {"-p six.ppm", "", refused("-p", " (-pl for -plain, -pn for -png, -pa for -palette)")},
        // An option known with one dash, given with two, is named so.
        {"--frequency six.ppm", "", refused("--frequency", " (options take one dash: -frequency)")},
        {"--INT six.ppm", "", refused("--INT", " (options take one dash: -intensity)")},
        {"--png six.ppm", "", refused("--png", " (options take one dash: -png)")},
        {"--map t.tsv six.ppm", "", refused("--map", " (options take one dash: -map)")},
        {"--o out six.ppm", "", refused("--o", " (options take one dash: -o)")},
        {"--frequencyx six.ppm", "", refused("--frequencyx")},
        // Every option is matched alike: shortened, in any letter case.
        {"-PL -F six.ppm", plain_of(six_by_frequency), ""},
        {"-Pn -pN six.ppm", png_of(six_by_intensity), ""},
        {"-V", "colorrank " COLORRANK_VERSION "\n", ""},
        {"--VERS six.ppm", "colorrank " COLORRANK_VERSION "\n", ""},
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

// Every program's usage line, shown after an option it does not know, is the first line of its help; an
// option it knows, given with two dashes, is named with the one-dash form.
TEST_F(EndToEnd, UsageLinesAgreeWithHelp) {
    struct {
        const char* program;
        const char* name;
        const char* two_dashes;  // an option of the program given with two dashes, and its one-dash form
        const char* one_dash;
    } programs[] = {
        {"$COLORRANK", "colorrank", "--PALETTE", "-palette"},
        {"$COLORRANK", "colorrank", "--tiff", "-tiff"},
        {"$COLORRANK", "colorrank", "--near", "-nearest"},
        {"$LEGEND", "colorrank-legend", "--unk", "-unknown"},
        {"$LEGEND", "colorrank-legend", "--jobs", "-jobs"},
        {"$PAINT", "colorrank-paint", "--plain", "-plain"},
        {"$PAINT", "colorrank-paint", "--TIFF", "-tiff"},
        {"$PAINT", "colorrank-paint", "--jobs", "-jobs"},
    };
    for (const auto& p : programs) {
        const std::string run = std::string("\"") + p.program + "\" ";
        const std::string help = sh(run + "--help").out;
        const std::string usage = help.substr(0, help.find('\n') + 1);
        EXPECT_EQ(0u, usage.find(std::string("usage: ") + p.name + " ")) << usage;
        EXPECT_EQ(std::string(p.name) + ": unknown option \"-bogus\"\n" + usage, sh(run + "-bogus x").err);
        EXPECT_EQ(std::string(p.name) + ": unknown option \"" + p.two_dashes + "\" (options take one dash: " +
                      p.one_dash + ")\n" + usage,
                  sh(run + p.two_dashes + " x").err);
    }
    // An option another program takes is no hint.
    EXPECT_EQ("colorrank-legend: unknown option \"--png\"\nusage: colorrank-legend [-frequency|-intensity] "
              "[file...]\n",
              sh("\"$LEGEND\" --png x").err);
}

// What a terminal shows of `out`: a carriage return takes the cursor back to the line's start, from where
// what follows writes over what was there; each line's trailing blanks dropped.
std::string on_screen(std::string_view out) {
    std::string shown, line;
    std::size_t column = 0;
    for (const char c : out) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            shown += line + '\n';
            line.clear();
            column = 0;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    return shown + line;
}

// With standard output a terminal, a binary image is not written to it (one line says how to have it),
// text is; with -o, standard error shows the progress on a terminal, taken away at the end.
TEST_F(EndToEnd, OnATerminal) {
    write_file(dir / "six.ppm", six_colours);
    write_file(dir / "six.pgm", six_by_intensity);
    write_file(dir / "bad.ppm", "P6\n2 2\n255\n");
    ASSERT_EQ(0, sh("\"$LEGEND\" six.ppm > six.tsv").status);
    // Under a pseudo-terminal (script), its output as the terminal shows it, line ends CR LF.
    const auto on_terminal = [this](const std::string& command) {
        return sh("script -qec '" + command + "' /dev/null");
    };
    const std::string pgm_refused =
        "colorrank: not writing a raw PGM image to a terminal: redirect standard output (> levels.pgm), or give "
        "-plain for text\r\n";
    const std::string png_refused =
        "colorrank: not writing a PNG image to a terminal: redirect standard output (> levels.png)\r\n";
    struct {
        std::string command;
        int status;
        std::string out;  // what the terminal shows; the run's own output, when status is 0 and it is empty
    } cases[] = {
        {"\"$COLORRANK\" six.ppm", 1, pgm_refused},
        {"\"$COLORRANK\" -frequency -png six.ppm", 1, png_refused},
        {"\"$COLORRANK\" -png -plain six.ppm", 1, png_refused},
        {"\"$COLORRANK\" -map six.tsv <six.ppm", 1, pgm_refused},  // refused before standard input is read
        {"\"$PAINT\" six.tsv six.pgm", 1,
         "colorrank-paint: not writing a raw PPM image to a terminal: redirect standard output (> painted.ppm), "
         "or give -plain for text\r\n"},
        {"\"$PAINT\" -png six.tsv six.pgm", 1,
         "colorrank-paint: not writing a PNG image to a terminal: redirect standard output (> painted.png)\r\n"},
        {"\"$COLORRANK\" -plain six.ppm | head -c 2", 0, "P2"},
        {"\"$COLORRANK\" six.ppm > levels.pgm && cmp -s levels.pgm six.pgm", 0, ""},
        {"\"$COLORRANK\" six.ppm | cmp -s - six.pgm", 0, ""},
        {"\"$LEGEND\" six.ppm | head -c 5", 0, "level"},
        // -o with standard error not a terminal: the failures and their count, as ever.
        {"\"$COLORRANK\" -o levels six.ppm bad.ppm 2>log; s=$?; cat log; exit $s", 1,
         "colorrank: bad.ppm: ends early, in row 1 of 2\r\ncolorrank: 1 of 2 files failed\r\n"},
    };
    for (const auto& c : cases) {
        const outcome o = on_terminal(c.command);
        EXPECT_EQ(c.status, o.status) << c.command;
        EXPECT_EQ(c.out, o.out) << c.command;
    }

    // -o on a terminal: a line of progress, written over in place, taken away before a failure's line and
    // at the end (the files are done in either order, two at a time): with the lines of progress and the
    // blanks that take them away removed, what stays is what standard error holds when not a terminal.
    for (const char* name : {"a.ppm", "b.ppm", "c.ppm"}) write_file(dir / name, six_colours);
    const outcome o = on_terminal("\"$COLORRANK\" -o levels a.ppm bad.ppm b.ppm c.ppm");
    EXPECT_EQ(1, o.status);
    EXPECT_NE(std::string::npos, o.out.find("\rcolorrank: 1 of 4 files, 0 failed, ")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find(" files a second")) << o.out;
    EXPECT_EQ("colorrank: bad.ppm: ends early, in row 1 of 2\ncolorrank: 1 of 4 files failed\n", on_screen(o.out))
        << o.out;
    EXPECT_EQ(six_by_intensity, read_file(dir / "levels" / "c.pgm"));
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

// One row per kind of hostile input: each is refused with one line, status 1, nothing on standard output
// and little memory, whether its size is known (a file) or not (a pipe).
TEST_F(EndToEnd, HostileInputsAreRefusedCheaply) {
    const std::string pam = "P7\nWIDTH 2\nHEIGHT 2\n";
    struct {
        const char* kind;
        std::string input;
        std::string message;
    } cases[] = {
        {"size past 64 bits", "P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 4\nMAXVAL 65535\nENDHDR\n",
         "an image of 2147483647 x 2147483647 pixels does not fit in memory"},
        {"huge image, tiny file", "P6\n100000 100000\n255\n\1\2\3\4\5\6\7\10",
         "ends early, in row 1 of 100000"},
        {"huge plain image", "P3\n100000 100000\n255\n1 2 3 4 5 6", "ends early, in row 1 of 100000"},
        {"huge bitmap", "P4 100000 100000 \1\2\3", "ends early, in row 1 of 100000"},
        {"rows past the address space", "P1 2147483647 2147483647 0",
         "an image of 2147483647 x 2147483647 pixels does not fit in memory"},
        {"signed number", "P6\n-1 1\n255\n", "the width in the header is not a number: found '-'"},
        {"letters", "P6\n1 1\nff\n", "the maxval in the header is not a number: found 'f'"},
        {"too many digits", "P2 1 123456789012345678901234567890 1 1",
         "height 123456789012345678901234567890 is out of range (at most 2147483647)"},
        {"NUL byte", std::string("P6\n1\0 1\n255\n", 12),
         "the width in the header is followed by byte 0x00, not white space"},
        {"maxval 0", "P5 1 1 0 \1", "maxval 0 is out of range (1 to 65535)"},
        {"maxval above 65535", "P5 1 1 65536 \1\1", "maxval 65536 is out of range (at most 65535)"},
        {"raw sample above maxval", "P6 1 1 9 \1\12\1", "sample 10 is above maxval 9, at row 1, column 1"},
        {"plain sample above maxval", "P3 1 1 9 1 2 10", "sample 10 is above maxval 9, at row 1, column 1"},
        {"negative plain sample", "P2 1 1 9 -1", "expected a sample, found '-', at row 1, column 1"},
        {"width 0", "P6 0 1 255 ", "the image has width 0: it needs at least one column"},
        {"header ends early", "P5 1 1", "ends early, in the header"},
        {"raster ends early", "P5 2 2 255 \1\2\3", "ends early, in row 2 of 2"},
        {"comment never ends", "P1 1 # and on", "ends early, in the header"},
        {"PAM without MAXVAL", pam + "DEPTH 3\nENDHDR\n", "the header has no MAXVAL"},
        {"PAM DEPTH 0", pam + "DEPTH 0\nMAXVAL 1\nENDHDR\n",
         "DEPTH 0 is not supported: 1 or 2 is gray, 3 or 4 is colour"},
        {"PAM absurd DEPTH", pam + "DEPTH 2147483647\nMAXVAL 1\nENDHDR\n",
         "DEPTH 2147483647 is not supported: 1 or 2 is gray, 3 or 4 is colour"},
        {"PAM without ENDHDR", pam + "DEPTH 3\nMAXVAL 1\n", "ends early, in the header"},
        {"PAM endless line", pam + std::string(100000, 'x'), "a header line is longer than 4096 bytes"},
        {"PAM endless header", pam + std::string(2000000, '#'), "a header line is longer than 4096 bytes"},
        {"PAM endless comments", pam + std::string(2000000, '\n'), "the header is longer than 1 MiB"},
    };
    // What memory the program needs for a one-pixel image; sanitizer builds need much more than others.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long limit_kib = run_measured(dir, "P6 1 1 255 abc", false).peak_kib + 8 * 1024;
#else
    const long limit_kib = 16 * 1024;
#endif
    for (const auto& c : cases) {
        for (bool through_pipe : {false, true}) {
            const measured m = run_measured(dir, c.input, through_pipe);
            const std::string where =
                std::string(c.kind) + (through_pipe ? ", through a pipe" : ", from a file");
            EXPECT_EQ(1, m.result.status) << where;
            EXPECT_EQ("", m.result.out) << where;
            EXPECT_EQ("colorrank: standard input: " + c.message + "\n", m.result.err) << where;
            if (measurable) {
                EXPECT_LT(m.peak_kib, limit_kib) << where;
            }
        }
    }
}

TEST_F(EndToEnd, AReaderThatStopsEarlyEndsTheRun) {
    write_file(dir / "big.ppm", raw_ppm(1000, 1000, std::vector<int>(3000000, 7)));
    // By default the closed pipe ends the run with SIGPIPE; when that is ignored, with a message.
    const outcome killed =
        sh("bash -c '\"$COLORRANK\" big.ppm | head -c1 >/dev/null; exit ${PIPESTATUS[0]}'");
    EXPECT_EQ(128 + SIGPIPE, killed.status);
    const outcome reported =
        sh("bash -c 'trap \"\" PIPE; \"$COLORRANK\" big.ppm | head -c1 >/dev/null; exit ${PIPESTATUS[0]}'");
    EXPECT_EQ(1, reported.status);
    EXPECT_EQ("colorrank: error writing standard output: Broken pipe\n", reported.err);
}

struct legend_table {
    std::string header;
    std::vector<int> levels;                   // the first column, in order
    std::map<std::vector<int>, int> level_of;  // colour -> level
    long long pixels = 0;                      // the pixel column added up
};

legend_table parse_legend(const std::string& tsv) {
    legend_table t;
    std::istringstream lines(tsv);
    std::getline(lines, t.header);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int level, r, g, b, intensity;
        long long pixels;
        char tab[5];
        fields >> level >> std::noskipws >> tab[0] >> r >> tab[1] >> g >> tab[2] >> b >> tab[3] >> pixels >>
            tab[4] >> intensity;
        EXPECT_TRUE(fields && std::string(tab, 5) == "\t\t\t\t\t") << line;
        t.levels.push_back(level);
        t.level_of[{r, g, b}] = level;
        t.pixels += pixels;
    }
    return t;
}

TEST_F(EndToEnd, LegendAgreesWithTheConversion) {
    struct colour_count {
        std::vector<int> colour;
        int count;
    };
    // Many colours, in the numbers where the conversion's level tables change size (16, 32, 64, 128).
    auto many = [](int n) {
        std::vector<colour_count> colours;
        for (int i = 0; i < n; ++i) colours.push_back({{i, 255 - i, i / 2}, 1 + i % 3});
        return colours;
    };
    const std::vector<std::vector<colour_count>> images = {
        // (14,14,14) and (15,15,15) share key 14, (200,0,0) and (0,0,200) have no tie
        {{{15, 15, 15}, 3}, {{0, 0, 122}, 2}, {{14, 14, 14}, 1}, {{200, 0, 0}, 5}},
        // two pairs of equal counts
        {{{1, 2, 3}, 4}, {{9, 9, 9}, 2}, {{250, 0, 0}, 4}, {{0, 250, 0}, 2}, {{7, 7, 7}, 1}},
        {{{30, 60, 90}, 6}},
        many(17),
        many(33),
        many(65),
        many(129),
        many(255),
    };
    for (const auto& counts : images) {
        // Colours interleaved, so that runs and first appearances do not follow the list.
        std::vector<std::vector<int>> pixels;
        for (int round = 0; static_cast<int>(pixels.size()) < 1000; ++round) {
            bool any = false;
            for (const colour_count& c : counts) {
                if (round < c.count) {
                    pixels.push_back(c.colour);
                    any = true;
                }
            }
            if (!any) break;
        }
        std::vector<int> samples;
        for (const auto& p : pixels) samples.insert(samples.end(), p.begin(), p.end());
        write_file(dir / "in.ppm", raw_ppm(static_cast<int>(pixels.size()), 1, samples));

        for (const std::string order : {"", "-frequency"}) {
            const std::string where = std::to_string(counts.size()) + " colours " + order;
            const outcome table = sh("\"$LEGEND\" " + order + " in.ppm");
            const outcome image = sh("\"$COLORRANK\" " + order + " in.ppm");
            ASSERT_EQ(0, table.status) << where << table.err;
            ASSERT_EQ(0, image.status) << where << image.err;
            const legend_table t = parse_legend(table.out);
            EXPECT_EQ("level\tred\tgreen\tblue\tpixels\tintensity", t.header);
            for (std::size_t j = 0; j < t.levels.size(); ++j)
                EXPECT_EQ(static_cast<int>(j), t.levels[j]) << where;
            EXPECT_EQ(counts.size(), t.levels.size()) << where;
            EXPECT_EQ(static_cast<long long>(pixels.size()), t.pixels) << where;
            const std::string raster = image.out.substr(image.out.size() - pixels.size());
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                EXPECT_EQ(t.level_of.at(pixels[i]), static_cast<unsigned char>(raster[i]))
                    << where << " pixel " << i;
            }
        }
    }
}

TEST_F(EndToEnd, LegendTable) {
    write_file(dir / "six.ppm", six_colours);
    const outcome o = sh("\"$LEGEND\" -f six.ppm");
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(
        "level\tred\tgreen\tblue\tpixels\tintensity\n"
        "0\t255\t255\t255\t1\t255\n"
        "1\t0\t255\t0\t2\t149\n"
        "2\t255\t255\t0\t3\t225\n"
        "3\t0\t0\t255\t4\t29\n"
        "4\t255\t0\t0\t5\t76\n"
        "5\t0\t0\t0\t6\t0\n",
        o.out);

    std::vector<int> samples;
    for (int i = 0; i < 256; ++i) samples.insert(samples.end(), {i, 0, 0});
    write_file(dir / "many.ppm", raw_ppm(256, 1, samples));
    const outcome refused = sh("\"$LEGEND\" many.ppm");
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("", refused.out);
    EXPECT_EQ("colorrank-legend: Too many colors - Try reducing with colorcull\n", refused.err);

    // An unknown option is named; -plain, which the legend has no use for, is one.
    for (const char* option : {"-bogus", "-plain", "-PL"}) {
        const outcome usage = sh(std::string("\"$LEGEND\" ") + option + " six.ppm");
        EXPECT_EQ(1, usage.status);
        EXPECT_EQ(std::string("colorrank-legend: unknown option \"") + option +
                      "\"\nusage: colorrank-legend [-frequency|-intensity] [file...]\n",
                  usage.err);
    }
    EXPECT_EQ(0u, sh("\"$LEGEND\" --help").out.find("usage: colorrank-legend"));
    EXPECT_EQ(1, sh("\"$LEGEND\" six.ppm >/dev/full").status);
}

}  // namespace
