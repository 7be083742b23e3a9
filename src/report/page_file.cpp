/*
 * Loads the library a page inlines and writes the finished page to disk. write_page sends literals
 * and the page's fields in document order through pending_file, which owns the temporary file's
 * descriptor and turns failed system calls into exceptions. Only commit gives the file its final
 * name, so an exception before it drops what was written.
 */
#include "report/page_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/output_file.h"
#include "common/output_path.h"
#include "report/report_assets.h"

namespace report {

std::string read_library(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) {
        text << in.rdbuf();
    }
    // A file that opens but yields no bytes is refused as well.
    if (!in || text.str().empty()) {
        throw std::runtime_error(path +
                                 ": cannot read Chart.js (install the Debian package "
                                 "libjs-chart.js)");
    }
    std::string library = text.str();
    // Searched in lower case because HTML tag names ignore case; the text returned keeps its own.
    std::string lower = library;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Inlined, such a text would end the script element early.
    if (lower.find("</script") != std::string::npos) {
        throw std::runtime_error(path + ": holds \"</script\" and cannot be inlined");
    }
    return library;
}

namespace {

// The temporary file next to the page; removed unless committed.
class pending_file {
  public:
    pending_file(const std::string& target, const std::string& what)
        : target_(target), what_(what) {
        // A name already taken leads to the next attempt, for process 42 from 42-0 up to 42-99.
        // Another error ends the loop with errno still set for fail().
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            // Its name fits whenever the page's does.
            fd_ = temp_.create(output_path::temporary_beside(
                target, std::to_string(::getpid()) + "-" + std::to_string(attempt)));
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            fail();
        }
    }
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    ~pending_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void write(std::string_view text) {
        while (!text.empty()) {
            // write may take only part of the text; that part is dropped from the front and the
            // rest sent again.
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A result of 0 sets no errno, so one is put in place for fail() to print.
                if (n == 0) errno = ENOSPC;
                fail();
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit() {
        const int fd = fd_;
        // Cleared before close, so that the destructor does not close the descriptor a second time
        // when fail() throws. The rename is tried only after close succeeds, so an error reported
        // that late keeps the earlier page.
        fd_ = -1;
        if (::close(fd) != 0 || !temp_.commit_as(target_, true)) {
            fail();
        }
    }

  private:
    [[noreturn]] void fail() {
        throw std::runtime_error(target_ + ": cannot write the " + what_ + ": " +
                                 std::strerror(errno));
    }

    std::string target_, what_;
    output_file temp_;  // removed unless renamed to the target
    int fd_ = -1;
};

}  // namespace

void write_page(const std::string& path, const page& p, const std::string& what) {
    pending_file file(path, what);
    file.write(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
    // Title, ids and data go in unescaped, so the caller must pass text fit for its place. The
    // data element precedes the scripts because inline scripts run as the parser meets them.
    file.write(p.title);
    file.write("</title>\n<style>\n");
    file.write(assets::kStyle);
    file.write("</style>\n</head>\n<body>\n<main id=\"");
    file.write(p.root_id);
    file.write("\"></main>\n<script type=\"application/json\" id=\"");
    file.write(p.data_id);
    file.write("\">");
    file.write(p.data);
    file.write("</script>\n");
    for (std::string_view script : p.scripts) {
        file.write("<script>\n");
        file.write(script);
        file.write("\n</script>\n");
    }
    file.write("</body>\n</html>\n");
    file.commit();
}

}  // namespace report
