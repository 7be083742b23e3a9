#include "merge/merge.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/output_file.h"
#include "common/output_path.h"
#include "decode/link_layer.h"
#include "pass/pcap_processor.h"
#include "read/capture_reader.h"

namespace {

// Path of a merged capture: the extension of the base file's name (not of a directory)
// becomes "_<moment>.pcap"; `counter` above 1 is put before ".pcap". A leading dot marks a
// hidden file, not an extension.
std::string merged_capture_path(const std::string& base, const std::string& moment, int counter) {
    const std::size_t name_start = base.find_last_of('/') + 1;  // 0 when there is no '/'
    std::size_t stem_end = base.find_last_of('.');
    if (stem_end == std::string::npos || stem_end <= name_start) {
        stem_end = base.size();
    }
    std::string path = base.substr(0, stem_end) + "_" + moment;
    if (counter > 1) {
        path += "-" + std::to_string(counter);
    }
    return path + ".pcap";
}

// The local time of the merge as it appears in the merged file's name.
std::string merge_moment() {
    std::time_t curr_time = std::time(nullptr);
    std::tm now{};
    localtime_r(&curr_time, &now);
    char buff[64] = {0};
    std::strftime(buff, sizeof buff, "%Y%m%d-%H%M%S", &now);
    return buff;
}

// Writes records unchanged into a new pcap file. An existing capture is never replaced, and
// the file is removed again unless commit() succeeds, so that a failed merge leaves no
// partial output behind.
class merged_capture_writer {
  public:
    // The file is `output_path`, or when that is empty one named after the base capture.
    merged_capture_writer(const std::string& base_path, const std::string& output_path,
                          int link_type, int snaplen)
        : snaplen_(static_cast<std::uint32_t>(snaplen)) {
        moment_ = merge_moment();
        base_path_ = base_path;
        output_path_ = output_path;
        first_ = output_path.empty() ? merged_capture_path(base_path, moment_, 1) : output_path;
        // Refused before anything is read; the rename at the end refuses it too, should the
        // file appear meanwhile.
        if (!output_path.empty() && ::access(output_path.c_str(), F_OK) == 0) {
            throw_exists();
        }
        // Written under a hidden temporary name and renamed when complete, so that a merge
        // killed on the way never leaves a capture that looks finished.
        // Its temporary name fits whenever the final one does.
        if (const std::string problem = output_path::name_problem(first_); !problem.empty()) {
            throw capture_error(first_ + ": cannot create the merged capture: " + problem);
        }
        std::FILE* file = nullptr;
        for (int attempt = 0; file == nullptr; ++attempt) {
            path_ = output_path::temporary_beside(
                first_, std::to_string(::getpid()) + "-" + std::to_string(attempt));
            const int fd = output_.create(path_);
            const int error = errno;
            if (fd >= 0) {
                file = ::fdopen(fd, "wb");
                if (file == nullptr) {
                    ::close(fd);
                    throw capture_error(first_ + ": cannot create the merged capture (" +
                                        std::strerror(errno) + ")");
                }
            } else if (error != EEXIST || attempt == kMaxCounter) {
                throw capture_error(first_ + ": cannot create the merged capture (" +
                                    std::strerror(error) + ")");
            }
        }
        dead_ = pcap_open_dead(link_type, snaplen);
        if (dead_ != nullptr) {
            dumper_ = pcap_dump_fopen(dead_, file);
        }
        if (dumper_ == nullptr) {
            const std::string reason = dead_ != nullptr ? pcap_geterr(dead_) : "out of memory";
            std::fclose(file);
            close();
            throw capture_error(first_ + ": cannot write the merged capture (" + reason + ")");
        }
    }

    ~merged_capture_writer() { close(); }
    merged_capture_writer(const merged_capture_writer&) = delete;
    merged_capture_writer& operator=(const merged_capture_writer&) = delete;

    const std::string& path() const { return path_; }

    void write(const capture_record& record) {
        pcap_dump(reinterpret_cast<u_char*>(dumper_), record.header, record.data);
        longest_ = std::max(longest_, record.caplen);
    }

    // pcap_dump reports nothing, so a full disk only shows in the stream's state here.
    // An interface of a pcapng file may have kept more than the snapshot length the file
    // header was written with; the header then says the longest record's length, or
    // readers would cut those records to it.
    void commit() {
        std::FILE* file = pcap_dump_file(dumper_);
        bool failed = pcap_dump_flush(dumper_) != 0;
        if (!failed && longest_ > snaplen_) {
            failed = std::fseek(file, kSnaplenOffset, SEEK_SET) != 0 ||
                     std::fwrite(&longest_, sizeof longest_, 1, file) != 1 ||
                     std::fflush(file) != 0;
        }
        failed = failed || std::ferror(file);
        const int error = errno;
        if (failed) {
            throw capture_error(first_ + ": cannot write the merged capture (" +
                                (error != 0 ? std::strerror(error) : "write error") + ")");
        }
        close();
        if (!output_path_.empty()) {
            if (!output_.commit_as(output_path_, false)) {
                if (errno == EEXIST) throw_exists();
                throw capture_error(output_path_ + ": cannot write the merged capture (" +
                                    std::strerror(errno) + ")");
            }
            path_ = output_path_;
            return;
        }
        // The first name not taken yet: an existing capture is never replaced, and two merges
        // in the same second get names of their own.
        for (int counter = 1;; ++counter) {
            const std::string name = merged_capture_path(base_path_, moment_, counter);
            if (output_.commit_as(name, false)) {
                path_ = name;
                return;
            }
            if (errno != EEXIST || counter == kMaxCounter) {
                throw capture_error(name + ": cannot write the merged capture (" +
                                    std::strerror(errno) + ")");
            }
        }
    }

  private:
    static constexpr int kMaxCounter = 10000;
    // Where the snapshot length is in a pcap file header, written in host byte order.
    static constexpr long kSnaplenOffset = 16;

    [[noreturn]] void throw_exists() const {
        throw capture_error(output_path_ + ": already exists; a merge does not replace a file");
    }

    void close() {
        if (dumper_ != nullptr) {
            pcap_dump_close(dumper_);
            dumper_ = nullptr;
        }
        if (dead_ != nullptr) {
            pcap_close(dead_);
            dead_ = nullptr;
        }
    }

    std::string base_path_;
    std::string output_path_;  // empty: named after the base capture
    std::string moment_;
    std::string first_;   // the name errors give: the one a merge takes when it is free
    std::string path_;    // the temporary name until committed, then the merged capture's
    output_file output_;  // removed unless committed
    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::uint32_t snaplen_;
    std::uint32_t longest_ = 0;  // captured length of the longest record written
};

// A record of another link type than its capture's first (an interface of a pcapng file)
// cannot go into a pcap file, which has one link type for all records.
void check_link_type(const capture_reader& reader) {
    if (reader.current().link_type != reader.link_type()) {
        throw capture_error("cannot merge a capture of several link types: " + reader.path() +
                            " has " + describe_link_type(reader.link_type()) + " and " +
                            describe_link_type(reader.current().link_type));
    }
}

void check_read_to_end(const capture_reader& reader) {
    if (reader.ended_with_error()) {
        throw capture_error(reader.path() + ": read error, merge abandoned (" +
                            reader.error_text() + ")");
    }
}

}  // namespace

// Records are copied as stored, never decoded and rebuilt, so that every byte, length and
// timestamp of both captures survives the merge.
std::string merge_captures(const std::string& base_path, const std::string& attack_path,
                           const std::string& output_path, const merge_reads& reads) {
    capture_reader base(reads.base.empty() ? base_path : reads.base,
                        capture_reader::read_path::direct_when_simple, base_path);
    capture_reader attack(reads.attack.empty() ? attack_path : reads.attack,
                          capture_reader::read_path::direct_when_simple, attack_path);
    if (base.link_type() != attack.link_type()) {
        throw capture_error("cannot merge captures of different link types: " + base_path +
                            " has " + describe_link_type(base.link_type()) + ", " + attack_path +
                            " has " + describe_link_type(attack.link_type()));
    }
    int snaplen = std::max(pcap_snapshot(base.handle()), pcap_snapshot(attack.handle()));
    if (snaplen <= 0) {
        snaplen = 262144;
    }
    merged_capture_writer writer(base_path, output_path, base.link_type(), snaplen);

    // Two-way merge; on equal times the attack record goes first.
    bool base_left = base.next();
    bool attack_left = attack.next();
    while (base_left) {
        if (attack_left && attack.current().timestamp <= base.current().timestamp) {
            check_link_type(attack);
            writer.write(attack.current());
            attack_left = attack.next();
        } else {
            check_link_type(base);
            writer.write(base.current());
            base_left = base.next();
        }
    }
    check_read_to_end(base);
    while (attack_left) {
        check_link_type(attack);
        writer.write(attack.current());
        attack_left = attack.next();
    }
    check_read_to_end(attack);

    writer.commit();
    return writer.path();
}

// The processor's operation of the merge: its capture is the base.
std::string pcap_processor::merge_pcaps(std::string pcap_path) {
    return merge_captures(filePath, pcap_path);
}
