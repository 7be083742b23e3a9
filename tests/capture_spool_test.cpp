// Captures that cannot be read twice: standard input, pipes, FIFOs, compressed files.
#include "read/capture_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export/scratch_file.h"
#include "fixtures.h"
#include "read/capture_reader.h"

using fixtures::CommandResult;
using fixtures::TempDir;
using fixtures::us;

namespace {

using Bytes = std::vector<std::uint8_t>;

// TCP and UDP traffic of a few hosts over ten seconds, so that every table has rows and
// the intervals close.
std::vector<fixtures::RawRecord> traffic() {
    // The records are the same on each call, so tests build them again where needed and can count
    // on 300 of them: 100 UDP (k divisible by 3) and 200 TCP.
    std::vector<fixtures::RawRecord> records;
    for (int k = 0; k < 300; ++k) {
        const std::string host = "10.0.0." + std::to_string(1 + k % 5);
        Tins::EthernetII frame =
            k % 3 == 0 ? fixtures::eth_udp(host, 5000 + k % 7, "10.0.1.1", 53, "query")
                       : fixtures::eth_tcp(host, 40000 + k % 5, "10.0.1.2", 80,
                                           k < 5 ? Tins::TCP::SYN : Tins::TCP::ACK, "data");
        // Steps of 33333 microseconds put the last record, k = 299, 9,966,567 microseconds after
        // the first.
        records.push_back({fixtures::bytes_of(frame), us(1700000000, k * 33333)});
    }
    return records;
}

Bytes bytes_of_file(const std::string& path) {
    const std::string text = fixtures::read_file(path);
    return Bytes(text.begin(), text.end());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // command started next finds the whole file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes gzip(const Bytes& data) {
    // Zeroed allocator pointers make zlib use its own allocator.
    z_stream zs{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer; with 15 alone it would
    // write its own format, without the gzip magic.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound depends on the settings of the stream, so it is taken after the init. A buffer of
    // this size lets the single Z_FINISH call below reach Z_STREAM_END, and no output loop is
    // needed.
    Bytes out(deflateBound(&zs, data.size()));
    zs.next_in = const_cast<std::uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from the upper bound to the bytes written; spare zeros would otherwise end
    // up in the file after the gzip trailer.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Two gzip members, as `cat a.gz b.gz` makes: gzip -d gives both halves.
Bytes gzip_two_members(const Bytes& data) {
    // An odd size leaves the extra byte to the second half: 101 bytes split into 50 and 51. A
    // reader that stops at the end of the first member loses the second half of the capture.
    const auto half = data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2);
    Bytes out = gzip(Bytes(data.begin(), half));
    const Bytes second = gzip(Bytes(half, data.end()));
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

Bytes zstd(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()));
    // n is a size or an error code in the same integer, so ZSTD_isError has to tell which before
    // the size means anything.
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Flushed every 4 KiB, as a streaming writer does: a cut then falls after whole blocks.
Bytes zstd_in_blocks(const Bytes& data) {
    // One context serves all turns of the loop, so the pieces become blocks of a single frame and
    // not a frame each.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    Bytes out;
    Bytes chunk(ZSTD_CStreamOutSize());
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, data.size() - at);
        // The last piece must end the frame, the others only flush. For 10000 bytes the pieces
        // start at 0, 4096 and 8192, and the third has n = 1808, where 8192 + 1808 is the whole
        // size.
        const bool last = at + n == data.size();
        ZSTD_inBuffer in{data.data() + at, n, 0};
        std::size_t left = 0;
        // The call returns how much is still to be flushed, so it repeats until that is 0. The
        // input keeps its position between turns, while the output starts afresh because chunk is
        // emptied into out each time. Error codes are not 0 either, hence the second test in the
        // loop condition.
        do {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_flush);
            EXPECT_FALSE(ZSTD_isError(left));
            out.insert(out.end(), chunk.begin(),
                       chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
        } while (left != 0 && !ZSTD_isError(left));
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

// gzip with stored blocks (level 0): each byte of the capture is there as it is, so that
// one changed byte decompresses and only the member's CRC tells.
Bytes gzip_stored(const Bytes& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, data.size()));
    zs.next_in = const_cast<std::uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A frame with its content checksum (zstd's default on the command line).
Bytes zstd_checked(const Bytes& data) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
    Bytes out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    ZSTD_freeCCtx(cctx);
    return out;
}

// A skippable frame of metadata before the capture's frame, as some writers put first.
Bytes zstd_after_a_skippable_frame(const Bytes& data) {
    Bytes out = {0x5e, 0x2a, 0x4d, 0x18, 5, 0, 0, 0, 'n', 'o', 't', 'e', '!'};
    const Bytes frame = zstd(data);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// The frame `zstd --long=31` writes when it does not know the size beforehand (from a
// pipe): a window of 2 GiB, past what a decoder takes unless told to.
Bytes zstd_long_window(const Bytes& data) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 31)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)));
    Bytes out;
    Bytes chunk(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (const ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
        std::size_t left = 0;
        do {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            left = ZSTD_compressStream2(cctx, &o, &in, mode);
            EXPECT_FALSE(ZSTD_isError(left));
            out.insert(out.end(), chunk.begin(),
                       chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
        } while (mode == ZSTD_e_end ? left != 0 && !ZSTD_isError(left) : in.pos < in.size);
    }
    ZSTD_freeCCtx(cctx);
    // A decoder with its default limit refuses the frame: the case is the one of the tool.
    ZSTD_DStream* d = ZSTD_createDStream();
    Bytes plain(ZSTD_DStreamOutSize());
    ZSTD_inBuffer zin{out.data(), out.size(), 0};
    ZSTD_outBuffer zout{plain.data(), plain.size(), 0};
    EXPECT_EQ(ZSTD_getErrorCode(ZSTD_decompressStream(d, &zout, &zin)),
              ZSTD_error_frameParameter_windowTooLarge);
    ZSTD_freeDStream(d);
    return out;
}

// Padding after the last member, as a tape or block writer leaves it.
Bytes gzip_with_trailing_zeros(const Bytes& data) {
    Bytes out = gzip(data);
    out.resize(out.size() + 1000, 0);
    return out;
}

// The offset of the payload of record `k` (from 0) of a classic pcap file.
std::size_t record_payload(const Bytes& pcap, int k) {
    std::size_t at = 24;
    for (int i = 0; i < k; ++i) {
        std::uint32_t caplen = 0;
        std::memcpy(&caplen, pcap.data() + at + 8, 4);
        at += 16 + caplen;
    }
    return at + 16;
}

std::string binary_command(const std::string& args) {
    // The time limit turns a run stuck on a pipe or FIFO into a failed test instead of a hung one.
    // Progress output is off because tests look at the lines of standard error.
    return fixtures::kBinaryEnv + "timeout 60 " PCAPSTATS_BINARY " --no-progress " + args;
}

std::vector<std::string> spool_leftovers(const std::string& dir) {
    // A leftover is known by "spool" in its name alone, so the files a test makes for itself must
    // not contain that word.
    std::vector<std::string> left;
    for (const std::string& name : fixtures::files_in(dir)) {
        if (name.find("spool") != std::string::npos) {
            left.push_back(name);
        }
    }
    return left;
}

}  // namespace

TEST(CaptureSpool, KnowsCompressionByItsMagicBytesAlone) {
    // A beginning of a magic is not enough: one gzip byte or three zstd bytes count as no
    // compression. The empty case may hand over a null pointer with size 0, so the size has to be
    // looked at before the bytes.
    const struct {
        Bytes bytes;
        capture_spool::compression expected;
    } cases[] = {
        {{0x1f, 0x8b, 0x08, 0x00}, capture_spool::compression::gzip},
        {{0x28, 0xb5, 0x2f, 0xfd}, capture_spool::compression::zstd},
        {{0x28, 0xb5, 0x2f}, capture_spool::compression::none},  // cut before the magic ends
        {{0xd4, 0xc3, 0xb2, 0xa1}, capture_spool::compression::none},
        {{0x0a, 0x0d, 0x0d, 0x0a}, capture_spool::compression::none},
        {{0x1f}, capture_spool::compression::none},
        {{}, capture_spool::compression::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_spool::compression_of(c.bytes.data(), c.bytes.size()), c.expected)
            << testing::PrintToString(c.bytes);
    }

    // A name says nothing: a gzip file called .pcap is compressed, a capture called .gz is not.
    TempDir dir;
    fixtures::write_pcap(dir.file("plain.gz"), traffic());
    // Packs the very bytes of plain.gz, so the two files differ in compression and name, and each
    // name suggests the opposite of the content.
    write_bytes(dir.file("packed.pcap"), gzip(bytes_of_file(dir.file("plain.gz"))));
    EXPECT_TRUE(capture_spool::readable_as_is(dir.file("plain.gz")));
    EXPECT_FALSE(capture_spool::readable_as_is(dir.file("packed.pcap")));
    // Nothing ever opens this FIFO for writing, so a check that opened it for a blocking read
    // would hang here.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(capture_spool::readable_as_is(dir.file("fifo")));
    EXPECT_FALSE(capture_spool::readable_as_is("-"));
    EXPECT_TRUE(capture_spool::readable_as_is(dir.path()));  // the reader refuses it

    // For a file readable in place there is no copy: the object hands back the path it was given.
    const capture_spool as_is(dir.file("plain.gz"), dir.path());
    EXPECT_FALSE(as_is.spooled());
    EXPECT_EQ(as_is.read_path(), dir.file("plain.gz"));
}

TEST(CaptureSpool, HoldsTheDecompressedBytesUnderNoNameAndGoesWithTheObject) {
    TempDir dir;
    fixtures::write_pcapng(dir.file("x.pcapng"), traffic());
    // Kept as the reference for both the size and the content of the spool.
    const Bytes plain = bytes_of_file(dir.file("x.pcapng"));
    write_bytes(dir.file("x.zst"), zstd(plain));
    std::string read_path;
    {
        const capture_spool spool(dir.file("x.zst"), dir.path());
        ASSERT_TRUE(spool.spooled());
        EXPECT_EQ(spool.compressed(), capture_spool::compression::zstd);
        EXPECT_EQ(spool.size(), plain.size());
        EXPECT_TRUE(spool.ended_early().empty());
        // Copied out of the block, so that the path can be tried again once the spool object is
        // gone.
        read_path = spool.read_path();
        EXPECT_EQ(bytes_of_file(read_path), plain);
        // Checked while the spool is alive: its bytes could just be read through read_path, yet
        // the directory lists no file for it.
        EXPECT_EQ(spool_leftovers(dir.path()), std::vector<std::string>{});
        // The readers see the records of the capture and name it as the user did.
        capture_reader reader(read_path, capture_reader::read_path::direct_when_simple,
                              dir.file("x.zst"));
        // The third constructor argument is the name to report, apart from the path the bytes come
        // from. The reader is declared after the spool and so destroyed first, while the path can
        // still be read.
        EXPECT_EQ(reader.path(), dir.file("x.zst"));
        std::uint64_t n = 0;
        while (reader.next()) {
            ++n;
        }
        EXPECT_EQ(n, traffic().size());
    }
    // stat must fail now that the block has ended, which shows that the path was only good for the
    // lifetime of the object.
    struct stat st {};
    EXPECT_NE(::stat(read_path.c_str(), &st), 0) << "the spool outlived its object";
}

// Every way in gives the database of the uncompressed file, and leaves no spool behind.
struct WayIn {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    bool pcapng;
    // Null leaves the capture as it is, for the ways in where only the source cannot be read
    // twice.
    Bytes (*pack)(const Bytes&);
    // The command's arguments and input, with CAPTURE for the file holding the packed bytes.
    const char* feed;
};

// Found by GoogleTest through the argument's type; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const WayIn& c, std::ostream* os) {
    *os << c.name;
}

class CaptureReadOnce : public testing::TestWithParam<WayIn> {};

TEST_P(CaptureReadOnce, GivesTheDatabaseOfTheUncompressedFile) {
    const WayIn& c = GetParam();
    TempDir dir;
    const std::string plain = dir.file(c.pcapng ? "plain.pcapng" : "plain.pcap");
    if (c.pcapng) {
        fixtures::write_pcapng(plain, traffic());
    } else {
        fixtures::write_pcap(plain, traffic());
    }
    // The reference comes from a run on the plain file, not from stored data, so it follows
    // changes of the tables by itself. Each command starts in the temporary directory, where
    // relative outputs land and where leftovers are looked for.
    const CommandResult ref = fixtures::run_command("cd '" + dir.path() + "' && " +
                                                    binary_command("-o ref.sqlite3 " + plain));
    ASSERT_EQ(ref.exit_status, 0) << ref.err;

    const std::string packed = dir.file("packed");
    const Bytes bytes = bytes_of_file(plain);
    write_bytes(packed, c.pack ? c.pack(bytes) : bytes);
    std::string feed = c.feed;
    // Puts the path in place of the seven letters of CAPTURE until none is left: "- < CAPTURE"
    // becomes a redirection from the packed file. The path must not contain the word itself, or
    // the loop would find it again without end.
    for (std::size_t at; (at = feed.find("CAPTURE")) != std::string::npos;) {
        feed.replace(at, 7, packed);
    }
    std::string command = "cd '" + dir.path() + "' && ";
    // rfind with position 0 can only match at the start, so this asks whether feed begins with the
    // word.
    if (feed.rfind("FIFO", 0) == 0) {
        ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
        // Opening a FIFO for writing waits for a reader, so cat has to run in the background or
        // the program would never be started.
        command += "(cat '" + packed + "' > fifo &) && " + binary_command("-o db.sqlite3 fifo");
    } else if (feed.rfind("PIPE ", 0) == 0) {
        // Dropping the five characters of "PIPE " leaves the program's argument, "-" or
        // "/dev/stdin".
        command += "cat '" + packed + "' | " + binary_command("-o db.sqlite3 " + feed.substr(5));
    } else {
        command += binary_command("-o db.sqlite3 " + feed);
    }
    const CommandResult r = fixtures::run_command(command);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // An early-end warning goes with exit status 0, so the status alone would not show that a
    // stream was cut.
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("300 packets"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::dump_tables(dir.file("db.sqlite3")),
              fixtures::dump_tables(dir.file("ref.sqlite3")));
    EXPECT_EQ(spool_leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CaptureReadOnce,
    testing::Values(
        WayIn{"GzipFile", false, gzip, "CAPTURE"},
        WayIn{"GzipOfTwoMembers", false, gzip_two_members, "CAPTURE"},
        WayIn{"GzipPcapng", true, gzip, "CAPTURE"}, WayIn{"ZstdFile", false, zstd, "CAPTURE"},
        WayIn{"ZstdPcapng", true, zstd, "CAPTURE"},
        WayIn{"StandardInputFromAFile", false, nullptr, "- < CAPTURE"},
        WayIn{"StandardInputFromAPipe", true, nullptr, "PIPE -"},
        WayIn{"DevStdinFromAPipe", false, nullptr, "PIPE /dev/stdin"},
        WayIn{"GzipOnStandardInput", true, gzip, "PIPE -"}, WayIn{"Fifo", true, nullptr, "FIFO"},
        WayIn{"ZstdThroughAFifo", false, zstd, "FIFO"},
        // Read as the zstd and gzip tools read them.
        WayIn{"ZstdWithItsChecksum", false, zstd_checked, "CAPTURE"},
        WayIn{"ZstdAfterASkippableFrame", false, zstd_after_a_skippable_frame, "CAPTURE"},
        WayIn{"ZstdOfA2GiBWindow", true, zstd_long_window, "PIPE -"},
        WayIn{"GzipWithTrailingZeros", false, gzip_with_trailing_zeros, "CAPTURE"}),
    [](const testing::TestParamInfo<WayIn>& info) { return std::string(info.param.name); });

// A damaged stream: one line and exit 1 when it gave no capture, the early-end warning when
// it gave part of one.
struct DamagedStream {
    const char* name;
    // Takes the plain capture and returns the whole content of the damaged file, compression
    // included.
    Bytes (*damage)(const Bytes& plain);
    int exit_status;
    // Text that the first line of standard error must contain.
    const char* says;
};

void PrintTo(const DamagedStream& c, std::ostream* os) {
    *os << c.name;
}

class CaptureDamagedStream : public testing::TestWithParam<DamagedStream> {};

TEST_P(CaptureDamagedStream, EndsWithOneLineOrTheEarlyEndWarning) {
    const DamagedStream& c = GetParam();
    TempDir dir;
    fixtures::write_pcap(dir.file("plain.pcap"), traffic());
    write_bytes(dir.file("damaged"), c.damage(bytes_of_file(dir.file("plain.pcap"))));
    const CommandResult r = fixtures::run_command("cd '" + dir.path() + "' && " +
                                                  binary_command("-o db.sqlite3 damaged"));
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    const std::vector<std::string> lines = fixtures::lines_of(r.err);
    // Stops the test here when there is no output, since lines[0] is read next.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(lines[0].rfind("pcapstats: ", 0), 0u) << r.err;
    if (c.exit_status == 1) {
        // A stream that gave no capture must not leave a database behind, not even an empty one.
        EXPECT_EQ(lines.size(), 1u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
    } else {
        EXPECT_NE(lines[0].find("warning: damaged: capture ends early after record "),
                  std::string::npos)
            << r.err;
        // Some of the records, not all of them and not none.
        EXPECT_EQ(r.err.find(" 300 packets"), std::string::npos) << r.err;
        // The leading space matters: "120 packets" contains "0 packets" but not " 0 packets".
        EXPECT_EQ(r.err.find(" 0 packets"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file("db.sqlite3")));
    }
    EXPECT_EQ(spool_leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CaptureDamagedStream,
    testing::Values(DamagedStream{"GzipCutInTheMiddle",
                                  [](const Bytes& p) {
                                      Bytes z = gzip(p);
                                      z.resize(z.size() / 2);
                                      return z;
                                  },
                                  0, "the gzip stream is cut short"},
                    DamagedStream{"GzipCutInItsHeader",
                                  [](const Bytes& p) {
                                      Bytes z = gzip(p);
                                      z.resize(6);
                                      return z;
                                  },
                                  1, "damaged: the gzip stream is cut short"},
                    DamagedStream{"GzipWithGarbageAfterItsHeader",
                                  [](const Bytes& p) {
                                      Bytes z = gzip(p);
                                      for (std::size_t k = 10; k < z.size(); ++k) {
                                          z[k] = 0xff;
                                      }
                                      return z;
                                  },
                                  1, "damaged: the gzip stream is damaged: "},
                    DamagedStream{"ZstdCutInTheMiddle",
                                  [](const Bytes& p) {
                                      Bytes z = zstd_in_blocks(p);
                                      z.resize(z.size() / 2);
                                      return z;
                                  },
                                  0, "the zstd stream is cut short"},
                    // A member or frame whose bytes decompress but fail their check: none
                    // of its records is trusted.
                    DamagedStream{"GzipFailsItsCrc",
                                  [](const Bytes& p) {
                                      Bytes changed = p;
                                      changed[record_payload(p, 99) + 30] ^= 0x01;
                                      Bytes z = gzip_stored(changed);
                                      const Bytes good = gzip_stored(p);
                                      // Only the trailer's CRC-32 differs from the good one.
                                      std::copy(good.end() - 8, good.end(), z.end() - 8);
                                      return z;
                                  },
                                  1, "damaged: the gzip stream fails its CRC-32 check"},
                    DamagedStream{"GzipFailsItsLength",
                                  [](const Bytes& p) {
                                      Bytes z = gzip(p);
                                      z[z.size() - 1] ^= 0x01;
                                      return z;
                                  },
                                  1, "damaged: the gzip stream fails its length check"},
                    DamagedStream{"SecondGzipMemberFailsItsCrc",
                                  [](const Bytes& p) {
                                      Bytes z = gzip_two_members(p);
                                      z[z.size() - 8] ^= 0x01;
                                      return z;
                                  },
                                  1, "damaged: the gzip stream fails its CRC-32 check"},
                    DamagedStream{"ZstdFailsItsChecksum",
                                  [](const Bytes& p) {
                                      Bytes z = zstd_checked(p);
                                      z[z.size() - 1] ^= 0x01;
                                      return z;
                                  },
                                  1, "damaged: the zstd stream fails its content checksum"},
                    DamagedStream{"ZstdMagicAndGarbage",
                                  [](const Bytes&) {
                                      return Bytes{0x28, 0xb5, 0x2f, 0xfd, 'g', 'a',
                                                   'r',  'b',  'a',  'g',  'e'};
                                  },
                                  1, "damaged: the zstd stream is damaged: "}),
    [](const testing::TestParamInfo<DamagedStream>& info) { return std::string(info.param.name); });

TEST(CaptureSpool, SignalDuringTheCopyLeavesNothingBehind) {
    TempDir dir;
    fixtures::write_pcap(dir.file("plain.pcap"), traffic());
    // The signal comes after 1 second and the writer holds the FIFO for 3, so the program is still
    // waiting for input then. $! is the background job running timeout, which passes TERM on to
    // the program.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The writer gives part of the capture and then holds the FIFO open, so that the run
    // is copying when the signal comes.
    const CommandResult r = fixtures::run_command(
        "cd '" + dir.path() + "' && ( (head -c 2000 plain.pcap; sleep 3) > fifo & ) && (" +
        binary_command("-o db.sqlite3 fifo") +
        " & pid=$!; sleep 1; kill -TERM $pid; wait $pid; echo status=$?)");
    // 143 is 128 + 15, the shell's status for an end by SIGTERM. It is echoed because the status
    // of wait would otherwise be lost to the test.
    EXPECT_NE(r.out.find("status=143"), std::string::npos) << r.out << r.err;
    // The full list is compared, so a half-written database fails the test as well as a spool.
    EXPECT_EQ(fixtures::files_in(dir.path()), (std::vector<std::string>{"fifo", "plain.pcap"}));
}

TEST(CaptureSpool, BatchReadsCompressedCapturesAsSingleRunsDo) {
    TempDir dir;
    fixtures::write_pcap(dir.file("a.pcap"), traffic());
    fixtures::write_pcapng(dir.file("b.pcapng"), traffic());
    write_bytes(dir.file("a.gz"), gzip(bytes_of_file(dir.file("a.pcap"))));
    write_bytes(dir.file("b.zst"), zstd(bytes_of_file(dir.file("b.pcapng"))));
    // Two jobs let both captures be unpacked at the same time. The output is a directory here,
    // with one database for each capture, named without .gz or .zst.
    const CommandResult batch = fixtures::run_command("cd '" + dir.path() + "' && " +
                                                      binary_command("-j 2 -o dbs a.gz b.zst"));
    ASSERT_EQ(batch.exit_status, 0) << batch.err;
    EXPECT_EQ(fixtures::lines_of(batch.out).size(), 2u) << batch.out;
    for (const std::string name : {"a", "b"}) {
        // The single run reads the uncompressed file, so the comparison covers the unpacking as
        // well as the batch mode. Its database lies outside dbs and cannot overwrite the one it is
        // compared with.
        const std::string plain = name == "a" ? "a.pcap" : "b.pcapng";
        const CommandResult single = fixtures::run_command(
            "cd '" + dir.path() + "' && " + binary_command("-o " + name + ".sqlite3 " + plain));
        ASSERT_EQ(single.exit_status, 0) << single.err;
        EXPECT_EQ(fixtures::dump_tables(dir.file("dbs/" + name + ".sqlite3")),
                  fixtures::dump_tables(dir.file(name + ".sqlite3")))
            << name;
    }
    // Looks in the output directory of the batch, not in the one holding the captures.
    EXPECT_EQ(spool_leftovers(dir.file("dbs")), std::vector<std::string>{});
}

// A merge reads compressed captures and standard input as a single run does, and gives the
// merge of the plain files byte for byte; a stream damaged part way abandons it.
TEST(CaptureSpool, MergeReadsCompressedCapturesAndStandardInput) {
    TempDir dir;
    std::vector<fixtures::RawRecord> attack = traffic();
    for (fixtures::RawRecord& r : attack) r.timestamp += std::chrono::microseconds(11111);
    fixtures::write_pcap(dir.file("base.pcap"), traffic());
    fixtures::write_pcapng(dir.file("attack.pcapng"), attack);
    write_bytes(dir.file("base.gz"), gzip(bytes_of_file(dir.file("base.pcap"))));
    write_bytes(dir.file("attack.zst"), zstd(bytes_of_file(dir.file("attack.pcapng"))));
    Bytes cut = gzip(bytes_of_file(dir.file("attack.pcapng")));
    cut.resize(cut.size() / 2);
    write_bytes(dir.file("cut.gz"), cut);
    auto merge = [&](const std::string& args) {
        return fixtures::run_command("cd '" + dir.path() + "' && " + binary_command(args));
    };
    ASSERT_EQ(merge("--merge attack.pcapng -o plain.pcap base.pcap").exit_status, 0);
    const std::string expected = fixtures::read_file(dir.file("plain.pcap"));
    struct merge_case {
        const char* args;
        const char* out;
    };
    for (const merge_case c :
         {merge_case{"--merge attack.zst -o m1.pcap base.gz", "m1.pcap"},
          merge_case{"--merge attack.zst -o m2.pcap - < base.gz", "m2.pcap"},
          merge_case{"--merge - -o m3.pcap base.pcap < attack.pcapng", "m3.pcap"}}) {
        const CommandResult r = merge(c.args);
        ASSERT_EQ(r.exit_status, 0) << c.args << r.err;
        const std::string name(c.out);
        EXPECT_EQ(r.out, name + "\n" + name.substr(0, name.size() - 5) + ".labels.csv\n");
        EXPECT_EQ(fixtures::read_file(dir.file(c.out)), expected) << c.args;
    }
    const CommandResult damaged = merge("--merge cut.gz -o m4.pcap base.pcap");
    EXPECT_EQ(damaged.exit_status, 1);
    EXPECT_EQ(damaged.err, "pcapstats: cut.gz: the gzip stream is cut short, merge abandoned\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("m4.pcap")));
    EXPECT_EQ(spool_leftovers(dir.path()), std::vector<std::string>{});
}

// A stream that fails its check leaves the database of an earlier run as it was.
TEST(CaptureSpool, StreamFailingItsCheckKeepsThePreviousDatabase) {
    TempDir dir;
    fixtures::write_pcap(dir.file("plain.pcap"), traffic());
    const Bytes plain = bytes_of_file(dir.file("plain.pcap"));
    // One changed byte in record 100; the CRC-32 of the capture as it was.
    Bytes changed = plain;
    changed[record_payload(plain, 99) + 30] ^= 0x01;
    Bytes z = gzip_stored(changed);
    const Bytes good = gzip_stored(plain);
    std::copy(good.end() - 8, good.end(), z.end() - 8);
    write_bytes(dir.file("x.gz"), z);
    ASSERT_EQ(fixtures::run_command("cd '" + dir.path() + "' && " +
                                    binary_command("-q -o db.sqlite3 plain.pcap"))
                  .exit_status,
              0);
    const std::string before = fixtures::dump_tables(dir.file("db.sqlite3"));
    const CommandResult r =
        fixtures::run_command("cd '" + dir.path() + "' && " + binary_command("-o db.sqlite3 x.gz"));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(fixtures::lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(fixtures::dump_tables(dir.file("db.sqlite3")), before);
}

namespace {

// A decompression bomb: a classic pcap header and `records` records of no bytes, which
// compress to almost nothing.
Bytes empty_records(std::size_t records) {
    Bytes pcap = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                  0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    pcap.resize(pcap.size() + 16 * records, 0);
    return pcap;
}

}  // namespace

// A stream inflating more than 1000 times its size stops with one line naming that limit,
// leaving nothing; --max-spool lets it through; in a batch only that capture fails. (Deflate
// cannot pass about 1032:1, so a gzip bomb meets the free-space check below instead.)
TEST(CaptureSpool, BombStopsAtTheRatioUnlessMaxSpoolAllowsIt) {
    TempDir dir;
    const Bytes bomb = empty_records(std::size_t{1} << 16);  // 1 MiB
    write_bytes(dir.file("bomb.zst"), zstd(bomb));
    ASSERT_LT(std::filesystem::file_size(dir.file("bomb.zst")) * 1000, bomb.size());
    fixtures::write_pcap(dir.file("good.pcap"), traffic());
    const auto run = [&](const std::string& args) {
        return fixtures::run_command("cd '" + dir.path() + "' && " + binary_command(args));
    };
    const CommandResult r = run("-o db.sqlite3 bomb.zst");
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(fixtures::lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("bomb.zst: decompression stopped at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("inflates more than 1000 times its compressed size"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--max-spool"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::files_in(dir.path()), (std::vector<std::string>{"bomb.zst", "good.pcap"}));

    const CommandResult allowed = run("--max-spool 2M -o db.sqlite3 bomb.zst");
    EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
    EXPECT_NE(allowed.err.find(" 65536 packets"), std::string::npos) << allowed.err;
    std::filesystem::remove(dir.file("db.sqlite3"));
    const CommandResult too_small = run("--max-spool 512K -o db.sqlite3 bomb.zst");
    EXPECT_EQ(too_small.exit_status, 1) << too_small.err;
    EXPECT_NE(too_small.err.find("past --max-spool 512.0 KiB"), std::string::npos) << too_small.err;

    const CommandResult batch = run("-j 2 -o dbs bomb.zst good.pcap");
    EXPECT_EQ(batch.exit_status, 1) << batch.err;
    EXPECT_NE(batch.err.find("2 captures: 1 written, 0 skipped, 1 failed"), std::string::npos)
        << batch.err;
    EXPECT_EQ(fixtures::files_in(dir.file("dbs")), std::vector<std::string>{"good.sqlite3"});
}

// On a file system of 8 MiB, a bomb let through by --max-spool stops before the file system
// is full, with a line that says so, and the other captures of its batch are written. The
// test mounts the file system in a namespace of its own, and skips where it may not.
TEST(CaptureSpool, BombOnASmallFileSystemStopsBeforeItIsFull) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("small"));
    if (fixtures::run_command("unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o "
                              "size=8m tmpfs " +
                              dir.file("small") + "'")
            .exit_status != 0) {
        GTEST_SKIP() << "cannot mount a file system here (unshare --user --mount)";
    }
    write_bytes(dir.file("bomb.gz"), gzip(empty_records(std::size_t{1} << 20)));  // 16 MiB
    fixtures::write_pcap(dir.file("a.pcap"), traffic());
    fixtures::write_pcap(dir.file("b.pcap"), traffic());
    std::filesystem::create_directory(dir.file("kept"));
    // What the run left on the small file system is listed and copied out before the
    // namespace, and the file system with it, goes.
    const CommandResult r = fixtures::run_command(
        "cd '" + dir.path() +
        "' && unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=8m tmpfs small "
        "&& " +
        binary_command("--max-spool 1G -j 1 -o small a.pcap bomb.gz b.pcap") +
        "; status=$?; ls -A small > listing; cp small/*.sqlite3 kept/; exit $status'");
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("bomb.gz: reading the capture into small stopped at "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("free for other files"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No space left"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 captures: 2 written, 0 skipped, 1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::read_file(dir.file("listing")), "a.sqlite3\nb.sqlite3\n");
    for (const std::string name : {"a", "b"}) {
        const CommandResult single =
            fixtures::run_command("cd '" + dir.path() + "' && " +
                                  binary_command("-q -o " + name + ".sqlite3 " + name + ".pcap"));
        ASSERT_EQ(single.exit_status, 0) << single.err;
        EXPECT_EQ(fixtures::dump_tables(dir.file("kept/" + name + ".sqlite3")),
                  fixtures::dump_tables(dir.file(name + ".sqlite3")));
    }
}

// Another run's export into the same directory removes the scratch files no run holds; the
// name the spool has for the moment before it is unlinked is none of them, or the capture
// would vanish under its run (a batch of two compressed captures lost one that way).
TEST(CaptureSpool, ItsNameIsNoneTheExportsCleaningTakes) {
    TempDir dir;
    std::string name = dir.file(capture_spool::kNameTemplate);
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(scratch_file::remove_stale(dir.path()), 0u);
    EXPECT_TRUE(std::filesystem::exists(name));
}
