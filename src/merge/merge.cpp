#include "merge/merge.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/output_path.h"
#include "decode/link_layer.h"
#include "pass/pcap_processor.h"
#include "read/capture_reader.h"
#include "store/capture_info.h"
#include "store/record_labels.h"

namespace {

// Path of a merged capture: the extension of the base file's name (not of a directory)
// becomes "_<stamp>.pcap"; `counter` above 1 is put before ".pcap". A leading dot marks a
// hidden file, not an extension.
std::string merged_capture_path(const std::string& base, const std::string& stamp, int counter) {
    const std::size_t name_start = base.find_last_of('/') + 1;  // 0 when there is no '/'
    std::size_t stem_end = base.find_last_of('.');
    if (stem_end == std::string::npos || stem_end <= name_start) {
        stem_end = base.size();
    }
    std::string path = base.substr(0, stem_end) + "_" + stamp;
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

// The name of a temporary file beside `path`: hidden, unique to this process and attempt,
// and short enough for its directory whenever `path` is.
std::string temporary_name(const std::string& path, int attempt) {
    return output_path::temporary_beside(
        path, std::to_string(::getpid()) + "-" + std::to_string(attempt));
}

// Creates a temporary file beside `path`, guarded by `guard`; `what` names it in errors.
// Refused before anything is written when `path` itself could never be made.
std::FILE* create_beside(const std::string& path, output_file& guard, const char* what) {
    if (const std::string problem = output_path::name_problem(path); !problem.empty()) {
        throw capture_error(path + ": cannot create the " + what + ": " + problem);
    }
    for (int attempt = 0;; ++attempt) {
        const int fd = guard.create(temporary_name(path, attempt));
        const int error = errno;
        if (fd >= 0) {
            std::FILE* file = ::fdopen(fd, "wb");
            if (file == nullptr) {
                ::close(fd);
                throw capture_error(path + ": cannot create the " + what + " (" +
                                    std::strerror(errno) + ")");
            }
            return file;
        }
        if (error != EEXIST || attempt == 10000) {
            throw capture_error(path + ": cannot create the " + what + " (" + std::strerror(error) +
                                ")");
        }
    }
}

// Writes records into a new pcap file and, when asked, the origin of each into its record
// file. An existing file is never replaced, and the files are removed again unless commit()
// succeeds, so that a failed merge leaves no partial output behind.
class merged_capture_writer {
  public:
    // The file is `output_path`, or when that is empty one named after the base capture.
    merged_capture_writer(const std::string& base_path, const std::string& output_path,
                          int link_type, int snaplen, bool labels, std::string attack_label)
        : snaplen_(static_cast<std::uint32_t>(snaplen)), attack_label_(std::move(attack_label)) {
        moment_ = merge_moment();
        base_path_ = base_path;
        output_path_ = output_path;
        first_ = output_path.empty() ? merged_capture_path(base_path, moment_, 1) : output_path;
        // Refused before anything is read; the rename at the end refuses it too, should the
        // file appear meanwhile.
        if (!output_path.empty()) {
            if (::access(output_path.c_str(), F_OK) == 0) throw_exists(output_path);
            if (labels && ::access(labels_path_of(output_path).c_str(), F_OK) == 0) {
                throw_exists(labels_path_of(output_path));
            }
        }
        // Written under hidden temporary names and renamed when complete, so that a merge
        // killed on the way never leaves a capture that looks finished.
        std::FILE* file = create_beside(first_, output_, "merged capture");
        path_ = output_.path();
        if (labels) {
            labels_file_ = create_beside(labels_path_of(first_), labels_, "record file");
            std::fprintf(labels_file_, "%s\n", record_labels::kRecordsHeader);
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
    const std::string& labels_path() const { return labels_path_; }

    // One record, of the attack capture or of the base.
    void write(const pcap_pkthdr& header, const std::uint8_t* data, bool attack) {
        pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, data);
        longest_ = std::max(longest_, header.caplen);
        ++records_;
        if (labels_file_ == nullptr) return;
        if (records_ > 1 && attack != run_attack_) end_run(records_ - 1);
        if (records_ == 1 || attack != run_attack_) {
            run_first_ = records_;
            run_attack_ = attack;
        }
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
        int error = errno;
        if (failed) {
            throw capture_error(first_ + ": cannot write the merged capture (" +
                                (error != 0 ? std::strerror(error) : "write error") + ")");
        }
        if (labels_file_ != nullptr) {
            if (records_ > 0) end_run(records_);
            const bool labels_failed = std::fflush(labels_file_) != 0 || std::ferror(labels_file_);
            error = errno;
            if (labels_failed) {
                throw capture_error(labels_path_of(first_) + ": cannot write the record file (" +
                                    (error != 0 ? std::strerror(error) : "write error") + ")");
            }
        }
        close();
        // Both names or neither: no signal comes between the two renames.
        const interrupt::held_back held;
        if (!output_path_.empty()) {
            if (!commit_both(output_path_)) {
                if (errno == EEXIST) {
                    throw_exists(::access(output_path_.c_str(), F_OK) == 0
                                     ? output_path_
                                     : labels_path_of(output_path_));
                }
                throw capture_error(output_path_ + ": cannot write the merged capture (" +
                                    std::strerror(errno) + ")");
            }
            return;
        }
        // The first name not taken yet: an existing capture is never replaced, and two merges
        // in the same second get names of their own.
        for (int counter = 1;; ++counter) {
            const std::string name = merged_capture_path(base_path_, moment_, counter);
            if (commit_both(name)) return;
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

    [[noreturn]] static void throw_exists(const std::string& path) {
        throw capture_error(path + ": already exists; a merge does not replace a file");
    }

    // The line of the run of records that ends with record `last`.
    void end_run(std::uint64_t last) {
        std::fprintf(labels_file_, "%llu,%llu,%s\n", static_cast<unsigned long long>(run_first_),
                     static_cast<unsigned long long>(last),
                     run_attack_ ? attack_label_.c_str() : record_labels::kBackground);
    }

    // Renames the capture to `name` and its record file beside it; false with errno set
    // when either is taken or cannot be renamed, and then both keep their temporary names.
    bool commit_both(const std::string& name) {
        if (!output_.commit_as(name, false)) return false;
        if (labels_.guarding()) {
            if (!labels_.commit_as(labels_path_of(name), false)) {
                const int error = errno;
                // Back to its temporary name, which no one else takes.
                ::rename(name.c_str(), path_.c_str());
                output_ = output_file(path_);
                errno = error;
                return false;
            }
            labels_path_ = labels_path_of(name);
        }
        path_ = name;
        return true;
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
        if (labels_file_ != nullptr) {
            std::fclose(labels_file_);
            labels_file_ = nullptr;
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
    std::uint64_t records_ = 0;

    // The record file: the run of records of one origin that the last record belongs to.
    std::string attack_label_;
    output_file labels_;
    std::string labels_path_;  // once committed
    std::FILE* labels_file_ = nullptr;
    std::uint64_t run_first_ = 0;
    bool run_attack_ = false;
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

std::string labels_path_of(const std::string& capture) {
    const std::size_t name_start = capture.find_last_of('/') + 1;  // 0 when there is no '/'
    std::size_t stem_end = capture.find_last_of('.');
    if (stem_end == std::string::npos || stem_end <= name_start) stem_end = capture.size();
    return capture.substr(0, stem_end) + ".labels.csv";
}

// Records are copied as stored, never decoded and rebuilt, so that every byte, length and
// timestamp of both captures survives the merge; an attack record placed or mapped differs
// only in its timestamp and in the bytes of the addresses and checksums that changed.
merge_result merge_captures(const std::string& base_path, const std::string& attack_path,
                            const std::string& output_path, const merge_reads& reads,
                            const merge_options& options) {
    const std::string& base_read = reads.base.empty() ? base_path : reads.base;
    capture_reader base(base_read, capture_reader::read_path::direct_when_simple, base_path);
    capture_reader attack(reads.attack.empty() ? attack_path : reads.attack,
                          capture_reader::read_path::direct_when_simple, attack_path);
    if (base.link_type() != attack.link_type()) {
        throw capture_error("cannot merge captures of different link types: " + base_path +
                            " has " + describe_link_type(base.link_type()) + ", " + attack_path +
                            " has " + describe_link_type(attack.link_type()));
    }
    if (options.map.maps_macs() && attack.link_type() != DLT_EN10MB) {
        throw capture_error("--map-mac maps Ethernet addresses, but " + attack_path + " has " +
                            describe_link_type(attack.link_type()));
    }
    int snaplen = std::max(pcap_snapshot(base.handle()), pcap_snapshot(attack.handle()));
    if (snaplen <= 0) {
        snaplen = 262144;
    }
    merged_capture_writer writer(base_path, output_path, base.link_type(), snaplen,
                                 options.write_labels, options.attack_label);

    bool base_left = base.next();
    bool attack_left = attack.next();
    const std::int64_t base_first = base_left ? base.current().timestamp.count() : 0;
    const std::int64_t attack_first = attack_left ? attack.current().timestamp.count() : 0;

    // One offset for every attack record, so that they keep their spacing.
    std::int64_t offset = 0;
    if (options.at && attack_left) {
        std::int64_t base_latest = base_first;
        if (options.at->what != capture_moment::kind::absolute) {
            if (!base_left) {
                throw capture_error("--at: " + base_path +
                                    " holds no records to place the attack after");
            }
            if (options.at->what == capture_moment::kind::share) {
                // The base's duration: known only from all of its records.
                capture_reader overview(base_read, capture_reader::read_path::direct_when_simple,
                                        base_path);
                while (overview.next()) {
                }
                check_read_to_end(overview);
                base_latest = overview.latest_timestamp().count();
            }
        }
        const std::int64_t target = options.at->resolve(base_first, base_latest);
        offset = static_cast<std::int64_t>(static_cast<__int128>(target) - attack_first);
    }
    const bool rewrites = offset != 0 || !options.map.empty();
    std::vector<std::uint8_t> bytes;
    // The timestamp a placed attack record is merged and written with.
    auto attack_time = [&]() -> std::int64_t {
        const __int128 moved = static_cast<__int128>(attack.current().timestamp.count()) + offset;
        // A pcap record holds unsigned 32-bit seconds.
        constexpr __int128 kLast = static_cast<__int128>(UINT32_MAX) * 1000000 + 999999;
        if (moved < 0 || moved > kLast) {
            throw capture_error("--at moves record " + std::to_string(attack.records_read()) +
                                " of " + attack_path + " to " +
                                seconds_text(static_cast<std::int64_t>(moved)) +
                                " s since 1970, outside the times a pcap file holds");
        }
        return static_cast<std::int64_t>(moved);
    };
    auto write_attack = [&] {
        check_link_type(attack);
        const capture_record& r = attack.current();
        if (!rewrites) {
            writer.write(*r.header, r.data, true);
            return;
        }
        pcap_pkthdr header = *r.header;
        if (offset != 0) {
            const std::int64_t moved = attack_time();
            header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(moved / 1000000);
            header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(moved % 1000000);
        }
        bytes.assign(r.data, r.data + r.caplen);
        options.map.rewrite(r.link_type, bytes.data(), r.caplen);
        writer.write(header, bytes.data(), true);
    };

    // Two-way merge; on equal times the attack record goes first.
    while (base_left) {
        if (attack_left && (offset != 0 ? attack_time() : attack.current().timestamp.count()) <=
                               base.current().timestamp.count()) {
            write_attack();
            attack_left = attack.next();
        } else {
            check_link_type(base);
            writer.write(*base.current().header, base.current().data, false);
            base_left = base.next();
        }
    }
    check_read_to_end(base);
    while (attack_left) {
        write_attack();
        attack_left = attack.next();
    }
    check_read_to_end(attack);

    writer.commit();
    merge_result result{writer.path(), writer.labels_path(), {}};
    // Captures made on different days are often merged as they are by mistake.
    if (!options.at && base.records_read() > 0 && attack.records_read() > 0 &&
        (attack.latest_timestamp() < base.earliest_timestamp() ||
         attack.earliest_timestamp() > base.latest_timestamp())) {
        const std::int64_t to_start = base_first - attack_first;
        result.warning = attack_path + " (" + iso8601_utc(attack.earliest_timestamp().count()) +
                         " to " + iso8601_utc(attack.latest_timestamp().count()) + ") and " +
                         base_path + " (" + iso8601_utc(base.earliest_timestamp().count()) +
                         " to " + iso8601_utc(base.latest_timestamp().count()) +
                         ") do not overlap in time; an offset of " + (to_start >= 0 ? "+" : "") +
                         seconds_text(to_start) +
                         " s (--at +0) places the attack at the base's start";
    }
    return result;
}

std::string merge_captures(const std::string& base_path, const std::string& attack_path,
                           const std::string& output_path, const merge_reads& reads) {
    return merge_captures(base_path, attack_path, output_path, reads, merge_options{}).capture;
}

// The processor's operation of the merge: its capture is the base.
std::string pcap_processor::merge_pcaps(std::string pcap_path) {
    return merge_captures(filePath, pcap_path);
}
