#include "read/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "fixtures.h"

namespace {

std::string sha256sum(const std::string& path) {
    return fixtures::run_command("sha256sum '" + path + "'").out.substr(0, 64);
}

std::string bytes_of(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    return bytes;
}

void write(const std::string& path, const std::string& bytes, std::ios::openmode mode = {}) {
    std::ofstream(path, std::ios::binary | mode) << bytes;
}

}  // namespace

// Sizes around the digest's chunk of 256 KiB and its ring of four, against sha256sum.
TEST(FileDigest, EqualsSha256sumOfTheWholeFile) {
    fixtures::TempDir dir;
    const std::size_t chunk = std::size_t{256} << 10;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, 4 * chunk, 9 * chunk + 7}) {
        const std::string path = dir.file("f" + std::to_string(size));
        write(path, bytes_of(size, static_cast<unsigned>(size)));
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        file_digest digest(fd);
        ::close(fd);  // the digest reads through a descriptor of its own
        const file_digest::result done = digest.finish();
        EXPECT_EQ(done.bytes, size);
        EXPECT_EQ(done.sha256, sha256sum(path)) << size;
    }
}

// A capture still being written: the digest is of the file as it is when finished.
TEST(FileDigest, HashesOnToTheEndTheFileHasWhenFinished) {
    fixtures::TempDir dir;
    const std::string path = dir.file("growing");
    write(path, bytes_of(700'000, 1));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    file_digest digest(fd);
    write(path, bytes_of(300'001, 2), std::ios::app);
    const file_digest::result done = digest.finish();
    ::close(fd);
    EXPECT_EQ(done.bytes, 1'000'001u);
    EXPECT_EQ(done.sha256, sha256sum(path));
    write(path, "more", std::ios::app);
    EXPECT_EQ(digest.finish().sha256, done.sha256);  // finished once, the digest stays
}

// Nothing to hash in a pipe; a digest dropped unfinished stops its threads.
TEST(FileDigest, NoDigestOfWhatIsNoRegularFileAndNoneLeftRunning) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    {
        file_digest digest(pipe_ends[0]);
        EXPECT_EQ(digest.finish().sha256, "");
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    fixtures::TempDir dir;
    write(dir.file("big"), bytes_of(5'000'000, 3));
    const int fd = ::open(dir.file("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    { file_digest unfinished(fd); }
    ::close(fd);
}

// A file that cannot be read (here the process's own memory, whose first page is not
// mapped) fails the digest with the reason, and fails it again when asked again.
TEST(FileDigest, AReadErrorFailsEveryFinish) {
    const int fd = ::open("/proc/self/mem", O_RDONLY);
    ASSERT_GE(fd, 0);
    file_digest digest(fd);
    ::close(fd);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            digest.finish();
            ADD_FAILURE() << "finished without an error, attempt " << attempt;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot read the file for its digest"),
                      std::string::npos)
                << e.what();
        }
    }
}
