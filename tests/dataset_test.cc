// End-to-end tests of the dataset options: numbering by a table (-map, -unknown), the legend of several
// images and its merge, and many files in one process (-o).
#include <algorithm>
#include <set>

#include "tests/harness.h"

namespace e2e {
namespace {

// A 4 x 2 mask of four colours: red, green, blue, white, then blue, blue, red, white.
const std::string mask = raw_ppm(
    4, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255});

// Sample s of pixel i of the damaged mask of the -nearest test.
int damaged_sample(std::ptrdiff_t i, int s) {
    static const int samples[] = {250, 3, 0,   0,   250, 0,   5,   5, 250, 255, 255, 255,
                                  0,   0, 255, 128, 0,   128, 255, 0, 0,   255, 255, 250};
    return samples[3 * i + s];
}

class Dataset : public EndToEnd {
  protected:
    outcome legend(const std::string& args) { return sh("\"$LEGEND\" " + args); }
};

TEST_F(Dataset, MapGivesEachColourTheTablesLevel) {
    write_file(dir / "mask.ppm", mask);
    struct {
        const char* name;
        std::string table;
        std::string args;
        std::string out;
    } cases[] = {
        {"levels shared, with gaps",
         "level\tred\tgreen\tblue\n7\t255\t0\t0\n7\t0\t255\t0\n2\t0\t0\t255\n9\t255\t255\t255\n", "",
         raw_pgm(4, 2, 9, {7, 7, 2, 9, 2, 2, 7, 9})},
        {"columns in another order, others ignored, CR LF line ends",
         "class\tblue\tlevel\tgreen\tred\r\nroad\t0\t1\t0\t255\r\ngrass\t0\t2\t255\t0\r\nsky\t255\t3\t0\t0\r"
         "\n"
         "\r\nsnow\t255\t0\t255\t255\r\n",
         "", raw_pgm(4, 2, 3, {1, 2, 3, 0, 3, 3, 1, 0})},
        {"a colour listed twice with its level",
         "level\tred\tgreen\tblue\n1\t255\t0\t0\n1\t255\t0\t0\n"
         "2\t0\t255\t0\n3\t0\t0\t255\n4\t255\t255\t255\n",
         "", raw_pgm(4, 2, 4, {1, 2, 3, 4, 3, 3, 1, 4})},
        {"unknown colours given a level, which counts for the maxval",
         "level\tred\tgreen\tblue\n3\t0\t0\t255\n", "-unknown 255",
         raw_pgm(4, 2, 255, {255, 255, 3, 255, 3, 3, 255, 255})},
        {"one level", "level\tred\tgreen\tblue\n0\t0\t0\t255\n", "-u 0",
         raw_pgm(4, 2, 1, {0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        write_file(dir / "table.tsv", c.table);
        const outcome o = sh("\"$COLORRANK\" -map table.tsv " + c.args + " mask.ppm");
        EXPECT_EQ(0, o.status) << c.name << ": " << o.err;
        EXPECT_EQ(c.out, o.out) << c.name;
        // The map wins over the sort orders, and PNG holds the same levels.
        EXPECT_EQ(c.out, sh("\"$COLORRANK\" -f -map table.tsv -i " + c.args + " <mask.ppm").out) << c.name;
        const outcome png = sh("\"$COLORRANK\" -png -map table.tsv " + c.args +
                               " mask.ppm | \"$COLORRANK\" -map table.tsv -u 0 >/dev/null && "
                               "\"$COLORRANK\" -png -map table.tsv " +
                               c.args +
                               " mask.ppm >out.png && "
                               "\"$LEGEND\" out.png");
        EXPECT_EQ(0, png.status) << c.name << ": " << png.err;
    }

    // 16-bit samples are compared as stored: (65535, 0, 0) is not (255, 0, 0).
    write_file(dir / "deep.ppm", raw_ppm(2, 1, {65535, 0, 0, 255, 0, 0}, 65535));
    write_file(dir / "table.tsv", "level\tred\tgreen\tblue\n1\t65535\t0\t0\n2\t255\t0\t0\n");
    EXPECT_EQ(raw_pgm(2, 1, 2, {1, 2}), sh("\"$COLORRANK\" -map table.tsv deep.ppm").out);

    // A colour the table lacks: named with its first pixel, nothing written.
    write_file(dir / "classes.tsv",
               "level\tred\tgreen\tblue\n1\t255\t0\t0\n2\t0\t255\t0\n3\t255\t255\t255\n");
    for (const char* input : {"mask.ppm", "<mask.ppm"}) {
        const outcome o = sh(std::string("\"$COLORRANK\" -map classes.tsv ") + input);
        EXPECT_EQ(1, o.status);
        EXPECT_EQ("", o.out);
        EXPECT_EQ(std::string("colorrank: ") + (input[0] == '<' ? "standard input" : "mask.ppm") +
                      ": colour (0, 0, 255) at row 1, column 3 is not in classes.tsv\n",
                  o.err);
    }
    // Past 255 colours: refused by the image's own numbering, converted by a table that holds them all.
    std::vector<int> samples;
    std::string table = "level\tred\tgreen\tblue\n";
    for (int i = 0; i < 300; ++i) {
        samples.insert(samples.end(), {i % 256, i / 256, 7});
        table +=
            std::to_string(i % 5) + "\t" + std::to_string(i % 256) + "\t" + std::to_string(i / 256) + "\t7\n";
    }
    write_file(dir / "many.ppm", raw_ppm(300, 1, samples));
    write_file(dir / "many.tsv", table);
    const outcome many = sh("\"$COLORRANK\" -map many.tsv many.ppm");
    EXPECT_EQ(0, many.status) << many.err;
    std::vector<int> levels;
    for (int i = 0; i < 300; ++i) levels.push_back(i % 5);
    EXPECT_EQ(raw_pgm(300, 1, 4, levels), many.out);
    EXPECT_EQ(1, sh("\"$COLORRANK\" many.ppm").status);
}

// A mask whose colours were damaged: each colour the table lacks takes the level of the nearest table
// colour within the distance, compared exactly (sqrt(75) is 8.66025...); the first listed of equally near
// ones wins; the rest are unknown as without -nearest, and the legend counts snapped pixels under their
// colour's row.
TEST_F(Dataset, NearestGivesADamagedColourTheLevelOfTheNearestTableColour) {
    // (250, 3, 0) is at sqrt(34) from red, (0, 250, 0) at 5 from green, (5, 5, 250) at sqrt(75) from blue,
    // (128, 0, 128) at sqrt(32513) from red and blue alike, white as far from all three, and (255, 255,
    // 250) as far from red and green.
    write_file(dir / "damaged.ppm", raw_ppm(4, 2, [] {
                   std::vector<int> samples;
                   for (int i = 0; i < 24; ++i) samples.push_back(damaged_sample(i / 3, i % 3));
                   return samples;
               }()));
    write_file(dir / "t.tsv", "level\tred\tgreen\tblue\n1\t255\t0\t0\n2\t0\t255\t0\n1\t0\t0\t255\n");
    struct {
        const char* distance;
        std::vector<int> levels;  // 9: unknown
    } cases[] = {
        {"0", {9, 9, 9, 9, 1, 9, 1, 9}},     {"5", {9, 2, 9, 9, 1, 9, 1, 9}},
        {"8.66", {1, 2, 9, 9, 1, 9, 1, 9}},  {"8.67", {1, 2, 1, 9, 1, 9, 1, 9}},
        {"180.3", {1, 2, 1, 9, 1, 9, 1, 9}}, {"180.32", {1, 2, 1, 9, 1, 1, 1, 9}},
        {"442", {1, 2, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        const std::string nearest = std::string(" -nearest ") + c.distance;
        const outcome o = sh("\"$COLORRANK\" -map t.tsv -unknown 9" + nearest + " damaged.ppm");
        EXPECT_EQ(0, o.status) << c.distance << ": " << o.err;
        EXPECT_EQ(raw_pgm(4, 2, 9, c.levels), o.out) << c.distance;
        // Without -unknown the first pixel left unknown is named, as without -nearest.
        const auto first_unknown = std::find(c.levels.begin(), c.levels.end(), 9) - c.levels.begin();
        const outcome refused = sh("\"$COLORRANK\" -map t.tsv" + nearest + " damaged.ppm");
        if (first_unknown == 8) {
            EXPECT_EQ(raw_pgm(4, 2, 2, c.levels), refused.out) << c.distance;
        } else {
            EXPECT_EQ(1, refused.status) << c.distance;
            EXPECT_EQ("", refused.out);
            EXPECT_EQ("colorrank: damaged.ppm: colour (" + std::to_string(damaged_sample(first_unknown, 0)) +
                          ", " + std::to_string(damaged_sample(first_unknown, 1)) + ", " +
                          std::to_string(damaged_sample(first_unknown, 2)) + ") at row " +
                          std::to_string(first_unknown / 4 + 1) + ", column " +
                          std::to_string(first_unknown % 4 + 1) + " is not in t.tsv\n",
                      refused.err)
                << c.distance;
        }
        // The legend: red's and blue's rows count what went to each colour, not to its level.
        std::int64_t red = 0, green = 0, blue = 0, unknown = 0;
        for (int i = 0; i < 8; ++i) {
            const int l = c.levels[static_cast<std::size_t>(i)];
            const bool bluish = i == 2 || i == 4;  // the pixels whose nearest is blue
            (l == 9 ? unknown : l == 2 ? green : bluish ? blue : red) += 1;
        }
        EXPECT_EQ("level\tred\tgreen\tblue\tpixels\n1\t255\t0\t0\t" + std::to_string(red) +
                      "\n2\t0\t255\t0\t" + std::to_string(green) + "\n1\t0\t0\t255\t" + std::to_string(blue) +
                      "\n9\t\t\t\t" + std::to_string(unknown) + "\n",
                  legend("-map t.tsv -unknown 9" + nearest + " damaged.ppm").out)
            << c.distance;
        // Many files in one run give each the same levels, on one thread or several at once (each with
        // the answers it keeps).
        for (const char* jobs : {" -jobs 1", " -jobs 4"}) {
            fs::remove_all(dir / "index");
            EXPECT_EQ(
                0,
                sh("for i in 1 2 3 4 5 6; do cp damaged.ppm again$i.ppm; done && \"$COLORRANK\" -map t.tsv "
                   "-unknown 9" +
                   nearest + jobs + " -o index damaged.ppm again?.ppm")
                    .status);
            EXPECT_EQ(o.out, read_file(dir / "index" / "damaged.pgm")) << c.distance << jobs;
            for (int i = 1; i <= 6; ++i)
                EXPECT_EQ(o.out, read_file(dir / "index" / ("again" + std::to_string(i) + ".pgm")))
                    << c.distance << jobs;
        }
    }
    // -nearest 0 is the rule without it, to the byte.
    EXPECT_EQ(sh("\"$COLORRANK\" -map t.tsv damaged.ppm").err,
              sh("\"$COLORRANK\" -map t.tsv -nearest 0 damaged.ppm").err);

    for (const char* program : {"$COLORRANK", "$LEGEND"}) {
        const std::string name = program[1] == 'C' ? "colorrank" : "colorrank-legend";
        const struct {
            std::string args, err;
        } refused[] = {
            {"-map t.tsv -nearest 1e3 damaged.ppm",
             "-nearest: \"1e3\" is not a distance (a number of 0 or more, as 40 or 12.5)"},
            {"-map t.tsv -nearest -2 damaged.ppm",
             "-nearest: \"-2\" is not a distance (a number of 0 or more, as 40 or 12.5)"},
            {"-map t.tsv -nearest '' damaged.ppm",
             "-nearest: \"\" is not a distance (a number of 0 or more, as 40 or 12.5)"},
            {"-nearest 5 damaged.ppm", "-nearest is for use with -map"},
            {"-map t.tsv -nearest", "-nearest needs a distance after it"},
        };
        for (const auto& r : refused) {
            const outcome o = sh(std::string("\"") + program + "\" " + r.args);
            EXPECT_EQ(1, o.status) << r.args;
            EXPECT_EQ("", o.out) << r.args;
            EXPECT_EQ(name + ": " + r.err + "\n", o.err) << r.args;
        }
    }
}

TEST_F(Dataset, ABadTableIsRefusedBeforeAnyPixelIsRead) {
    struct {
        const char* name;
        std::string table;
        std::string message;
    } cases[] = {
        {"a column missing", "level\tred\tgreen\n1\t2\t3\n",
         "line 1: no column \"blue\" (the header line must name the columns level, red, green, blue, "
         "separated by tabs)"},
        {"a field not a number", "level\tred\tgreen\tblue\n1\t2\t3\t4\n1\t2\tx3\t4\n",
         "line 3: green \"x3\" is not a number"},
        {"a negative level", "red\tgreen\tblue\tlevel\n1\t2\t3\t-1\n",
         "line 2: level \"-1\" is not a number"},
        {"an empty field", "level\tred\tgreen\tblue\n1\t\t3\t4\n",
         "line 2: red is empty: a number is needed"},
        {"a level out of range", "level\tred\tgreen\tblue\n256\t2\t3\t4\n",
         "line 2: level 256 is out of range (0 to 255)"},
        {"a sample out of range", "level\tred\tgreen\tblue\n1\t2\t3\t65536\n",
         "line 2: blue 65536 is out of range (0 to 65535)"},
        {"a colour listed twice with two levels",
         "level\tred\tgreen\tblue\n1\t2\t3\t4\n5\t6\t7\t8\n2\t2\t3\t4\n",
         "line 4: colour (2, 3, 4) has level 2 here and level 1 on line 2"},
        {"a short line", "level\tred\tgreen\tblue\n1\t2\t3\n",
         "line 2: 3 fields where the header line has 4"},
        {"two columns of one name", "level\tred\tgreen\tblue\tred\n",
         "line 1: two columns are called \"red\""},
        {"empty", "", "line 1: the file is empty: a table needs a header line naming its columns"},
        {"not text", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
         "line 3: holds a zero byte: not a table of tab-separated values"},
    };
    write_file(dir / "mask.ppm", mask);
    for (const auto& c : cases) {
        write_file(dir / "t.tsv", c.table);
        // The image is never opened: a missing one is not what is reported.
        for (const char* program : {"\"$COLORRANK\"", "\"$LEGEND\""}) {
            const outcome o = sh(std::string(program) + " -map t.tsv missing.ppm");
            EXPECT_EQ(1, o.status) << c.name;
            EXPECT_EQ("", o.out) << c.name;
            EXPECT_EQ(std::string(program[2] == 'C' ? "colorrank" : "colorrank-legend") +
                          ": t.tsv: " + c.message + "\n",
                      o.err)
                << c.name;
        }
    }
    EXPECT_EQ("colorrank: none.tsv: cannot open: No such file or directory\n",
              sh("\"$COLORRANK\" -map none.tsv mask.ppm").err);
    EXPECT_EQ("colorrank: -unknown: \"300\" is not a level from 0 to 255\n",
              sh("\"$COLORRANK\" -map t.tsv -unknown 300 mask.ppm").err);
    EXPECT_EQ("colorrank: -unknown is for use with -map\n", sh("\"$COLORRANK\" -unknown 3 mask.ppm").err);
    EXPECT_EQ("colorrank: -map needs the name of a table after it\n", sh("\"$COLORRANK\" -map").err);
}

TEST_F(Dataset, TheLegendOfSeveralImagesAndOfTheirLegendsIsTheLegendOfTheWhole) {
    // Images a, b and c of a set, and the set as one image of all their pixels in the same order: their
    // legend, from the images or from legends of shards of them, in either order, is the legend of that
    // one image. By intensity the colours tie in pixel counts; by frequency in intensity.
    const auto check = [&](const char* order, const std::vector<int>& a, const std::vector<int>& b,
                           const std::vector<int>& c) {
        const std::string o = order;
        write_file(dir / "a.ppm", raw_ppm(2, 2, a));
        write_file(dir / "b.ppm", raw_ppm(4, 1, b));
        write_file(dir / "c.ppm", raw_ppm(1, 4, c));
        const auto joined = [](std::initializer_list<const std::vector<int>*> parts) {
            std::vector<int> all;
            for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
            return raw_ppm(static_cast<int>(all.size() / 3), 1, all);
        };
        write_file(dir / "abc.ppm", joined({&a, &b, &c}));
        write_file(dir / "cab.ppm", joined({&c, &a, &b}));
        const outcome whole = legend(o + " abc.ppm");
        ASSERT_EQ(0, whole.status) << whole.err;
        const std::string whole_backwards = legend(o + " cab.ppm").out;
        EXPECT_EQ(whole.out, legend(o + " a.ppm b.ppm c.ppm").out) << o;
        EXPECT_EQ(whole_backwards, legend(o + " c.ppm a.ppm b.ppm").out) << o;
        sh("\"$LEGEND\" " + o + " a.ppm b.ppm >ab.tsv && \"$LEGEND\" " + o + " c.ppm >c.tsv");
        EXPECT_EQ(whole.out, legend(o + " ab.tsv c.tsv").out) << o;
        EXPECT_EQ(whole.out, legend(o + " ab.tsv c.ppm").out) << o;
        EXPECT_EQ(whole.out, legend(o + " ab.tsv - <c.tsv").out) << o;
        EXPECT_EQ(whole_backwards, legend(o + " c.tsv ab.tsv").out) << o;
    };
    check("-intensity", {10, 0, 0, 20, 0, 0, 10, 0, 0, 30, 0, 0}, {40, 0, 0, 20, 0, 0, 50, 0, 0, 50, 0, 0},
          {60, 0, 0, 10, 0, 0, 40, 0, 0, 30, 0, 0});
    check("-frequency", {10, 0, 0, 10, 0, 0, 10, 0, 0, 20, 0, 0}, {20, 0, 0, 14, 14, 14, 30, 0, 0, 30, 0, 0},
          {40, 0, 0, 40, 0, 0, 40, 0, 0, 40, 0, 0});

    // One image gives the legend it always did, and the table of a legend gives its image the same levels.
    write_file(dir / "mask.ppm", mask);
    EXPECT_EQ(
        "level\tred\tgreen\tblue\tpixels\tintensity\n0\t0\t0\t255\t3\t29\n1\t255\t0\t0\t2\t76\n"
        "2\t0\t255\t0\t1\t149\n3\t255\t255\t255\t2\t255\n",
        legend("mask.ppm").out);
    sh("\"$LEGEND\" -f mask.ppm >legend.tsv");
    EXPECT_EQ(sh("\"$COLORRANK\" -f mask.ppm").out, sh("\"$COLORRANK\" -map legend.tsv mask.ppm").out);

    // Class counts of a set: the table's lines as they stand, with the pixels of each colour.
    write_file(dir / "classes.tsv",
               "name\tlevel\tred\tgreen\tblue\nA\t1\t10\t0\t0\nB\t2\t20\t0\t0\n"
               "C\t3\t30\t0\t0\nD\t4\t99\t0\t0\n");
    EXPECT_EQ(
        "name\tlevel\tred\tgreen\tblue\tpixels\nA\t1\t10\t0\t0\t3\nB\t2\t20\t0\t0\t1\nC\t3\t30\t0\t0\t0\n"
        "D\t4\t99\t0\t0\t0\n",
        legend("-map classes.tsv a.ppm").out);
    const outcome lacking = legend("-map classes.tsv a.ppm b.ppm");
    EXPECT_EQ(1, lacking.status);
    EXPECT_EQ("colorrank-legend: b.ppm: colour (14, 14, 14) at row 1, column 2 is not in classes.tsv\n",
              lacking.err);
    EXPECT_EQ("colorrank-legend: ab.tsv: colour (14, 14, 14) on line 2 is not in classes.tsv\n",
              legend("-map classes.tsv ab.tsv").err);
    EXPECT_EQ(legend("-map classes.tsv -u 9 a.ppm b.ppm").out, legend("-map classes.tsv -u 9 ab.tsv").out);
    write_file(dir / "legend.tsv", legend("-map classes.tsv -u 9 a.ppm b.ppm c.ppm").out);
    // The pixels given the unknown level on a row of their own, with that level and no colour.
    EXPECT_EQ(
        "name\tlevel\tred\tgreen\tblue\tpixels\nA\t1\t10\t0\t0\t3\nB\t2\t20\t0\t0\t2\nC\t3\t30\t0\t0\t2\n"
        "D\t4\t99\t0\t0\t0\n\t9\t\t\t\t5\n",
        legend("-map classes.tsv -u 9 legend.tsv").out);
    EXPECT_EQ(read_file(dir / "legend.tsv"), legend("-map classes.tsv -u 9 legend.tsv").out);
    // They merge like the rest; a table reader passes the row over, and a legend without -unknown cannot
    // count it.
    EXPECT_EQ(
        "name\tlevel\tred\tgreen\tblue\tpixels\nA\t1\t10\t0\t0\t6\nB\t2\t20\t0\t0\t4\nC\t3\t30\t0\t0\t4\n"
        "D\t4\t99\t0\t0\t0\n\t9\t\t\t\t10\n",
        legend("-map classes.tsv -u 9 legend.tsv legend.tsv").out);
    EXPECT_EQ(legend("-map classes.tsv -u 9 a.ppm").out, legend("-map legend.tsv -u 9 a.ppm").out);
    EXPECT_EQ(sh("\"$COLORRANK\" -map classes.tsv -u 9 c.ppm").out,
              sh("\"$COLORRANK\" -map legend.tsv -u 9 c.ppm").out);
    EXPECT_EQ(
        "colorrank-legend: legend.tsv: line 6: a row without a colour counts the pixels of colours a table "
        "did not hold: merge such legends with -map and -unknown\n",
        legend("-map classes.tsv legend.tsv").err);

    // More than 255 colours over the set, though not in any one image.
    std::vector<int> first, second;
    for (int i = 0; i < 200; ++i) first.insert(first.end(), {i, 1, 1});
    for (int i = 0; i < 200; ++i) second.insert(second.end(), {i, 2, 2});
    write_file(dir / "first.ppm", raw_ppm(200, 1, first));
    write_file(dir / "second.ppm", raw_ppm(200, 1, second));
    const outcome too_many = legend("first.ppm second.ppm");
    EXPECT_EQ(1, too_many.status);
    EXPECT_EQ("", too_many.out);
    EXPECT_EQ("colorrank-legend: second.ppm: Too many colors - Try reducing with colorcull\n", too_many.err);
    // One input: the message as it always was.
    std::vector<int> both = first;
    both.insert(both.end(), second.begin(), second.end());
    write_file(dir / "both.ppm", raw_ppm(400, 1, both));
    EXPECT_EQ("colorrank-legend: Too many colors - Try reducing with colorcull\n", legend("both.ppm").err);
    // Many files with -o: the file's name before it.
    EXPECT_EQ(
        "colorrank: both.ppm: Too many colors - Try reducing with colorcull\ncolorrank: 1 of 2 files "
        "failed\n",
        sh("\"$COLORRANK\" -o index first.ppm both.ppm").err);
}

// Pixel counts that would not fit in 64 bits are refused, naming the file and the line; so is a table
// without colours, and a long number is quoted cut short.
TEST_F(Dataset, CountsAndTablesAtTheirLimits) {
    const std::string most = "9223372036854775807";
    write_file(dir / "full.tsv", "red\tgreen\tblue\tpixels\n1\t2\t3\t" + most + "\n");
    write_file(dir / "one.tsv", "red\tgreen\tblue\tpixels\n7\t7\t7\t5\n1\t2\t3\t1\n");
    write_file(dir / "classes.tsv", "level\tred\tgreen\tblue\n4\t1\t2\t3\n");
    write_file(dir / "header-only.tsv", "level\tred\tgreen\tblue\n\n");
    write_file(dir / "long.tsv", "level\tred\tgreen\tblue\n1\t2\t3\t" + std::string(100000, '9') + "\n");
    write_file(dir / "mask.ppm", mask);
    struct {
        std::string command, err;
    } cases[] = {
        {"\"$LEGEND\" full.tsv one.tsv",
         "colorrank-legend: one.tsv: line 3: the pixels of colour (1, 2, 3) add up to more than " + most +
             "\n"},
        {"\"$LEGEND\" -map classes.tsv full.tsv one.tsv",
         "colorrank-legend: one.tsv: colour (7, 7, 7) on line 2 is not in classes.tsv\n"},
        {"\"$LEGEND\" -map classes.tsv -u 0 one.tsv full.tsv",
         "colorrank-legend: full.tsv: line 2: the pixels of colour (1, 2, 3) add up to more than " + most +
             "\n"},
        {"\"$LEGEND\" -map classes.tsv -u 0 full.tsv full.tsv",
         "colorrank-legend: full.tsv: line 2: the pixels of colour (1, 2, 3) add up to more than " + most +
             "\n"},
        {"\"$COLORRANK\" -map header-only.tsv mask.ppm",
         "colorrank: header-only.tsv: holds no colours: a table lists each colour on a line of its own after "
         "the "
         "header line\n"},
        {"\"$LEGEND\" -map header-only.tsv mask.ppm",
         "colorrank-legend: header-only.tsv: holds no colours: a table lists each colour on a line of its "
         "own "
         "after the header line\n"},
        {"\"$COLORRANK\" -map long.tsv mask.ppm",
         "colorrank: long.tsv: line 2: blue 999999999999999999999999... is out of range (0 to 65535)\n"},
    };
    for (const auto& c : cases) {
        const outcome o = sh(c.command);
        EXPECT_EQ(1, o.status) << c.command;
        EXPECT_EQ("", o.out) << c.command;
        EXPECT_EQ(c.err, o.err) << c.command;
    }
    // The largest count that fits is written as it is.
    EXPECT_EQ(0, sh("\"$LEGEND\" full.tsv").status);
    EXPECT_NE(std::string::npos, sh("\"$LEGEND\" full.tsv").out.find("\t" + most + "\t"));
}

TEST_F(Dataset, ManyFilesInOneProcess) {
    fs::create_directory(dir / "masks");
    std::vector<std::string> names = {"a.ppm", "with space.ppm", "c.png", "d.ppm"};
    std::vector<std::string> images;
    for (int i = 0; i < 4; ++i) {
        std::vector<int> samples;
        for (int p = 0; p < 6; ++p) samples.insert(samples.end(), {(p * (i + 1)) % 4 * 60, 0, 0});
        images.push_back(raw_ppm(3, 2, samples));
        write_file(dir / "masks" / names[i], images[i]);
    }
    // c.png is a PPM by its bytes: formats are told by content, not name.
    write_file(dir / "table.tsv",
               "level\tred\tgreen\tblue\n0\t0\t0\t0\n1\t60\t0\t0\n2\t120\t0\t0\n3\t180\t0\t0\n");
    for (const char* options : {"", "-png", "-map table.tsv", "-f -plain"}) {
        const std::string o = options;
        fs::remove_all(dir / "index");
        const outcome all = sh("\"$COLORRANK\" " + o + " -o index masks/*");
        EXPECT_EQ(0, all.status) << o << all.err;
        EXPECT_EQ("", all.err) << o;
        const std::string extension = o == "-png" ? ".png" : ".pgm";
        for (const std::string& name : names) {
            const std::string base = name.substr(0, name.size() - 4);
            EXPECT_EQ(sh("\"$COLORRANK\" " + o + " 'masks/" + name + "'").out,
                      read_file(dir / "index" / (base + extension)))
                << o << " " << name;
        }
        EXPECT_EQ(4, std::distance(fs::directory_iterator(dir / "index"), fs::directory_iterator())) << o;
    }

    // A damaged mask among good ones: the others are written, one line for it, a count last, status 1,
    // and no file for it, not even a temporary one.
    write_file(dir / "masks" / "b.ppm", images[0].substr(0, images[0].size() - 2));
    write_file(dir / "index" / "b.pgm", "an old output");
    fs::remove(dir / "index" / "a.pgm");
    const outcome damaged = sh("\"$COLORRANK\" -o index masks/a.ppm masks/b.ppm masks/d.ppm");
    EXPECT_EQ(1, damaged.status);
    EXPECT_EQ("colorrank: masks/b.ppm: ends early, in row 2 of 2\ncolorrank: 1 of 3 files failed\n",
              damaged.err);
    EXPECT_EQ(sh("\"$COLORRANK\" masks/a.ppm").out, read_file(dir / "index" / "a.pgm"));
    EXPECT_EQ("an old output", read_file(dir / "index" / "b.pgm"));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "index"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"a.pgm", "b.pgm", "c.pgm", "d.pgm", "with space.pgm"}), left);

    // Many files, every other one damaged, so that the two threads report failures while they open others.
    std::string many;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "many/" + std::to_string(i) + ".ppm";
        fs::create_directories(dir / "many");
        write_file(dir / name, i % 2 ? images[0].substr(0, 20) : images[0]);
        many += " " + name;
    }
    const outcome half = sh("\"$COLORRANK\" -o many-index" + many);
    EXPECT_EQ(1, half.status);
    EXPECT_EQ(21, std::count(half.err.begin(), half.err.end(), '\n')) << half.err;
    EXPECT_NE(std::string::npos, half.err.find("colorrank: many/39.ppm: ends early, in row 2 of 2\n"));
    EXPECT_EQ("colorrank: 20 of 40 files failed\n", half.err.substr(half.err.rfind("colorrank: 20")));
    EXPECT_EQ(20, std::distance(fs::directory_iterator(dir / "many-index"), fs::directory_iterator()));

    // Refused before any work: two inputs of one base name, an output over its input, no inputs.
    fs::remove_all(dir / "index");
    struct {
        std::string command, message;
    } refused[] = {
        {"-o index masks/a.ppm masks/d.ppm other/a.pgm",
         "colorrank: masks/a.ppm and other/a.pgm would both be written to index/a.pgm\n"},
        {"-png -o masks masks/c.png", "colorrank: masks/c.png would be written over its input masks/c.png\n"},
        {"-o index", "colorrank: -o index: no files to convert: name them after the options\n"},
        {"-o index - masks/a.ppm",
         "colorrank: -o: standard input has no name to write it under: name the files\n"},
        {"-o masks/d.ppm masks/a.ppm", "colorrank: masks/d.ppm: cannot make the folder: Not a directory\n"},
    };
    for (const auto& r : refused) {
        const outcome o = sh("\"$COLORRANK\" " + r.command);
        EXPECT_EQ(1, o.status) << r.command;
        EXPECT_EQ(r.message, o.err) << r.command;
        EXPECT_FALSE(fs::exists(dir / "index" / "a.pgm")) << r.command;
    }
    EXPECT_EQ(images[2], read_file(dir / "masks" / "c.png"));
    // Folders that are missing are made, however deep.
    EXPECT_EQ(0, sh("\"$COLORRANK\" -o deep/er/index/ masks/a.ppm").status);
    EXPECT_EQ(sh("\"$COLORRANK\" masks/a.ppm").out, read_file(dir / "deep" / "er" / "index" / "a.pgm"));
    // A write that fails (here past a file size limit): reported with the output's name, and neither
    // the output nor its temporary file is left.
    write_file(dir / "masks" / "large.ppm", raw_ppm(100, 100, std::vector<int>(30000, 7)));
    const outcome too_large =
        sh("trap '' XFSZ; ulimit -f 1; \"$COLORRANK\" -o index masks/large.ppm masks/a.ppm");
    EXPECT_EQ(1, too_large.status);
    EXPECT_EQ("colorrank: error writing index/large.pgm: File too large\ncolorrank: 1 of 2 files failed\n",
              too_large.err);
    EXPECT_EQ(std::vector<fs::path>{dir / "index" / "a.pgm"},
              std::vector<fs::path>(fs::directory_iterator(dir / "index"), fs::directory_iterator()));
}

// Outputs are written under names no other process uses: two runs into one folder, converting the same
// files at once, both succeed; a temporary file another run left (killed before it could remove it) is
// neither in the way nor removed. An output that is any input's file, under any name, is refused before
// any work.
TEST_F(Dataset, RunsIntoOneFolderKeepApart) {
    fs::create_directories(dir / "set");
    std::string names;
    for (int i = 0; i < 60; ++i) {
        std::vector<int> samples;
        for (int p = 0; p < 200 * 50; ++p) samples.insert(samples.end(), {(p / 7 + i) % 5 * 40, 0, 0});
        write_file(dir / "set" / (std::to_string(i) + ".ppm"), raw_ppm(200, 50, samples));
        names += " set/" + std::to_string(i) + ".ppm";
    }
    fs::create_directories(dir / "index");
    write_file(dir / "index" / ".0.pgm.1.tmp", "left by a run that was killed");
    const outcome both =
        sh("(\"$COLORRANK\" -o index" + names + "; echo $? >first) & (\"$COLORRANK\" -o index" + names +
           "; echo $? >second); wait");
    EXPECT_EQ("", both.err);
    EXPECT_EQ("0\n", read_file(dir / "first"));
    EXPECT_EQ("0\n", read_file(dir / "second"));
    for (int i = 0; i < 60; i += 7) {
        EXPECT_EQ(sh("\"$COLORRANK\" set/" + std::to_string(i) + ".ppm").out,
                  read_file(dir / "index" / (std::to_string(i) + ".pgm")))
            << i;
    }
    EXPECT_EQ("left by a run that was killed", read_file(dir / "index" / ".0.pgm.1.tmp"));
    EXPECT_EQ(61, std::distance(fs::directory_iterator(dir / "index"), fs::directory_iterator()));

    // The output of one input is another input under another name (a symbolic link, a hard link):
    // refused before any work, nothing written.
    fs::create_directories(dir / "idx");
    write_file(dir / "idx" / "a.pgm", "an old output");
    fs::create_symlink("idx/a.pgm", dir / "b.pgm");
    fs::copy_file(dir / "set" / "1.ppm", dir / "a.ppm");
    fs::copy_file(dir / "set" / "2.ppm", dir / "c.ppm");
    fs::create_hard_link(dir / "a.ppm", dir / "idx" / "c.pgm");
    struct {
        std::string args, err;
    } refused[] = {
        {"-frequency -o idx a.ppm b.pgm", "colorrank: idx/a.pgm would be written over the input b.pgm\n"},
        {"-o idx a.ppm c.ppm", "colorrank: idx/c.pgm would be written over the input a.ppm\n"},
    };
    for (const auto& r : refused) {
        const outcome o = sh("\"$COLORRANK\" " + r.args);
        EXPECT_EQ(1, o.status) << r.args;
        EXPECT_EQ(r.err, o.err) << r.args;
        EXPECT_EQ("an old output", read_file(dir / "idx" / "a.pgm")) << r.args;
    }
}

// Every option is taken wherever it stands before the file name, with its value: a table of each option
// in every position among -map T, -unknown N and -o DIR, for both programs, each against the same
// options in one order.
TEST_F(Dataset, OptionsInAnyOrderBeforeTheFileName) {
    write_file(dir / "mask.ppm", mask);
    write_file(dir / "t.tsv", "level\tred\tgreen\tblue\n1\t255\t0\t0\n2\t0\t0\t255\n");
    const std::string help = sh("\"$COLORRANK\" --help").out;
    const std::string legend_help = legend("--help").out;
    const std::string version = sh("\"$COLORRANK\" --version").out;
    ASSERT_NE("", help);
    struct {
        std::string program;  // $COLORRANK or $LEGEND
        std::vector<std::string> valued;
        std::vector<std::string> others;
    } groups[] = {
        {"$COLORRANK",
         {"-map t.tsv", "-unknown 9", "-nearest 3"},
         {"-png", "-plain", "-f", "-i", "--help", "--version"}},
        {"$COLORRANK", {"-map t.tsv", "-unknown 9", "-o index"}, {"-png", "-pl", "-F", "-h", "--v"}},
        {"$LEGEND", {"-map t.tsv", "-unknown 9", "-nearest 3"}, {"-f", "-intensity", "--help", "-V"}},
    };
    for (const auto& g : groups) {
        const bool batch = g.valued.back() == "-o index";
        for (const std::string& other : g.others) {
            // The outcome of the usual order, the option first: every other order must give the same.
            std::string usual = other;
            for (const std::string& w : g.valued) usual += " " + w;
            const fs::path written = dir / "index" / (other == "-png" ? "mask.png" : "mask.pgm");
            fs::remove_all(dir / "index");
            const outcome first = sh("\"" + g.program + "\" " + usual + " mask.ppm");
            ASSERT_EQ(0, first.status) << usual << ": " << first.err;
            const bool informs =
                other.find('h') != std::string::npos || other.find('v') != std::string::npos || other == "-V";
            if (informs) {
                const bool asks_help = other.find('h') != std::string::npos;
                const std::string& expected =
                    asks_help ? (g.program == "$LEGEND" ? legend_help : help) : version;
                if (g.program == "$COLORRANK" || asks_help) {
                    EXPECT_EQ(expected, first.out) << usual;
                }
            }
            const std::string file = batch && !informs ? read_file(written) : "";
            if (batch && !informs) {
                EXPECT_NE("", file) << usual;
            }
            std::vector<std::string> words = g.valued;
            words.push_back(other);
            std::sort(words.begin(), words.end());
            do {
                std::string line;
                for (const std::string& w : words) line += w + " ";
                fs::remove_all(dir / "index");
                const outcome o = sh("\"" + g.program + "\" " + line + "mask.ppm");
                EXPECT_EQ(0, o.status) << line << ": " << o.err;
                EXPECT_EQ(first.out, o.out) << line;
                EXPECT_EQ("", o.err) << line;
                if (batch && !informs) {
                    EXPECT_EQ(file, read_file(written)) << line;
                }
            } while (std::next_permutation(words.begin(), words.end()));
        }
    }
    // The hint for -plain and -png only where the word could be either; a value may look like an option.
    struct {
        std::string args, err;
    } refused[] = {
        {"-map t.tsv -p mask.ppm",
         "colorrank: unknown option \"-p\" (-pl for -plain, -pn for -png, -pa for -palette)\n"
         "usage: colorrank [-frequency|-intensity] [ppmfile]\n"},
        {"-map t.tsv -pngx mask.ppm",
         "colorrank: unknown option \"-pngx\"\nusage: colorrank [-frequency|-intensity] [ppmfile]\n"},
        {"-map t.tsv -unknown -1 mask.ppm", "colorrank: -unknown: \"-1\" is not a level from 0 to 255\n"},
        {"-png -map", "colorrank: -map needs the name of a table after it\n"},
    };
    for (const auto& r : refused) {
        const outcome o = sh("\"$COLORRANK\" " + r.args);
        EXPECT_EQ(1, o.status) << r.args;
        EXPECT_EQ(r.err, o.err) << r.args;
    }
    const outcome legend_png = legend("-map t.tsv -png mask.ppm");
    EXPECT_EQ(
        "colorrank-legend: unknown option \"-png\"\nusage: colorrank-legend [-frequency|-intensity] "
        "[file...]\n",
        legend_png.err);
    EXPECT_EQ(std::string::npos, legend_help.find("-pl")) << legend_help;
}

}  // namespace
}  // namespace e2e
