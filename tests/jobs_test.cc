// -jobs: the programs give the same bytes, messages and status whatever the number of threads, and a run of
// many writers leaves no temporary file, however it ends.
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

// Every file in `folder` with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_file(entry.path());
    return files;
}

// The names in `folder` that are temporary files (".NAME.tmp").
std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& [name, bytes] : folder_files(folder))
        if (name[0] == '.' || name.find(".tmp") != std::string::npos) left.push_back(name);
    return left;
}

// Mask i of a set: 2 to 12 colours in runs, some colours of equal counts (ties by frequency); a colour
// of its own among them in some, so that the set's colours differ from any one image's.
std::string mask_image(int i, int width = 24, int height = 10) {
    const int k = 2 + i % 11;
    std::vector<int> samples;
    for (int p = 0; p < width * height; ++p) {
        const int c = (p / (3 + i % 4)) % k;
        samples.insert(samples.end(), {c * 23 % 256, (c * 71 + (i % 3 == 0 ? i : 0)) % 256, 40 * (c % 2)});
    }
    return raw_ppm(width, height, samples);
}

class Jobs : public EndToEnd {
  protected:
    // 30 masks, of which one ends early and one holds 300 colours; their names for a command line.
    std::string make_masks() {
        fs::create_directories(dir / "masks");
        std::string names;
        for (int i = 0; i < 30; ++i) {
            std::string image = mask_image(i);
            if (i == 11) image.resize(image.size() - 5);
            if (i == 23) {
                std::vector<int> samples;
                for (int p = 0; p < 300; ++p) samples.insert(samples.end(), {p % 256, p / 256, 9});
                image = raw_ppm(30, 10, samples);
            }
            const std::string name = "masks/" + std::to_string(i) + ".ppm";
            write_file(dir / name, image);
            names += " " + name;
        }
        // A table of some of their colours, with an unknown level for the rest.
        std::string table = "level\tred\tgreen\tblue\n";
        for (int c = 0; c < 8; ++c)
            table += std::to_string(c + 1) + "\t" + std::to_string(c * 23 % 256) + "\t" +
                     std::to_string(c * 71 % 256) + "\t" + std::to_string(40 * (c % 2)) + "\n";
        write_file(dir / "table.tsv", table);
        return names;
    }
};

TEST_F(Jobs, EveryProgramGivesTheSameBytesMessagesAndStatusWhateverTheJobs) {
    const std::string masks = make_masks();
    std::string good;  // without the two that fail
    for (int i = 0; i < 30; ++i)
        if (i != 11 && i != 23) good += " masks/" + std::to_string(i) + ".ppm";
    // Legends of a few masks each, merged below as the legend of them all.
    fs::create_directories(dir / "legends");
    for (int i = 0; i < 30; ++i) {
        if (i == 11 || i == 23) continue;
        const std::string n = std::to_string(i);
        ASSERT_EQ(0, sh("\"$LEGEND\" -f masks/" + n + ".ppm >legends/" + n + ".tsv").status) << n;
    }
    // Each command, with OUT its output folder: the same for -jobs 1, for a few, for more than files.
    const std::vector<std::string> commands = {
        "\"$COLORRANK\" -o OUT" + masks,
        "\"$COLORRANK\" -f -png -o OUT" + masks,
        "\"$COLORRANK\" -png -map table.tsv -unknown 0 -o OUT" + masks,
        "\"$COLORRANK\" -map table.tsv -o OUT" + good,
        "\"$PAINT\" -unknown 1,2,3 -o OUT table.tsv index/*.pgm",
        "\"$LEGEND\" -f" + good,
        "\"$LEGEND\"" + masks,
        "\"$LEGEND\" -map table.tsv -unknown 0" + masks,
        "\"$LEGEND\" -map table.tsv -unknown 0" + good,
        "\"$LEGEND\" -f legends/*.tsv",
        "\"$LEGEND\" -f legends/*.tsv masks/23.ppm",
    };
    ASSERT_EQ(0, sh("\"$COLORRANK\" -map table.tsv -unknown 0 -o index" + good).status);
    for (const std::string& command : commands) {
        outcome one;
        std::map<std::string, std::string> one_files;
        for (const char* jobs : {"1", "2", "3", "7", "64"}) {
            std::string line = command;
            line.replace(line.find(' ') + 1, 0, std::string("-j ") + jobs + " ");
            const std::size_t out = line.find("OUT");
            if (out != std::string::npos) line.replace(out, 3, std::string("out") + jobs);
            const outcome o = sh(line);
            const auto files = folder_files(dir / (std::string("out") + jobs));
            if (std::string(jobs) == "1") {
                one = o;
                one_files = files;
                EXPECT_FALSE(o.out.empty() && files.empty()) << line;
                continue;
            }
            EXPECT_EQ(one.status, o.status) << line;
            EXPECT_EQ(one.err, o.err) << line;
            EXPECT_EQ(one.out, o.out) << line;
            EXPECT_TRUE(one_files == files) << line;
        }
        if (command.rfind("\"$COLORRANK\" -", 0) == 0 && command.find("-map") == std::string::npos) {
            // Both failures (ends early, too many colours), in the order of the inputs, and the count.
            EXPECT_EQ(1, one.status) << command;
            EXPECT_LT(one.err.find("masks/11.ppm"), one.err.find("masks/23.ppm")) << command << one.err;
            EXPECT_NE(std::string::npos, one.err.find("colorrank: 2 of 30 files failed\n")) << command << one.err;
        }
    }
}

TEST_F(Jobs, TheValueIsAWholeNumberFromOne) {
    write_file(dir / "six.ppm", six_colours);
    for (const char* program : {"COLORRANK", "LEGEND"}) {
        for (const char* value : {"0", "-1", "1.5", "2x", "", "99999999999"}) {
            const outcome o = sh(std::string("\"$") + program + "\" -jobs '" + value + "' six.ppm");
            EXPECT_EQ(1, o.status) << program << " " << value;
            const bool legend = std::string(program) == "LEGEND";
            const std::string name = legend ? "colorrank-legend" : "colorrank";
            EXPECT_EQ(name + ": -jobs: \"" + value + "\" is not a whole number from 1 up\nusage: " + name +
                          " [-frequency|-intensity] " + (legend ? "[file...]" : "[ppmfile]") + "\n",
                      o.err)
                << value;
        }
    }
    // The usage line as an unknown option gives it.
    const outcome paint = sh("\"$PAINT\" -J 0 t.tsv");
    const std::string usage = sh("\"$PAINT\" -bogus t.tsv").err;
    EXPECT_EQ("colorrank-paint: -jobs: \"0\" is not a whole number from 1 up\n" + usage.substr(usage.find("usage:")),
              paint.err);
    // Matched as the other options are: -j, -jo, -JOBS; the output as -jobs 1's.
    const std::string once = sh("\"$COLORRANK\" six.ppm").out;
    for (const char* form : {"-j 3", "-jo 2", "-JOBS 1", "-jobs 5 -f -jobs 1 -i"}) {
        const outcome o = sh(std::string("\"$COLORRANK\" ") + form + " six.ppm");
        EXPECT_EQ(0, o.status) << form << o.err;
        EXPECT_EQ(once, o.out) << form;
    }
}

// A hundred masks, one damaged, into a folder whose file system fills as they are written: each failure
// reported once, in the order of the inputs, the count last, status 1, no temporary file left, and what
// was written as -jobs 1 writes it.
TEST_F(Jobs, ADamagedFileAndAFullDiskAmongAHundredOnManyJobs) {
    fs::create_directories(dir / "masks");
    std::string names;
    for (int i = 0; i < 100; ++i) {
        std::string image = mask_image(i, 64, 64);
        if (i == 7) image.resize(image.size() / 2);
        write_file(dir / ("masks/" + std::to_string(i) + ".ppm"), image);
        names += " masks/" + std::to_string(i) + ".ppm";
    }
    ASSERT_EQ(1, sh("\"$COLORRANK\" -jobs 1 -o one" + names).status);
    // A small file system of its own (in a namespace of the test's, where it may mount one).
    fs::create_directories(dir / "full");
    const outcome o = sh("unshare -rm sh -c 'mount -t tmpfs -o size=160k tmpfs full || exit 99; "
                         "\"$COLORRANK\" -jobs 8 -o full" + names + "; echo $? >status; ls -a full >left; "
                         "for f in full/*.pgm; do cmp -s \"$f\" one/${f#full/} || echo \"$f\"; done >differ'");
    if (o.status == 99 || !fs::exists(dir / "status")) GTEST_SKIP() << "cannot mount a small file system here: " << o.err;
    EXPECT_EQ("1\n", read_file(dir / "status"));
    EXPECT_EQ("", read_file(dir / "differ"));
    std::istringstream left(read_file(dir / "left"));
    std::set<std::string> written;
    for (std::string name; std::getline(left, name);) {
        EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
        if (name != "." && name != "..") written.insert(name);
    }
    // One line a file that failed, in the order of the inputs, then the count.
    std::istringstream lines(o.err);
    int last = -1, failed = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("masks/");
        if (at == std::string::npos && line.find("error writing full/") == std::string::npos) {
            EXPECT_EQ("colorrank: " + std::to_string(failed) + " of 100 files failed", line);
            continue;
        }
        const int i = at != std::string::npos ? std::stoi(line.substr(at + 6))
                                              : std::stoi(line.substr(line.find("full/") + 5));
        EXPECT_GT(i, last) << o.err;
        last = i;
        ++failed;
        EXPECT_EQ(0u, written.count(std::to_string(i) + ".pgm")) << line;
        if (i != 7) {
            EXPECT_NE(std::string::npos, line.find("No space left on device")) << line;
        }
    }
    EXPECT_EQ(100u, written.size() + failed) << o.err;
    EXPECT_GT(failed, 1) << "the file system did not fill";
    EXPECT_NE(std::string::npos, o.err.find("colorrank: masks/7.ppm: ends early")) << o.err;
}

// Interrupted while many writers write, the run ends by the signal and leaves no temporary file.
TEST_F(Jobs, ASignalDuringManyWritersLeavesNoTemporaryFile) {
    fs::create_directories(dir / "masks");
    for (int i = 0; i < 8; ++i) write_file(dir / ("masks/" + std::to_string(i) + ".ppm"), mask_image(i, 1000, 500));
    // Many names for the few images, each its own output.
    std::string names;
    for (int i = 0; i < 600; ++i) {
        const std::string link = "masks/" + std::to_string(i) + "-link.ppm";
        fs::create_symlink(std::to_string(i % 8) + ".ppm", dir / link);
        names += " " + link;
    }
    for (const auto& [signal, status] : {std::pair{"INT", 128 + SIGINT}, std::pair{"TERM", 128 + SIGTERM}}) {
        for (const char* written : {"10", "200"}) {
            // Signalled once that many outputs are written, with hundreds to go.
            fs::remove_all(dir / "index");
            sh(std::string("\"$COLORRANK\" -jobs 8 -png -o index") + names +
               " & p=$!; while [ $(ls index 2>/dev/null | wc -l) -lt " + written + " ]; do sleep 0.01; done; kill -" +
               signal + " $p; wait $p; echo $? >status");
            EXPECT_EQ(std::to_string(status) + "\n", read_file(dir / "status")) << signal << " " << written;
            EXPECT_EQ(std::vector<std::string>{}, temporary_files(dir / "index")) << signal << " " << written;
        }
    }
}

// Under a task limit no thread can be started: every stage goes on with the calling thread alone, and the
// outputs are those of a run without the limit. Root is exempt from the limit, so a run as root first
// gives up root (setpriv); where neither can be had, the test is skipped with the reason.
TEST_F(Jobs, AThreadThatCannotBeStartedMeansFewerWorkers) {
    // Large enough that every stage would share its work: numbering, the PNG reader and deflate.
    // 2048 x 2048, in eight columns of colour and eight bands of rows.
    std::string large = "P6\n2048 2048\n255\n";
    for (int band = 0; band < 8; ++band) {
        std::string row;
        for (int x = 0; x < 2048; ++x) row += {static_cast<char>(x / 256 * 30), static_cast<char>(band * 20), '\7'};
        for (int y = 0; y < 256; ++y) large += row;
    }
    write_file(dir / "large.ppm", large);
    ASSERT_EQ(0, sh("\"$COLORRANK\" -png large.ppm >large.png && mkdir -p set && cp large.ppm set/a.ppm && "
                    "cp large.png set/b.png && cp large.ppm set/c.ppm && chmod -R a+rwX .")
                     .status);
    if (!measurable) GTEST_SKIP() << "under an emulator, whose own threads count against the limit";
    const std::string limited =
        exports_for_another_user() + (geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
    // The limit holds for a process that can set it and is not root's.
    const outcome probe = sh(limited + "bash -c 'ulimit -u 1 && exec id -u'");
    if (probe.status != 0 || probe.out == "0\n")
        GTEST_SKIP() << "no task limit can be set for a test's process here: " << probe.err;
    const std::vector<std::string> runs = {
        "large.ppm", "-png large.ppm", "large.png", "-frequency -png large.png", "-png -o OUT set/a.ppm set/b.png set/c.ppm",
    };
    for (const std::string& run : runs) {
        std::string free_run = run, limited_run = run;
        if (run.find("OUT") != std::string::npos) {
            free_run.replace(run.find("OUT"), 3, "free");
            limited_run.replace(run.find("OUT"), 3, "limited");
        }
        const outcome free = sh("\"$COLORRANK\" " + free_run);
        const outcome o = sh(limited + "bash -c 'ulimit -u 1 && exec \"$COLORRANK\" " + limited_run + "'");
        EXPECT_EQ(0, o.status) << run << ": " << o.err;
        EXPECT_EQ("", o.err) << run;
        EXPECT_TRUE(free.out == o.out) << run;
        if (run.find("OUT") != std::string::npos) {
            EXPECT_TRUE(folder_files(dir / "free") == folder_files(dir / "limited")) << run;
            EXPECT_EQ(3u, folder_files(dir / "limited").size()) << run;
        }
    }
    const outcome legend = sh(limited + "bash -c 'ulimit -u 1 && exec \"$LEGEND\" set/a.ppm set/c.ppm large.ppm'");
    EXPECT_EQ(0, legend.status) << legend.err;
    EXPECT_EQ(sh("\"$LEGEND\" -jobs 1 set/a.ppm set/c.ppm large.ppm").out, legend.out);
}

}  // namespace
}  // namespace e2e
