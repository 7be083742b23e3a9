// The paths a run writes to: symbolic links are refused, and names as long as their
// directory allows are written, or refused before any work when a file beside them could
// not be.
#include "common/output_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::lines_of;
using fixtures::TempDir;

namespace {

CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats("--no-progress " + args, cwd, 60);
}

// The entries of `dir` whose names begin with a dot (temporary files, scratch files).
std::vector<std::string> hidden_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : fixtures::files_in(dir)) {
        if (name.front() == '.') found.push_back(name);
    }
    return found;
}

}  // namespace

struct SymlinkCase {
    std::string name;
    std::string args;  // run in the test's directory; link.* are the symbolic links
    bool dangling;     // the link's target is missing (else an existing file, which stays)
};
void PrintTo(const SymlinkCase& c, std::ostream* os) {
    *os << c.name;
}

class SymlinkAtOutput : public testing::TestWithParam<SymlinkCase> {};

// Every path a run writes refuses a symbolic link, dangling or not: one line, exit 2, and
// the link's target neither created nor changed, before anything is read.
TEST_P(SymlinkAtOutput, IsRefusedAsAUsageError) {
    const SymlinkCase& c = GetParam();
    TempDir dir;
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("sample.pcap"));
    fixtures::write_udp_series(dir.file("other.pcap"), 20, fixtures::us(1000),
                               std::chrono::microseconds(1000));
    ASSERT_EQ(pcapstats("-q -o db.sqlite3 sample.pcap", dir.path()).exit_status, 0);
    std::filesystem::create_directory(dir.file("dbs"));
    std::filesystem::create_directory(dir.file("elsewhere"));
    const std::string target = dir.file("elsewhere/target");
    if (!c.dangling) std::ofstream(target) << "mine";
    for (const std::string link : {"link.sqlite3", "link.html", "link.pcap", "dbs/sample.sqlite3",
                                   "dbs/index.html", "rec.labels.csv"}) {
        std::filesystem::create_symlink(target, dir.file(link));
    }
    const CommandResult r = pcapstats(c.args, dir.path());
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.dangling) {
        EXPECT_FALSE(std::filesystem::exists(target));
    } else {
        EXPECT_EQ(fixtures::read_file(target), "mine");
    }
    // Nothing ran: no other database of the batch either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("dbs/other.sqlite3")));
    EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SymlinkAtOutput,
    testing::Values(
        SymlinkCase{"DatabaseDangling", "-o link.sqlite3 sample.pcap", true},
        SymlinkCase{"DatabaseToAFile", "-o link.sqlite3 sample.pcap", false},
        SymlinkCase{"DatabaseWithoutItsExtension", "-o link sample.pcap", true},
        SymlinkCase{"Report", "--html link.html -o new.sqlite3 sample.pcap", true},
        SymlinkCase{"ReportOfADatabase", "--html link.html db.sqlite3", false},
        SymlinkCase{"MergedCapture", "--merge other.pcap -o link.pcap sample.pcap", true},
        SymlinkCase{"RecordFileOfAMerge", "--merge other.pcap -o rec.pcap sample.pcap", true},
        SymlinkCase{"DatabaseOfABatch", "-o dbs other.pcap sample.pcap", true},
        SymlinkCase{"IndexOfABatch", "--html dbs -o out other.pcap sample.pcap", false}),
    [](const testing::TestParamInfo<SymlinkCase>& info) { return info.param.name; });

// A name is as long as its directory allows: 255 bytes on the usual file systems.
class LongNames : public testing::Test {
  protected:
    void SetUp() override {
        longest_ = output_path::longest_name(dir_.file("x"));
        std::filesystem::copy_file(SAMPLE_CAPTURE, dir_.file("sample.pcap"));
    }
    // A file name of `size` bytes ending in `tail`.
    static std::string name_of(std::size_t size, const std::string& tail) {
        return std::string(size - tail.size(), 'n') + tail;
    }
    TempDir dir_;
    std::size_t longest_ = 0;
};

// A database whose journal's name would be too long is refused before the pass, one line,
// exit 1, no file made; one character shorter, it is written.
TEST_F(LongNames, DatabaseWhoseJournalNameDoesNotFitIsRefusedBeforeThePass) {
    const std::string too_long = name_of(longest_ - 7, ".sqlite3");
    const CommandResult r = pcapstats("-o " + too_long + " sample.pcap", dir_.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("-journal"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::files_in(dir_.path()), std::vector<std::string>{"sample.pcap"});

    const std::string longest = name_of(longest_ - 8, ".sqlite3");
    const CommandResult ok = pcapstats("-q -o " + longest + " sample.pcap", dir_.path());
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    EXPECT_EQ(fixtures::files_in(dir_.path()), (std::vector<std::string>{longest, "sample.pcap"}));
}

// A report of the longest name, and a merged capture whose record file (".labels.csv" for
// its extension) has the longest: their temporary names are shortened to fit, and nothing
// but the outputs stays. One character more and the merge is refused before it begins.
TEST_F(LongNames, ReportAndMergedCaptureOfTheLongestNamesAreWritten) {
    const std::string report = name_of(longest_, ".html");
    const std::string merged = name_of(longest_ - 6, ".pcap");
    const std::string records = merged.substr(0, merged.size() - 5) + ".labels.csv";
    ASSERT_EQ(records.size(), longest_);
    const CommandResult r =
        pcapstats("-q --html " + report + " -o db.sqlite3 sample.pcap", dir_.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const CommandResult m =
        pcapstats("--merge sample.pcap -o " + merged + " sample.pcap", dir_.path());
    EXPECT_EQ(m.exit_status, 0) << m.err;
    EXPECT_EQ(m.out, merged + "\n" + records + "\n");
    std::vector<std::string> expected = {"db.sqlite3", report, merged, records, "sample.pcap"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fixtures::files_in(dir_.path()), expected);
    EXPECT_GT(std::filesystem::file_size(dir_.file(report)), 1000u);
    EXPECT_EQ(std::filesystem::file_size(dir_.file(merged)),
              2 * std::filesystem::file_size(SAMPLE_CAPTURE) - 24);

    const std::string too_long = name_of(longest_ - 5, ".pcap");
    const CommandResult refused =
        pcapstats("--merge sample.pcap -o " + too_long + " sample.pcap", dir_.path());
    EXPECT_EQ(refused.exit_status, 1) << refused.err;
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("cannot write the record file"), std::string::npos) << refused.err;
    EXPECT_EQ(fixtures::files_in(dir_.path()), expected);
}

// Longer than SQLite opens: refused before the pass, not after it.
TEST_F(LongNames, DatabaseOfAPathLongerThanSQLiteOpensIsRefusedBeforeThePass) {
    std::string deep = dir_.path();
    for (int k = 0; k < 4; ++k) {
        deep += "/" + std::string(150, 'd');
        std::filesystem::create_directory(deep);
    }
    const CommandResult r = pcapstats("-o " + deep + "/x.sqlite3 sample.pcap", dir_.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("SQLite"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::files_in(deep), std::vector<std::string>());
}

TEST(TemporaryName, FitsWheneverTheTargetDoesAndKeepsWholeCharacters) {
    TempDir dir;
    const std::size_t longest = output_path::longest_name(dir.file("x"));
    EXPECT_EQ(output_path::temporary_beside(dir.file("r.html"), "12-0"),
              dir.file(".r.html.12-0.tmp"));
    EXPECT_EQ(output_path::temporary_beside("r.html", "7"), ".r.html.7.tmp");
    // A name of two-byte characters, cut where no character is split.
    std::string name;
    while (name.size() + 2 <= longest) name += "\xc3\xa9";
    const std::string temp = output_path::temporary_beside(dir.file(name), "123456-99");
    const std::string temp_name = std::filesystem::path(temp).filename().string();
    EXPECT_LE(temp_name.size(), longest);
    EXPECT_TRUE(temp_name.ends_with(".123456-99.tmp")) << temp_name;
    const std::string kept = temp_name.substr(1, temp_name.size() - 1 - 14);
    EXPECT_EQ(kept.size() % 2, 0u) << kept.size();
    EXPECT_EQ(name.compare(0, kept.size(), kept), 0);
}
