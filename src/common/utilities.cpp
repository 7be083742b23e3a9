#include "common/utilities.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a base-10 number the way strtol does (leading white space, one optional sign,
// digits up to the first non-digit, rest ignored). False when there is no digit or the
// number does not fit a signed 32-bit integer.
bool read_decimal(const char* begin, long long& out) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = value;
    return true;
}

// A plain dotted quad, the usual text, in one pass: four fields of one to nine digits
// separated by three dots, which read as the general loop of convertIPv4toArray reads
// them and always fit. False, with `IP_bytes` untouched, for any other text.
bool read_plain_dotted_quad(const std::string& text, std::uint16_t IP_bytes[4]) {
    std::uint32_t fields[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    std::size_t digits = 0;
    for (const char ch : text) {
        if (ch >= '0' && ch <= '9') {
            if (++digits > 9) {
                return false;
            }
            fields[k] = fields[k] * 10 + static_cast<std::uint32_t>(ch - '0');
        } else if (ch == '.' && digits > 0 && k < 3) {
            ++k;
            digits = 0;
        } else {
            return false;
        }
    }
    if (k != 3 || digits == 0) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        IP_bytes[i] = static_cast<std::uint16_t>(fields[i]);
    }
    return true;
}

}  // namespace

void split_str(const std::string& s, char delim, std::vector<std::string>& v) {
    std::size_t found = s.find(delim);
    if (found == std::string::npos) {
        return;
    }
    std::size_t start = 0;
    while (found != std::string::npos) {
        v.push_back(s.substr(start, found - start));
        start = found + 1;
        found = s.find(delim, start);
    }
    v.push_back(s.substr(start));
}

const std::string& getIPv4Class(const std::string& ipAddress) {
    static const std::string unknown = "Unknown", a = "A", aPrivate = "A-private",
                             aUnused = "A-unused", b = "B", bPrivate = "B-private", c = "C",
                             cPrivate = "C-private", d = "D", e = "E";
    // The first two fields, split at '.', read in place: strtoll stops at the '.' that ends
    // a field, so each reads as it would on its own, and nothing is allocated.
    const std::size_t firstDot = ipAddress.find('.');
    if (firstDot == std::string::npos) {
        return unknown;
    }
    long long b1 = 0;
    long long b2 = 0;
    if (!read_decimal(ipAddress.c_str(), b1) ||
        !read_decimal(ipAddress.c_str() + firstDot + 1, b2)) {
        return unknown;
    }
    if (b1 >= 1 && b1 <= 126) {
        return b1 == 10 ? aPrivate : a;
    }
    if (b1 == 127) {
        return aUnused;
    }
    if (b1 >= 128 && b1 <= 191) {
        return (b1 == 172 && b2 >= 16 && b2 <= 31) ? bPrivate : b;
    }
    if (b1 >= 192 && b1 <= 223) {
        return (b1 == 192 && b2 == 168) ? cPrivate : c;
    }
    if (b1 >= 224 && b1 <= 239) {
        return d;
    }
    if (b1 >= 240 && b1 <= 254) {
        return e;
    }
    return unknown;
}

void convertIPv4toArray(const std::string& IP, std::uint16_t IP_bytes[4]) {
    if (read_plain_dotted_quad(IP, IP_bytes)) {
        return;
    }
    // Reads the fields in place rather than through split_str, which allocates: this runs
    // for every checked TCP segment. strtoll stops at the '.' that ends a field, so each
    // field reads exactly as it would on its own.
    std::size_t start = IP.find('.') == std::string::npos ? std::string::npos : 0;
    for (std::size_t k = 0; k < 4; ++k) {
        IP_bytes[k] = 0;
        if (start == std::string::npos) {
            continue;
        }
        std::size_t field_end = IP.find('.', start);
        if (field_end == std::string::npos) {
            field_end = IP.size();
        }
        const char* begin = IP.c_str() + start;
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(begin, &end, 10);
        if (end != begin && end <= IP.c_str() + field_end && errno != ERANGE && value >= INT_MIN &&
            value <= INT_MAX) {
            IP_bytes[k] = static_cast<std::uint16_t>(value);
        }
        start = field_end == IP.size() ? std::string::npos : field_end + 1;
    }
}
