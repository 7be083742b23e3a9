#include "report/address_report.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/saturating.h"
#include "export/statistics_db.h"

namespace {

// `value` in fixed notation with six significant digits: no exponent however small or large.
std::string fixed_text(double value) {
    if (value == 0 || !std::isfinite(value)) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
    const int whole_digits = static_cast<int>(std::floor(std::log10(std::fabs(value)))) + 1;
    const int decimals = std::clamp(6 - whole_digits, 0, 60);
    char text[128];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    // Trailing zeros add nothing, as in the default notation.
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

}  // namespace

std::string format_address_report(const address_report_figures& f, number_style style) {
    auto number = [style](float v) {
        if (style == number_style::fixed) {
            return fixed_text(v);
        }
        std::ostringstream out;
        out << v;
        return out.str();
    };
    // Units where the fixed notation adds them; the default keeps the lines as they were.
    const std::string per_second = style == number_style::fixed ? " packets/s" : "";
    std::ostringstream out;
    out << "\n"
        << "Capture duration: " << number(f.durationSeconds) << " seconds\n"
        << "Capture duration (HH:MM:SS.mmmmmm): " << duration_text(f.durationMicroseconds) << "\n"
        << "#Packets: " << f.packets << "\n"
        << "\n";
    if (!f.address.empty()) {
        const entry_ipStat& e = f.host;
        const ip_stats s = host_rates(e, f.durationSeconds);
        out << "\n----- STATS FOR IP ADDRESS [" << f.address << "] -------\n"
            << "\n"
            << "KBytes sent: " << number(e.kbytes_sent) << "\n"
            << "KBytes received: " << number(e.kbytes_received) << "\n"
            << "Packets sent: " << e.pkts_sent << "\n"
            << "Packets received: " << e.pkts_received << "\n\n"
            << "Bandwidth IN: " << number(s.bandwidthKBitsIn) << " kbit/s\n"
            << "Bandwidth OUT: " << number(s.bandwidthKBitsOut) << " kbit/s\n"
            << "Packets per second IN: " << number(s.packetPerSecondIn) << per_second << "\n"
            << "Packets per second OUT: " << number(s.packetPerSecondOut) << per_second << "\n"
            << "Avg Packet Size Sent: " << number(s.AvgPacketSizeSent) << " kbytes\n"
            << "Avg Packet Size Received: " << number(s.AvgPacketSizeRecv) << " kbytes\n";
    }
    return out.str();
}

namespace {

// Microseconds of a stored "YYYY-MM-DD HH:MM:SS.UUUUUU" counted as if it were UTC: the
// difference of two such texts is exact unless the local clock was changed in between.
std::optional<std::int64_t> calendar_microseconds(const std::string& text) {
    std::tm t{};
    int micros = 0;
    int used = 0;
    // %n stores how many characters were consumed and does not count as a conversion, so 7 means
    // that the date, time and fraction were all read. Comparing `used` with the length rejects
    // text that goes on after the fraction.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%6d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &micros, &used) != 7 ||
        static_cast<std::size_t>(used) != text.size()) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2. timegm
    // then applies no time zone or daylight saving shift.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&t)) * 1000000 + micros;
}

// The duration in microseconds from the stored timestamp texts, or, when they cannot be
// read or disagree with the stored seconds (a change of the local clock in between, a time
// stored as a plain count), from the seconds.
std::int64_t stored_duration(float seconds, const std::string& first, const std::string& last) {
    const auto a = calendar_microseconds(first);
    const auto b = calendar_microseconds(last);
    // The texts are preferred because a float loses microseconds on long captures: near 100000
    // seconds its steps are about 0.008. They must still agree with it to within a second. If the
    // clock was set forward an hour, they are some 3600 seconds off and the stored seconds win.
    if (a && b && std::fabs(static_cast<double>(*b - *a) * 1e-6 - seconds) < 1.0) {
        return *b - *a;
    }
    return static_cast<std::int64_t>(std::llround(static_cast<double>(seconds) * 1e6));
}

}  // namespace

address_report_figures read_address_report(const std::string& database,
                                           const std::string& address) {
    address_report_figures f;
    f.address = address;
    try {
        SQLite::Database db = statistics_db::openForReading(database);
        SQLite::Statement file(db,
                               "SELECT packetCount, captureDuration, timestampFirstPacket, "
                               "timestampLastPacket FROM file_statistics LIMIT 1");
        if (!file.executeStep()) {
            throw std::runtime_error(database + ": the table file_statistics is empty");
        }
        f.packets = file.getColumn(0).getInt64();
        // The seconds are stored as the text of the float they were, which reads back as it.
        f.durationSeconds = static_cast<float>(file.getColumn(1).getDouble());
        f.durationMicroseconds = stored_duration(f.durationSeconds, file.getColumn(2).getString(),
                                                 file.getColumn(3).getString());
        if (!address.empty()) {
            SQLite::Statement host(db,
                                   "SELECT pktsSent, pktsReceived, kbytesSent, kbytesReceived "
                                   "FROM ip_statistics WHERE ipAddress = ?");
            host.bind(1, address);
            if (!host.executeStep()) {
                throw std::runtime_error(address + ": no such address in " + database +
                                         " (--report)");
            }
            f.host.pkts_sent = static_cast<long>(host.getColumn(0).getInt64());
            f.host.pkts_received = static_cast<long>(host.getColumn(1).getInt64());
            f.host.kbytes_sent = static_cast<float>(host.getColumn(2).getDouble());
            f.host.kbytes_received = static_cast<float>(host.getColumn(3).getDouble());
        }
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(database +
                                 ": cannot read the report from the database: " + e.what());
    }
    return f;
}

address_report_figures store_address_figures(statistics& stats, const std::string& address) {
    address_report_figures f;
    f.durationSeconds = stats.getCaptureDurationSeconds();
    // Saturating as the store's own duration: only timestamps beyond any capture's overflow.
    f.durationMicroseconds = saturating_sub(to_microseconds(stats.lastPacketTime()).count(),
                                            to_microseconds(stats.firstPacketTime()).count());
    f.packets = stats.getPacketCount();
    if (!address.empty()) {
        f.host = stats.ipStatistics().at(address);
        f.address = address;
    }
    return f;
}

void statistics::printStats(std::string ipAddress) {
    address_report_figures f;
    f.durationSeconds = getCaptureDurationSeconds();
    f.durationMicroseconds = captureDurationMicroseconds();
    f.packets = packetCount;
    if (!ipAddress.empty()) {
        f.host = host(addresses.intern(ipAddress));
        f.address = std::move(ipAddress);
    }
    std::cout << format_address_report(f);
}
