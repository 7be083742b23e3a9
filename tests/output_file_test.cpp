// Output files that only a finished run keeps.
#include "common/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/interrupt.h"
#include "fixtures.h"

using fixtures::read_file;
using fixtures::TempDir;

namespace {

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk for the next check. An existing file is truncated.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

// Both files get a journal and a guard, and both guards leave the same scope; the commit alone
// decides which pair survives.
TEST(OutputFile, GoesWithItsCompanionsUnlessCommitted) {
    TempDir dir;
    const std::string dropped = dir.file("dropped.db"), kept = dir.file("kept.db");
    for (const std::string& path : {dropped, kept}) {
        write_file(path, "x");
        write_file(path + "-journal", "j");
    }
    {
        output_file a(dropped, {"-journal"});
        output_file b(kept, {"-journal"});
        // Committing ends the guarding at once, while b is still alive, so its destructor has
        // nothing to remove.
        b.commit();
        EXPECT_FALSE(b.guarding());
    }
    EXPECT_FALSE(exists(dropped));
    EXPECT_FALSE(exists(dropped + "-journal"));
    EXPECT_EQ(read_file(kept), "x");
    EXPECT_EQ(read_file(kept + "-journal"), "j");
}

TEST(OutputFile, AMovedGuardIsTheOneThatRemoves) {
    TempDir dir;
    const std::string path = dir.file("moved");
    write_file(path, "x");
    // A default-constructed guard holds no path until one is moved in or created through it.
    output_file outer;
    {
        output_file inner(path);
        // The move must empty inner, because inner is destroyed at the next brace, before outer is
        // done with the file.
        outer = std::move(inner);
    }
    EXPECT_TRUE(exists(path));  // the moved-from guard removed nothing
    EXPECT_EQ(outer.path(), path);
    // The file goes during this call, not when outer is destroyed.
    outer.discard();
    EXPECT_FALSE(exists(path));
}

TEST(OutputFile, CreateLeavesAnExistingFileAlone) {
    TempDir dir;
    const std::string theirs = dir.file("theirs"), ours = dir.file("ours");
    write_file(theirs, "theirs");
    {
        output_file guard;
        // A refused create leaves the guard empty, so its destructor cannot delete a file that it
        // did not make, and the same guard can be used again for another path.
        EXPECT_EQ(guard.create(theirs), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_FALSE(guard.guarding());
        // On success create returns an open descriptor, which the caller writes to and closes.
        const int fd = guard.create(ours);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "ours", 4), 4);
        ::close(fd);
        EXPECT_EQ(read_file(ours), "ours");
    }
    EXPECT_EQ(read_file(theirs), "theirs");
    EXPECT_FALSE(exists(ours));
}

// One combination of an existing target and the replace flag, with whether commit_as is expected
// to rename.
struct RenameCase {
    std::string name;
    bool target_exists;
    bool replace;
    bool renamed;
};
void PrintTo(const RenameCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputFileRename : public testing::TestWithParam<RenameCase> {};

TEST_P(OutputFileRename, ReplacesTheTargetOnlyWhenAsked) {
    const RenameCase& c = GetParam();
    TempDir dir;
    const std::string temp = dir.file(".result.tmp"), target = dir.file("result");
    if (c.target_exists) write_file(target, "old");
    {
        output_file guard;
        const int fd = guard.create(temp);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        // A refusal returns false with EEXIST in errno and keeps guarding the temporary file, so
        // the end of the scope removes it and the target keeps its old text.
        EXPECT_EQ(guard.commit_as(target, c.replace), c.renamed);
        if (!c.renamed) {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_TRUE(guard.guarding());
        }
    }
    EXPECT_FALSE(exists(temp));  // renamed, or removed with its guard
    EXPECT_EQ(read_file(target), c.renamed ? "new" : c.target_exists ? "old" : "");
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputFileRename,
                         testing::Values(RenameCase{"NewName", false, false, true},
                                         RenameCase{"ExistingNameKept", true, false, false},
                                         RenameCase{"ExistingNameReplaced", true, true, true}),
                         [](const testing::TestParamInfo<RenameCase>& info) {
                             return info.param.name;
                         });

// A stop removes what is guarded, companions included, and nothing that was committed.
TEST(OutputFileDeathTest, AStopRemovesTheUncommittedFiles) {
    TempDir dir;
    const std::string created = dir.file("created"), db = dir.file("new.db"),
                      done = dir.file("done");
    // The block runs in a child process, and the parent then checks the files it left. Both _exit
    // calls end the child without the expected signal, so a failed create or a SIGTERM that does
    // not kill fails the test. Guard c is set up before its database and journal exist, which
    // shows that a stop looks for the files when it comes.
    EXPECT_EXIT(
        {
            interrupt::install();
            output_file a;
            output_file b;
            if (a.create(created) < 0 || b.create(done) < 0) _exit(1);
            b.commit();
            output_file c(db, {"-journal"});
            write_file(db, "d");
            write_file(db + "-journal", "j");
            raise(SIGTERM);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(exists(created));
    EXPECT_FALSE(exists(db));
    EXPECT_FALSE(exists(db + "-journal"));
    EXPECT_TRUE(exists(done));
}
