// Deterministic generator of Ethernet captures built with libtins.
//
//   make_capture sample OUT
//       the small capture shipped as data/sample.pcap
//   make_capture large OUT --packets N [--disorder PERCENT] [--seed S]
//       the large benchmark capture
//   make_capture long OUT --copies K [--packets N] [--disorder PERCENT] [--seed S]
//       the large capture K times over, each copy starting after the previous one ends:
//       the same hosts, K times the packets
//   make_capture flood OUT [--packets N] [--seed S]
//       a SYN flood where every packet comes from a new spoofed IPv4 source
//   make_capture damaged OUT [--packets N] [--seed S]
//       the large capture with every record cut to the first 13 bytes of its Ethernet
//       header, captured whole (its original length 13 as well): no outermost header in
//       it can be parsed
//
// The output is byte-identical on every platform: the random numbers come from our own
// fixed-seed generator (the standard distributions differ between library versions), no
// floating point decides anything, and the pcap file is written here in little-endian
// order with the exact microsecond timestamps rather than through the host-order writer.

#include <tins/tins.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Tins::EthernetII;
using Tins::IP;
using Tins::IPv6;
using Tins::TCP;
using Tins::UDP;

// 2024-03-01 12:00:00 UTC
constexpr std::uint64_t kStartMicros = 1709294400ULL * 1000000ULL;

// splitmix64: tiny, fast and identical everywhere.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n) by multiply-shift; the tiny bias does not matter here.
    std::uint32_t below(std::uint32_t n) {
        return static_cast<std::uint32_t>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32);
    }
    // Uniform in [lo, hi].
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
    bool percent(std::uint32_t p) { return below(100) < p; }

  private:
    std::uint64_t state_;
};

// Writes a classic pcap file (microsecond timestamps, Ethernet link type).
class PcapFile {
  public:
    explicit PcapFile(const std::string& path)
        : path_(path), file_(std::fopen(path.c_str(), "wb")) {
        if (!file_) {
            throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
        }
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        std::uint8_t header[24];
        put32(header, 0xA1B2C3D4);
        put16(header + 4, 2);
        put16(header + 6, 4);
        put32(header + 8, 0);   // time zone offset
        put32(header + 12, 0);  // timestamp accuracy
        put32(header + 16, 65535);
        put32(header + 20, 1);  // Ethernet
        put(header, sizeof header);
    }
    ~PcapFile() {
        if (file_) std::fclose(file_);
    }
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // From now on every record holds at most the first `bytes` bytes of its frame, and
    // says so as its original length too.
    void keep_first(std::size_t bytes) { keep_ = bytes; }

    void write(std::uint64_t micros, const Bytes& frame) {
        const std::size_t size = keep_ != 0 && frame.size() > keep_ ? keep_ : frame.size();
        std::uint8_t record[16];
        put32(record, static_cast<std::uint32_t>(micros / 1000000));
        put32(record + 4, static_cast<std::uint32_t>(micros % 1000000));
        put32(record + 8, static_cast<std::uint32_t>(size));
        put32(record + 12, static_cast<std::uint32_t>(size));
        put(record, sizeof record);
        put(frame.data(), size);
        ++packets_;
    }

    // Flushes and closes; a short write or a failing close is an error, not a success.
    void close() {
        std::FILE* f = file_;
        file_ = nullptr;
        bool failed = std::ferror(f) != 0;
        failed = std::fclose(f) != 0 || failed;
        if (failed) {
            throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
        }
    }
    std::uint64_t packets() const { return packets_; }

  private:
    static void put16(std::uint8_t* p, std::uint16_t v) {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
    }
    static void put32(std::uint8_t* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void put(const void* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) {
            throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
        }
    }

    std::string path_;
    std::FILE* file_;
    std::uint64_t packets_ = 0;
    std::size_t keep_ = 0;  // 0: whole frames
};

// ---------------------------------------------------------------------------------------
// Hosts and frames shared by both captures

// One address as seen at the capture point: `mac` is the MAC its frames carry on this
// link (the router's for anything routed), `ttl` the TTL or hop limit its packets arrive
// with.
struct Host {
    std::string ip;
    bool v6 = false;
    Tins::HWAddress<6> mac;
    std::uint8_t ttl = 64;
    std::uint16_t ip_id = 0;  // next IPv4 identification
};

Tins::HWAddress<6> mac_of(std::uint64_t v) {
    std::uint8_t b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (5 - i)));
    return Tins::HWAddress<6>(b);
}

// Multicast destinations map to their group MAC.
Tins::HWAddress<6> dst_mac(const Host& dst) {
    if (!dst.v6) {
        Tins::IPv4Address a(dst.ip);
        if (a.is_multicast()) {
            std::uint32_t host_order = Tins::Endian::be_to_host(static_cast<std::uint32_t>(a));
            return mac_of(0x01005E000000ULL | (host_order & 0x7FFFFF));
        }
    }
    return dst.mac;
}

// Wraps a transport PDU into Ethernet and IP headers between two hosts and serialises it;
// libtins fills in lengths and checksums and pads short frames to 60 bytes.
Bytes frame(Host& src, const Host& dst, const Tins::PDU& l4, std::uint8_t tos = 0,
            bool dont_fragment = true) {
    EthernetII eth(dst_mac(dst), src.mac);
    if (src.v6) {
        IPv6 ip(dst.ip, src.ip);
        ip.hop_limit(src.ttl);
        ip.traffic_class(tos);
        return (eth / ip / l4).serialize();
    }
    IP ip(dst.ip, src.ip);
    ip.ttl(src.ttl);
    ip.tos(tos);
    ip.id(src.ip_id++);
    if (dont_fragment) ip.flags(IP::DONT_FRAGMENT);
    return (eth / ip / l4).serialize();
}

// Offset of the TCP checksum in a serialised Ethernet/IPv4/TCP frame.
std::size_t tcp_checksum_offset(const Bytes& f) {
    return 14 + (f[14] & 0x0F) * 4 + 16;
}

// Deterministic filler for encrypted or binary payloads.
const Bytes& noise() {
    static const Bytes bytes = [] {
        Rng r(0x6E6F697365);
        Bytes b(1 << 16);
        for (auto& x : b) x = static_cast<std::uint8_t>(r.next());
        return b;
    }();
    return bytes;
}

Tins::RawPDU noise_payload(Rng& rng, std::size_t size) {
    std::size_t off = rng.below(static_cast<std::uint32_t>(noise().size() - size));
    return Tins::RawPDU(noise().data() + off, static_cast<std::uint32_t>(size));
}

Tins::RawPDU text_payload(const std::string& s) {
    return Tins::RawPDU(reinterpret_cast<const std::uint8_t*>(s.data()),
                        static_cast<std::uint32_t>(s.size()));
}

// SYN option sets of the common stacks.
enum class Stack { linux_, windows, macos, bare };

void add_nop(TCP& t) {
    t.add_option(TCP::option(TCP::NOP));
}

void syn_options(TCP& t, Stack s, std::uint16_t mss, std::uint8_t wscale, bool timestamps,
                 std::uint32_t tsval, std::uint32_t tsecr) {
    switch (s) {
        case Stack::linux_:
            t.mss(mss);
            t.sack_permitted();
            if (timestamps) {
                t.timestamp(tsval, tsecr);
            } else {
                add_nop(t);
                add_nop(t);
            }
            add_nop(t);
            t.winscale(wscale);
            break;
        case Stack::windows:
            t.mss(mss);
            add_nop(t);
            t.winscale(wscale);
            add_nop(t);
            add_nop(t);
            t.sack_permitted();
            break;
        case Stack::macos:
            t.mss(mss);
            add_nop(t);
            t.winscale(wscale);
            add_nop(t);
            add_nop(t);
            t.timestamp(tsval, tsecr);
            t.sack_permitted();
            break;
        case Stack::bare:
            t.mss(mss);
            break;
    }
}

// ---------------------------------------------------------------------------------------
// The sample capture: a small home/office network over five seconds

struct Event {
    std::uint64_t at;  // microseconds after the start
    std::uint32_t order;
    Bytes bytes;
};

class Sample {
  public:
    std::vector<Event> events;
    Rng rng{20240301};

    void add(std::uint64_t at, Bytes b) {
        events.push_back({at, static_cast<std::uint32_t>(events.size()), std::move(b)});
    }
};

// One side of a TCP connection.
struct Side {
    Host* host;
    std::uint16_t port;
    Stack stack;
    std::uint16_t syn_window;
    std::uint16_t mss;
    std::uint8_t wscale;
    std::uint16_t window;  // window field of later segments (scaled)
    std::uint32_t seq = 0;
    std::uint32_t tsval = 0;
};

// A TCP connection between a client and a server; every call emits frames at the given
// time (microseconds after the start) and returns the time of its last frame.
class TcpConn {
  public:
    TcpConn(Sample& s, Side client, Side server, std::uint64_t rtt, std::uint8_t tos = 0)
        : s_(s), c_(client), v_(server), rtt_(rtt), tos_(tos) {
        c_.seq = static_cast<std::uint32_t>(s_.rng.next());
        v_.seq = static_cast<std::uint32_t>(s_.rng.next());
        c_.tsval = static_cast<std::uint32_t>(s_.rng.next() >> 40);
        v_.tsval = static_cast<std::uint32_t>(s_.rng.next() >> 40);
        timestamps_ = c_.stack != Stack::windows && c_.stack != Stack::bare &&
                      v_.stack != Stack::windows && v_.stack != Stack::bare;
    }

    void set_tos(std::uint8_t tos) { tos_ = tos; }
    // The next data segment from the client gets a wrong checksum, as a broken checksum
    // offload would send it.
    void corrupt_next_client_segment() { corrupt_ = true; }

    // The client's SYN; returns the time its answer arrives.
    std::uint64_t client_syn(std::uint64_t t) {
        TCP syn = seg(c_, v_, TCP::SYN);
        syn.ack_seq(0);
        syn.window(c_.syn_window);
        syn_options(syn, c_.stack, c_.mss, c_.wscale, timestamps_, c_.tsval, 0);
        emit(t, c_, v_, syn);
        ++c_.seq;
        t += rtt_;
        return t;
    }

    std::uint64_t handshake(std::uint64_t t) {
        t = client_syn(t);
        TCP synack = seg(v_, c_, TCP::SYN | TCP::ACK);
        synack.window(v_.syn_window);
        syn_options(synack, v_.stack, v_.mss, v_.wscale, timestamps_, v_.tsval, c_.tsval);
        emit(t, v_, c_, synack);
        ++v_.seq;
        t += 300;
        emit(t, c_, v_, ack_seg(c_, v_, TCP::ACK));
        return t;
    }

    // Data from the client (to_server) or the server, cut into segments of at most `mss`
    // bytes (minus the timestamp option), `gap` microseconds apart; the receiver acks every
    // second segment and the last one.
    std::uint64_t send(bool to_server, std::uint64_t t, std::size_t size, std::uint64_t gap,
                       const std::string& text = "") {
        Side& from = to_server ? c_ : v_;
        Side& to = to_server ? v_ : c_;
        std::size_t limit = (to_server ? v_.mss : c_.mss) - (timestamps_ ? 12 : 0);
        // The capture point sits next to the client: the server's ACKs come a round trip
        // later, the client's almost at once.
        const std::uint64_t ack_delay = to_server ? rtt_ : 120;
        std::size_t done = 0;
        int unacked = 0;
        while (done < size) {
            std::size_t n = std::min(limit, size - done);
            TCP d = ack_seg(from, to, TCP::ACK | (done + n == size ? TCP::PSH : 0));
            Bytes f;
            if (!text.empty()) {
                f = frame_of(from, to, d / text_payload(text.substr(done, n)));
            } else {
                f = frame_of(from, to, d / noise_payload(s_.rng, n));
            }
            if (corrupt_ && to_server && !from.host->v6) {
                f[tcp_checksum_offset(f)] ^= 0x5A;
                corrupt_ = false;
            }
            s_.add(t, std::move(f));
            from.seq += static_cast<std::uint32_t>(n);
            done += n;
            ++unacked;
            if (unacked == 2 || done == size) {
                emit(t + ack_delay, to, from, ack_seg(to, from, TCP::ACK));
                unacked = 0;
            }
            t += gap;
        }
        return t - gap + ack_delay;
    }

    // Orderly close started by the client (or the server).
    std::uint64_t close(bool client_first, std::uint64_t t) {
        Side& a = client_first ? c_ : v_;
        Side& b = client_first ? v_ : c_;
        emit(t, a, b, ack_seg(a, b, TCP::FIN | TCP::ACK));
        ++a.seq;
        t += rtt_;
        emit(t, b, a, ack_seg(b, a, TCP::FIN | TCP::ACK));
        ++b.seq;
        t += 250;
        emit(t, a, b, ack_seg(a, b, TCP::ACK));
        return t;
    }

    // A SYN answered by a reset: nobody listens on the server port.
    std::uint64_t refused(std::uint64_t t) {
        t = client_syn(t);
        TCP rst = seg(v_, c_, TCP::RST | TCP::ACK);
        rst.seq(0);
        rst.window(0);
        emit(t, v_, c_, rst);
        return t;
    }

  private:
    TCP seg(Side& from, Side& to, std::uint16_t flags) {
        TCP t(to.port, from.port);
        t.seq(from.seq);
        t.ack_seq(to.seq);
        t.flags(flags);
        return t;
    }
    TCP ack_seg(Side& from, Side& to, std::uint16_t flags) {
        TCP t = seg(from, to, flags);
        t.window(static_cast<std::uint16_t>(from.window - s_.rng.below(3)));
        if (timestamps_) {
            add_nop(t);
            add_nop(t);
            from.tsval += 1 + s_.rng.below(4);
            t.timestamp(from.tsval, to.tsval);
        }
        return t;
    }
    Bytes frame_of(Side& from, Side& to, const Tins::PDU& l4) {
        return frame(*from.host, *to.host, l4, tos_);
    }
    void emit(std::uint64_t t, Side& from, Side& to, const Tins::PDU& l4) {
        s_.add(t, frame_of(from, to, l4));
    }

    Sample& s_;
    Side c_, v_;
    std::uint64_t rtt_;
    std::uint8_t tos_;
    bool timestamps_ = false;
    bool corrupt_ = false;
};

Bytes dns_frame(Host& src, const Host& dst, std::uint16_t sport, std::uint16_t dport,
                std::uint16_t id, const std::string& name, Tins::DNS::QueryType type,
                const std::vector<std::string>& answers) {
    Tins::DNS dns;
    dns.id(id);
    dns.recursion_desired(1);
    dns.add_query(Tins::DNS::query(name, type, Tins::DNS::INTERNET));
    if (!answers.empty()) {
        dns.type(Tins::DNS::RESPONSE);
        dns.recursion_available(1);
        for (const auto& a : answers) {
            dns.add_answer(Tins::DNS::resource(name, a, type, Tins::DNS::INTERNET, 300));
        }
    }
    return frame(src, dst, UDP(dport, sport) / dns, 0, false);
}

// A DNS query and its answer `rtt` later.
void dns_exchange(Sample& s, std::uint64_t t, Host& client, Host& server, const std::string& name,
                  Tins::DNS::QueryType type, const std::vector<std::string>& answers,
                  std::uint64_t rtt) {
    auto sport = static_cast<std::uint16_t>(s.rng.range(32768, 60999));
    auto id = static_cast<std::uint16_t>(s.rng.next());
    s.add(t, dns_frame(client, server, sport, 53, id, name, type, {}));
    s.add(t + rtt, dns_frame(server, client, 53, sport, id, name, type, answers));
}

void ping(Sample& s, std::uint64_t t, Host& from, Host& to, std::uint16_t id, std::uint16_t seq,
          std::size_t payload, std::uint64_t rtt) {
    for (int reply = 0; reply < 2; ++reply) {
        Bytes data(payload);
        for (std::size_t i = 0; i < payload; ++i) data[i] = static_cast<std::uint8_t>(0x10 + i);
        Tins::RawPDU raw(data);
        if (from.v6) {
            Tins::ICMPv6 icmp(reply ? Tins::ICMPv6::ECHO_REPLY : Tins::ICMPv6::ECHO_REQUEST);
            icmp.identifier(id);
            icmp.sequence(seq);
            s.add(t, reply ? frame(to, from, icmp / raw) : frame(from, to, icmp / raw));
        } else {
            Tins::ICMP icmp(reply ? Tins::ICMP::ECHO_REPLY : Tins::ICMP::ECHO_REQUEST);
            icmp.id(id);
            icmp.sequence(seq);
            s.add(t, reply ? frame(to, from, icmp / raw, 0, false) : frame(from, to, icmp / raw));
        }
        t += rtt;
    }
}

void arp_exchange(Sample& s, std::uint64_t t, const Host& asker, const Host& owner) {
    s.add(t, Tins::ARP::make_arp_request(owner.ip, asker.ip, asker.mac).serialize());
    s.add(t + 180, Tins::ARP::make_arp_reply(asker.ip, owner.ip, asker.mac, owner.mac).serialize());
}

std::string http_response_head(std::size_t body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body) + "\r\nCache-Control: max-age=604800\r\n\r\n";
}

std::string html_body(std::size_t size) {
    std::string body =
        "<!doctype html>\n<html>\n<head><title>Example Domain</title></head>\n<body>\n";
    while (body.size() + 16 < size) {
        body += "<p>This domain is for use in illustrative examples in documents.</p>\n";
    }
    body.resize(size - 16, '.');
    body += "\n</body></html>\n";
    return body;
}

std::vector<Event> build_sample() {
    Sample s;
    const auto router_mac = mac_of(0x00000C9F0001ULL);
    auto local = [](const std::string& ip, std::uint64_t mac, std::uint8_t ttl) {
        Host h;
        h.ip = ip;
        h.v6 = ip.find(':') != std::string::npos;
        h.mac = mac_of(mac);
        h.ttl = ttl;
        h.ip_id = static_cast<std::uint16_t>(mac * 2654435761u);
        return h;
    };
    auto routed = [&](const std::string& ip, std::uint8_t ttl) {
        Host h = local(ip, 0, ttl);
        h.mac = router_mac;
        return h;
    };

    Host router = local("192.168.1.1", 0x00000C9F0001ULL, 64);
    Host laptop = local("192.168.1.10", 0x001A2B3C4D10ULL, 64);    // Linux
    Host desktop = local("192.168.1.11", 0x3C5282A1B211ULL, 128);  // Windows
    Host mac = local("192.168.1.12", 0xA45E60C3D412ULL, 64);       // macOS
    Host printer = local("192.168.1.20", 0x0017C8E52020ULL, 255);
    Host mdns = local("224.0.0.251", 0, 255);
    Host fileserver = routed("10.0.0.5", 63);
    Host pbx = routed("10.1.2.3", 127);
    Host web = routed("93.184.216.34", 57);
    Host google_dns = routed("8.8.8.8", 117);
    Host cloudflare = routed("1.1.1.1", 57);
    Host google = routed("142.250.185.78", 117);
    Host laptop_ll = local("fe80::21a:2bff:fe3c:4d10", 0x001A2B3C4D10ULL, 64);
    Host router_ll = local("fe80::1", 0x00000C9F0001ULL, 64);
    Host laptop6 = local("2001:db8:1::10", 0x001A2B3C4D10ULL, 64);
    Host router6 = local("2001:db8:1::1", 0x00000C9F0001ULL, 64);
    Host web6 = routed("2001:db8:ffff::80", 59);

    const std::uint64_t ms = 1000;
    using Q = Tins::DNS;

    // Laptop: finds the router, resolves example.com and fetches its page.
    arp_exchange(s, 0, laptop, router);
    dns_exchange(s, 4 * ms, laptop, router, "example.com", Q::A, {"93.184.216.34"}, 11 * ms);
    dns_exchange(s, 4 * ms + 350, laptop, router, "example.com", Q::AAAA,
                 {"2606:2800:220:1:248:1893:25c8:1946"}, 12 * ms);
    {
        TcpConn http(s, {&laptop, 45032, Stack::linux_, 64240, 1460, 7, 502},
                     {&web, 80, Stack::linux_, 65160, 1460, 9, 128}, 24 * ms);
        std::uint64_t t = http.handshake(30 * ms);
        std::string get =
            "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\n\r\n";
        t = http.send(true, t + 200, get.size(), 0, get);
        std::string page = http_response_head(17852) + html_body(17852);
        t = http.send(false, t + 900, page.size(), 350, page);
        http.close(true, t + 40 * ms);
    }

    // Windows desktop: DNS through Google, then a TLS download from a Google server.
    dns_exchange(s, 200 * ms, desktop, google_dns, "www.google.com", Q::A, {"142.250.185.78"},
                 16 * ms);
    {
        TcpConn tls(s, {&desktop, 50112, Stack::windows, 64240, 1460, 8, 1026},
                    {&google, 443, Stack::linux_, 65535, 1412, 8, 1047}, 18 * ms);
        std::uint64_t t = tls.handshake(240 * ms);
        t = tls.send(true, t + 150, 517, 0);            // client hello
        t = tls.send(false, t + 2 * ms, 4306, 300);     // server hello, certificates
        t = tls.send(true, t + 900, 126, 0);            // key exchange, finished
        t = tls.send(true, t + 1 * ms, 684, 0);         // request
        t = tls.send(false, t + 30 * ms, 66120, 2100);  // response
        t = tls.send(true, t + 300 * ms, 39, 0);        // alert
        tls.close(false, t + 20 * ms);
    }

    // Mac: interactive SSH to the file server, low-delay ToS once the session runs.
    {
        TcpConn ssh(s, {&mac, 61522, Stack::macos, 65535, 1460, 6, 2048},
                    {&fileserver, 22, Stack::linux_, 65160, 1460, 7, 501}, 3 * ms);
        std::uint64_t t = ssh.handshake(100 * ms);
        t = ssh.send(false, t + 2 * ms, 41, 0);  // server version string
        t = ssh.send(true, t + 1 * ms, 41, 0);   // client version string
        ssh.set_tos(0x10);
        std::uint64_t key = t + 150 * ms;
        for (int i = 0; i < 22; ++i) {
            ssh.send(true, key, 36, 0);
            ssh.send(false, key + 3 * ms + 500, 36, 0);
            key += 150 * ms + s.rng.below(60 * ms);
        }
        ssh.close(true, key);
    }

    // Mac: a voice call to the PBX, 20 ms packets each way, expedited forwarding.
    for (int i = 0; i < 100; ++i) {
        std::uint64_t t = 1000 * ms + static_cast<std::uint64_t>(i) * 20 * ms + s.rng.below(900);
        for (int dir = 0; dir < 2; ++dir) {
            Bytes rtp(172);
            rtp[0] = 0x80;
            rtp[1] = 0x00;  // PCMU
            rtp[2] = static_cast<std::uint8_t>(i >> 8);
            rtp[3] = static_cast<std::uint8_t>(i);
            std::uint32_t ts = static_cast<std::uint32_t>(i) * 160;
            for (int k = 0; k < 4; ++k) rtp[4 + k] = static_cast<std::uint8_t>(ts >> (24 - 8 * k));
            rtp[8] = dir ? 0x5E : 0x1C;
            for (std::size_t k = 12; k < rtp.size(); ++k) {
                rtp[k] = static_cast<std::uint8_t>(s.rng.next());
            }
            Tins::RawPDU raw(rtp);
            if (dir == 0) {
                s.add(t, frame(mac, pbx, UDP(16384, 16400) / raw, 0xB8));
            } else {
                s.add(t + 7 * ms, frame(pbx, mac, UDP(16400, 16384) / raw, 0xB8));
            }
        }
    }

    // Desktop: a backup to the file server, marked AF11; two of its segments leave with a
    // wrong checksum.
    {
        TcpConn smb(s, {&desktop, 50210, Stack::windows, 64240, 1460, 8, 1026},
                    {&fileserver, 445, Stack::linux_, 64240, 1460, 7, 501}, 2 * ms, 0x28);
        std::uint64_t t = smb.handshake(2000 * ms);
        t = smb.send(true, t + 300, 180, 0);
        t = smb.send(false, t + 500, 220, 0);
        for (int burst = 0; burst < 4; ++burst) {
            if (burst == 1 || burst == 3) smb.corrupt_next_client_segment();
            t = smb.send(true, t + 40 * ms, 14600, 120);
            t = smb.send(false, t + 300, 104, 0);
        }
        smb.close(true, t + 200 * ms);
    }

    // Laptop: pings Google DNS once a second; the desktop pings the printer.
    for (int i = 0; i < 4; ++i) {
        ping(s, 500 * ms + static_cast<std::uint64_t>(i) * 1000 * ms + s.rng.below(2 * ms), laptop,
             google_dns, 0x1F2E, static_cast<std::uint16_t>(i + 1), 56, 14 * ms);
    }
    arp_exchange(s, 1300 * ms, desktop, printer);
    for (int i = 0; i < 3; ++i) {
        ping(s, 1301 * ms + static_cast<std::uint64_t>(i) * 1000 * ms, desktop, printer, 1,
             static_cast<std::uint16_t>(41 + i), 32, 1 * ms + 200);
    }

    // Link-local ICMPv6 echo to the router, then IPv6 DNS and web over 2001:db8::.
    for (int i = 0; i < 3; ++i) {
        ping(s, 800 * ms + static_cast<std::uint64_t>(i) * 700 * ms, laptop_ll, router_ll, 0x77,
             static_cast<std::uint16_t>(i + 1), 56, 400);
    }
    {
        auto sport = static_cast<std::uint16_t>(s.rng.range(32768, 60999));
        s.add(2950 * ms,
              dns_frame(laptop6, router6, sport, 53, 0x4A11, "www.example.net", Q::AAAA, {}));
        s.add(2962 * ms, dns_frame(router6, laptop6, 53, sport, 0x4A11, "www.example.net", Q::AAAA,
                                   {"2001:db8:ffff::80"}));
        TcpConn http6(s, {&laptop6, 51514, Stack::linux_, 64800, 1440, 7, 502},
                      {&web6, 80, Stack::linux_, 64800, 1440, 7, 509}, 31 * ms);
        std::uint64_t t = http6.handshake(2970 * ms);
        std::string get =
            "GET /index.html HTTP/1.1\r\nHost: www.example.net\r\nAccept: */*\r\n\r\n";
        t = http6.send(true, t + 200, get.size(), 0, get);
        std::string page = http_response_head(5200) + html_body(5200);
        t = http6.send(false, t + 700, page.size(), 400, page);
        http6.close(false, t + 5 * ms);
        ping(s, 3600 * ms, laptop6, web6, 0x78, 1, 56, 31 * ms);
    }

    // Mac asks Cloudflare; the printer and the Mac announce themselves over mDNS.
    dns_exchange(s, 1750 * ms, mac, cloudflare, "apple.com", Q::A, {"17.253.144.10"}, 9 * ms);
    dns_exchange(s, 3900 * ms, mac, cloudflare, "icloud.com", Q::A,
                 {"17.253.144.10", "17.253.144.11"}, 10 * ms);
    for (std::uint64_t t : {1200 * ms, 3700 * ms}) {
        Tins::DNS ann;
        ann.type(Tins::DNS::RESPONSE);
        ann.authoritative_answer(1);
        ann.add_answer(
            Tins::DNS::resource("printer.local", "192.168.1.20", Q::A, Tins::DNS::INTERNET, 120));
        s.add(t, frame(printer, mdns, UDP(5353, 5353) / ann, 0, false));
    }
    {
        Tins::DNS q;
        q.add_query(Tins::DNS::query("_ipp._tcp.local", Q::PTR, Tins::DNS::INTERNET));
        // mDNS wants TTL 255 whatever the sender's default.
        Host mac_mdns = mac;
        mac_mdns.ttl = 255;
        s.add(2400 * ms, frame(mac_mdns, mdns, UDP(5353, 5353) / q, 0, false));
    }
    // The Mac announces its address (gratuitous ARP).
    s.add(2200 * ms, Tins::ARP::make_arp_request(mac.ip, mac.ip, mac.mac).serialize());

    // The printer asks the router for the time with an odd ToS byte.
    {
        Bytes ntp(48);
        ntp[0] = 0x23;  // version 4, client
        Bytes reply(48);
        reply[0] = 0x24;  // version 4, server
        reply[1] = 2;
        for (std::size_t k = 16; k < 48; ++k) reply[k] = static_cast<std::uint8_t>(s.rng.next());
        s.add(2600 * ms, frame(printer, router, UDP(123, 123) / Tins::RawPDU(ntp), 0x04, false));
        s.add(2601 * ms, frame(router, printer, UDP(123, 123) / Tins::RawPDU(reply), 0, false));
    }

    // Laptop tries the printer's web port, which nobody serves, then fetches the page again
    // and lets the server close.
    {
        TcpConn probe(s, {&laptop, 45100, Stack::linux_, 64240, 1460, 7, 502},
                      {&printer, 8080, Stack::bare, 0, 0, 0, 0}, 1 * ms);
        probe.refused(3200 * ms);
        TcpConn again(s, {&laptop, 45104, Stack::linux_, 64240, 1460, 7, 502},
                      {&web, 80, Stack::linux_, 65160, 1460, 9, 128}, 24 * ms);
        std::uint64_t t = again.handshake(4000 * ms);
        std::string get = "GET /favicon.ico HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";
        t = again.send(true, t + 200, get.size(), 0, get);
        std::string page =
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        t = again.send(false, t + 500, page.size(), 0, page);
        again.close(false, t + 1 * ms);
    }
    dns_exchange(s, 4700 * ms, desktop, google_dns, "update.microsoft.com", Q::A, {"13.107.4.50"},
                 15 * ms);
    arp_exchange(s, 4850 * ms, router, printer);

    // File order is time order; equal times are pulled apart by a microsecond so that the
    // timestamps strictly increase.
    std::stable_sort(s.events.begin(), s.events.end(), [](const Event& a, const Event& b) {
        return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    for (std::size_t i = 1; i < s.events.size(); ++i) {
        if (s.events[i].at <= s.events[i - 1].at) s.events[i].at = s.events[i - 1].at + 1;
    }
    return std::move(s.events);
}

void write_sample(const std::string& out) {
    std::vector<Event> events = build_sample();
    PcapFile file(out);
    for (const Event& e : events) file.write(kStartMicros + e.at, e.bytes);
    file.close();
    std::cerr << "make_capture: wrote " << file.packets() << " packets to " << out << "\n";
}

// ---------------------------------------------------------------------------------------
// The large capture: many hosts, heavy-tailed talkers, interleaved flows

// Picks ranks 0..n-1 with weight 1/(rank+1), in integers so every platform agrees.
class Zipf {
  public:
    explicit Zipf(std::size_t n) {
        std::uint64_t sum = 0;
        for (std::size_t r = 0; r < n; ++r) {
            sum += 1000000 / (r + 1);
            cum_.push_back(sum);
        }
    }
    std::size_t pick(Rng& rng) const {
        std::uint64_t x = rng.next() % cum_.back();
        return static_cast<std::size_t>(std::upper_bound(cum_.begin(), cum_.end(), x) -
                                        cum_.begin());
    }

  private:
    std::vector<std::uint64_t> cum_;
};

struct Population {
    std::vector<Host> clients4, servers4, clients6, servers6;
    Host router;
};

Population make_population(Rng& rng) {
    Population p;
    const auto router_mac = mac_of(0x00000C9F0001ULL);
    p.router.ip = "10.0.0.1";
    p.router.mac = router_mac;
    const std::uint8_t local_ttls[] = {64, 64, 64, 128, 128, 255};
    auto client_ttl = [&] { return local_ttls[rng.below(6)]; };
    auto remote_ttl = [&] {
        std::uint8_t base = local_ttls[rng.below(6)];
        return static_cast<std::uint8_t>(base - rng.range(4, 20));
    };
    for (std::uint32_t i = 0; i < 1300; ++i) {
        Host h;
        h.ip = i < 1000 ? "10." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) +
                              "." + std::to_string(10 + rng.below(240))
                        : "192.168." + std::to_string(i % 250) + "." + std::to_string(2 + i / 250);
        h.mac = mac_of(0x020000000000ULL | rng.next() >> 24);
        h.ttl = client_ttl();
        h.ip_id = static_cast<std::uint16_t>(rng.next());
        p.clients4.push_back(h);
    }
    while (p.servers4.size() < 500) {
        std::uint32_t a = static_cast<std::uint32_t>(rng.next());
        std::uint32_t first = a >> 24;
        // Public unicast space only.
        if (first == 0 || first == 10 || first == 127 || first >= 224 || first == 100 ||
            first == 169 || first == 172 || first == 192) {
            continue;
        }
        Host h;
        h.ip = std::to_string(first) + "." + std::to_string((a >> 16) & 0xFF) + "." +
               std::to_string((a >> 8) & 0xFF) + "." + std::to_string(1 + (a & 0xFF) % 254);
        h.mac = router_mac;
        h.ttl = remote_ttl();
        h.ip_id = static_cast<std::uint16_t>(rng.next());
        p.servers4.push_back(h);
    }
    auto v6 = [&](const char* prefix, bool local) {
        // One draw per statement: the order in which arguments are evaluated differs
        // between compilers.
        std::uint32_t g[4];
        for (auto& x : g) x = rng.below(0x10000);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%x:%x:%x:%x", prefix, g[0], g[1], g[2], g[3]);
        Host h;
        h.ip = Tins::IPv6Address(buf).to_string();
        h.v6 = true;
        h.mac = local ? mac_of(0x020000000000ULL | rng.next() >> 24) : router_mac;
        h.ttl = local ? 64 : remote_ttl();
        return h;
    };
    for (int i = 0; i < 100; ++i) p.clients6.push_back(v6("2001:db8:1:0:", true));
    for (int i = 0; i < 100; ++i) p.servers6.push_back(v6("2001:db8:ff00:0:", false));
    return p;
}

// One flow of the large capture, emitting its packets one at a time.
class Flow {
  public:
    enum Kind { tcp, udp_dns, udp_stream, icmp_echo, arp };

    Flow(Rng& rng, Population& pop, const Zipf& zc4, const Zipf& zs4, const Zipf& z6) : rng_(rng) {
        std::uint32_t r = rng.below(1000);
        kind_ = r < 780   ? tcp
                : r < 900 ? udp_dns
                : r < 950 ? udp_stream
                : r < 999 ? icmp_echo
                          : arp;
        bool v6 = kind_ != arp && rng.percent(5);
        if (kind_ == arp) {
            client_ = &pop.clients4[zc4.pick(rng)];
            server_ = &pop.clients4[zc4.pick(rng)];
        } else if (v6) {
            client_ = &pop.clients6[z6.pick(rng)];
            server_ = &pop.servers6[z6.pick(rng)];
        } else {
            client_ = &pop.clients4[zc4.pick(rng)];
            server_ = &pop.servers4[zs4.pick(rng)];
        }
        cport_ = static_cast<std::uint16_t>(rng.range(32768, 60999));
        static const std::uint16_t tcp_ports[] = {443, 443, 443, 443,  443,  80,  80,
                                                  22,  25,  993, 3306, 8080, 445, 5432};
        static const std::uint16_t udp_ports[] = {443, 443, 123, 5060, 1194, 3478};
        switch (kind_) {
            case tcp:
                sport_ = tcp_ports[rng.below(sizeof tcp_ports / sizeof tcp_ports[0])];
                // Mostly short exchanges, sometimes a long download.
                segments_ = rng.percent(90) ? rng.range(1, 8) : rng.range(9, 400);
                request_ = rng.range(60, 1200);
                cseq_ = static_cast<std::uint32_t>(rng.next());
                sseq_ = static_cast<std::uint32_t>(rng.next());
                mss_ = v6 ? 1440 : 1460;
                left_ = 0;
                break;
            case udp_dns:
                sport_ = 53;
                left_ = 2;
                break;
            case udp_stream:
                sport_ = udp_ports[rng.below(sizeof udp_ports / sizeof udp_ports[0])];
                left_ = rng.percent(80) ? rng.range(2, 20) : rng.range(21, 600);
                break;
            case icmp_echo:
                left_ = 2 * rng.range(1, 10);
                break;
            case arp:
                left_ = 2;
                break;
        }
        tos_ = rng.percent(90) ? 0 : (rng.percent(50) ? 0x10 : rng.percent(50) ? 0xB8 : 0x28);
    }

    bool done() const { return phase_ == finished; }

    Bytes next() {
        switch (kind_) {
            case tcp:
                return next_tcp();
            case udp_dns:
            case udp_stream:
                return next_udp();
            case icmp_echo:
                return next_icmp();
            case arp:
                break;
        }
        Bytes b =
            --left_ == 1
                ? Tins::ARP::make_arp_request(server_->ip, client_->ip, client_->mac).serialize()
                : Tins::ARP::make_arp_reply(client_->ip, server_->ip, client_->mac, server_->mac)
                      .serialize();
        if (left_ == 0) phase_ = finished;
        return b;
    }

  private:
    enum Phase { syn, synack, ack, request, response, fin1, fin2, lastack, finished };

    TCP seg(bool from_client, std::uint16_t flags) {
        TCP t(from_client ? sport_ : cport_, from_client ? cport_ : sport_);
        t.seq(from_client ? cseq_ : sseq_);
        t.ack_seq(from_client ? sseq_ : cseq_);
        t.flags(flags);
        t.window(
            static_cast<std::uint16_t>(from_client ? 500 + rng_.below(12) : 1000 + rng_.below(64)));
        return t;
    }
    Bytes out(bool from_client, const Tins::PDU& l4) {
        return from_client ? frame(*client_, *server_, l4, tos_)
                           : frame(*server_, *client_, l4, tos_);
    }

    Bytes next_tcp() {
        switch (phase_) {
            case syn: {
                TCP t = seg(true, TCP::SYN);
                t.ack_seq(0);
                t.window(static_cast<std::uint16_t>(rng_.percent(50) ? 64240 : 65535));
                Stack stack = rng_.percent(60) ? Stack::linux_ : Stack::windows;
                auto wscale = static_cast<std::uint8_t>(rng_.range(6, 8));
                syn_options(t, stack, mss_, wscale, false, 0, 0);
                ++cseq_;
                phase_ = synack;
                return out(true, t);
            }
            case synack: {
                TCP t = seg(false, TCP::SYN | TCP::ACK);
                static const std::uint16_t wins[] = {65535, 64240, 28960, 65160, 29200};
                t.window(wins[rng_.below(5)]);
                syn_options(t, Stack::windows,
                            static_cast<std::uint16_t>(mss_ - rng_.below(2) * 48), 7, false, 0, 0);
                ++sseq_;
                phase_ = ack;
                return out(false, t);
            }
            case ack:
                phase_ = request;
                return out(true, seg(true, TCP::ACK));
            case request: {
                TCP t = seg(true, TCP::ACK | TCP::PSH);
                cseq_ += request_;
                phase_ = response;
                return out(true, t / noise_payload(rng_, request_));
            }
            case response: {
                // Every third packet of the response is the client's ACK.
                if (++left_ % 3 == 0) return out(true, seg(true, TCP::ACK));
                bool last = --segments_ == 0;
                std::uint32_t n = last ? rng_.range(1, mss_) : mss_;
                TCP t = seg(false, TCP::ACK | (last ? TCP::PSH : 0));
                sseq_ += n;
                if (last) phase_ = fin1;
                return out(false, t / noise_payload(rng_, n));
            }
            case fin1: {
                TCP t = seg(true, TCP::FIN | TCP::ACK);
                ++cseq_;
                phase_ = fin2;
                return out(true, t);
            }
            case fin2: {
                TCP t = seg(false, TCP::FIN | TCP::ACK);
                ++sseq_;
                phase_ = lastack;
                return out(false, t);
            }
            case lastack:
            case finished:
                break;
        }
        phase_ = finished;
        return out(true, seg(true, TCP::ACK));
    }

    Bytes next_udp() {
        bool from_client = sent_++ % 2 == 0;
        std::uint32_t size = kind_ == udp_dns
                                 ? (from_client ? rng_.range(28, 60) : rng_.range(60, 400))
                                 : rng_.range(40, 1400);
        if (--left_ == 0) phase_ = finished;
        UDP u(from_client ? sport_ : cport_, from_client ? cport_ : sport_);
        return out(from_client, u / noise_payload(rng_, size));
    }

    Bytes next_icmp() {
        bool reply = left_ % 2 == 1;
        std::uint16_t seq = static_cast<std::uint16_t>(left_ / 2);
        if (--left_ == 0) phase_ = finished;
        Tins::RawPDU raw(noise().data(), 56);
        if (client_->v6) {
            Tins::ICMPv6 icmp(reply ? Tins::ICMPv6::ECHO_REPLY : Tins::ICMPv6::ECHO_REQUEST);
            icmp.identifier(cport_);
            icmp.sequence(seq);
            return out(!reply, icmp / raw);
        }
        Tins::ICMP icmp(reply ? Tins::ICMP::ECHO_REPLY : Tins::ICMP::ECHO_REQUEST);
        icmp.id(cport_);
        icmp.sequence(seq);
        return out(!reply, icmp / raw);
    }

    Rng& rng_;
    Kind kind_;
    Phase phase_ = syn;
    Host* client_;
    Host* server_;
    std::uint16_t cport_ = 0, sport_ = 0;
    std::uint32_t cseq_ = 0, sseq_ = 0;
    std::uint32_t segments_ = 0, request_ = 0, left_ = 0, sent_ = 0;
    std::uint16_t mss_ = 1460;
    std::uint8_t tos_ = 0;
};

// Appends the large capture to `file` with every timestamp `shift` microseconds later;
// returns the span the copy takes (from the start time to just past its last timestamp),
// the shift of the next copy.
std::uint64_t append_large(PcapFile& file, std::uint64_t packets, std::uint32_t disorder,
                           std::uint64_t seed, std::uint64_t shift) {
    Rng rng(seed);
    // Its own stream, so that the disordered capture holds the same frames.
    Rng jitter(seed ^ 0xD150DE5ULL);
    Population pop = make_population(rng);
    Zipf zc4(pop.clients4.size()), zs4(pop.servers4.size()), z6(pop.clients6.size());

    const std::uint64_t span = 600ULL * 1000000ULL;
    // About ten minutes whatever the packet count (a gap of at most a minute keeps tiny
    // captures in range of the 32-bit draws below).
    const std::uint64_t mean_gap = std::min<std::uint64_t>(
        60000000, std::max<std::uint64_t>(1, span / std::max<std::uint64_t>(1, packets)));
    const auto max_gap = static_cast<std::uint32_t>(2 * mean_gap - 1);

    std::vector<std::unique_ptr<Flow>> active(64);
    std::uint64_t now = kStartMicros, first = kStartMicros;
    for (std::uint64_t i = 0; i < packets; ++i) {
        auto& slot = active[rng.below(static_cast<std::uint32_t>(active.size()))];
        if (!slot || slot->done()) slot = std::make_unique<Flow>(rng, pop, zc4, zs4, z6);
        Bytes f = slot->next();
        now += rng.range(1, max_gap);
        std::uint64_t at = now;
        if (i == 0) first = at;
        if (i > 0 && disorder > 0 && jitter.below(100) < disorder) {
            // Stamped 2 to 10 mean gaps early (0.6 to 3 ms at 2M packets), so that it lands
            // before its predecessors; never before the first packet.
            std::uint64_t back = jitter.range(static_cast<std::uint32_t>(2 * mean_gap),
                                              static_cast<std::uint32_t>(10 * mean_gap));
            at = std::max(first, at - back);
        }
        file.write(shift + at, f);
    }
    // No timestamp exceeds `now`, and the next copy's first packet comes at least a gap
    // after its start, so copies never overlap in time.
    return now - kStartMicros;
}

// The large capture `copies` times over, each copy shifted to start where the previous one
// ended; out-of-order packets stay within their copy.
void write_large(const std::string& out, std::uint64_t packets, std::uint32_t disorder,
                 std::uint64_t seed, std::uint64_t copies, std::size_t keep = 0) {
    PcapFile file(out);
    file.keep_first(keep);
    std::uint64_t shift = 0;
    for (std::uint64_t c = 0; c < copies; ++c) {
        shift += append_large(file, packets, disorder, seed, shift);
    }
    file.close();
    std::cerr << "make_capture: wrote " << file.packets() << " packets to " << out << "\n";
}

// ---------------------------------------------------------------------------------------
// The SYN flood: every packet a SYN from a spoofed IPv4 source never seen before

// A bijection of the 32-bit integers (xor, odd multipliers and xor-shifts are each
// invertible), keyed by the seed: counting i up gives distinct, scattered addresses.
std::uint32_t scatter(std::uint32_t i, std::uint64_t seed) {
    std::uint32_t x = i ^ static_cast<std::uint32_t>(seed);
    x *= 0x9E3779B1u | static_cast<std::uint32_t>(seed >> 32) | 1u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

// Public unicast space, as spoofing tools pick it; the flood's targets are left out by
// the caller.
bool spoofable(std::uint32_t a) {
    std::uint32_t first = a >> 24, second = (a >> 16) & 0xFF;
    if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
    if (first == 100 && second >= 64 && second < 128) return false;
    if (first == 169 && second == 254) return false;
    if (first == 172 && second >= 16 && second < 32) return false;
    if (first == 192 && second == 168) return false;
    return (a & 0xFF) != 0 && (a & 0xFF) != 255;
}

Tins::IPv4Address ipv4_of(std::uint32_t host_order) {
    return Tins::IPv4Address(Tins::Endian::host_to_be(host_order));
}

// The flood as captured next to its targets: a few servers on the local segment, every
// SYN routed in (the router's MAC), spread over about 100 seconds. Each source sends one
// SYN with its own port, sequence number, IP id, TTL, window and MSS, as flooding tools
// randomise them.
void write_flood(const std::string& out, std::uint64_t packets, std::uint64_t seed) {
    struct Target {
        std::uint32_t ip;
        Tins::HWAddress<6> mac;
        std::vector<std::uint16_t> ports;
    };
    const std::vector<Target> targets = {
        {0xCB00710Au, mac_of(0x02AA00000010ULL), {80, 443, 443}},  // 203.0.113.10
        {0xCB007114u, mac_of(0x02AA00000020ULL), {443}},           // 203.0.113.20
        {0xC6336407u, mac_of(0x02AA00000030ULL), {22, 25, 80}},    // 198.51.100.7
    };
    const auto router_mac = mac_of(0x00000C9F0001ULL);
    const std::uint8_t ttl_bases[] = {64, 64, 128, 255};
    const std::uint16_t windows[] = {64240, 65535, 29200, 8192, 5840, 1024, 512};
    const std::uint16_t mss_values[] = {1460, 1460, 1460, 1440, 1400, 1380, 1360, 536};

    Rng rng(seed);
    const std::uint64_t span = 100ULL * 1000000ULL;
    const std::uint64_t mean_gap = std::min<std::uint64_t>(
        60000000, std::max<std::uint64_t>(1, span / std::max<std::uint64_t>(1, packets)));
    const auto max_gap = static_cast<std::uint32_t>(2 * mean_gap - 1);

    PcapFile file(out);
    std::uint64_t now = kStartMicros, next_source = 0;
    for (std::uint64_t i = 0; i < packets; ++i) {
        std::uint32_t src = 0;
        for (;;) {
            if (next_source > 0xFFFFFFFFULL) {
                throw std::runtime_error("a flood of distinct IPv4 sources cannot be that long");
            }
            src = scatter(static_cast<std::uint32_t>(next_source++), seed);
            if (!spoofable(src)) continue;
            bool target = false;
            for (const auto& t : targets) target = target || t.ip == src;
            if (!target) break;
        }
        const Target& dst = targets[rng.below(static_cast<std::uint32_t>(targets.size()))];
        std::uint16_t dport = dst.ports[rng.below(static_cast<std::uint32_t>(dst.ports.size()))];

        TCP syn(dport, static_cast<std::uint16_t>(rng.range(1024, 65535)));
        syn.flags(TCP::SYN);
        syn.seq(static_cast<std::uint32_t>(rng.next()));
        syn.window(rng.percent(50) ? windows[rng.below(sizeof windows / sizeof windows[0])]
                                   : static_cast<std::uint16_t>(rng.range(512, 65535)));
        syn.mss(mss_values[rng.below(sizeof mss_values / sizeof mss_values[0])]);

        IP ip(ipv4_of(dst.ip), ipv4_of(src));
        ip.ttl(static_cast<std::uint8_t>(ttl_bases[rng.below(4)] - rng.range(3, 30)));
        ip.id(static_cast<std::uint16_t>(rng.next()));
        if (rng.percent(70)) ip.flags(IP::DONT_FRAGMENT);

        EthernetII eth(dst.mac, router_mac);
        now += rng.range(1, max_gap);
        file.write(now, (eth / ip / syn).serialize());
    }
    file.close();
    std::cerr << "make_capture: wrote " << file.packets() << " packets to " << out << "\n";
}

[[noreturn]] void usage() {
    std::cerr << "usage: make_capture sample OUT\n"
                 "       make_capture large OUT --packets N [--disorder PERCENT] [--seed S]\n"
                 "       make_capture long OUT --copies K [--packets N] [--disorder PERCENT] "
                 "[--seed S]\n"
                 "       make_capture flood OUT [--packets N] [--seed S]\n"
                 "       make_capture damaged OUT [--packets N] [--seed S]\n";
    std::exit(2);
}

std::uint64_t number(const char* option, const char* text, std::uint64_t max) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) {
        std::cerr << "make_capture: invalid value for " << option << ": " << text << "\n";
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) usage();
    std::string mode = argv[1], out = argv[2];
    try {
        if (mode == "sample") {
            if (argc != 3) usage();
            write_sample(out);
            return 0;
        }
        if (mode != "large" && mode != "long" && mode != "flood" && mode != "damaged") usage();
        const bool flood = mode == "flood";
        const bool damaged = mode == "damaged";
        std::uint64_t packets = flood ? 1000000 : 2000000, seed = 1, copies = 1;
        if (mode == "long") copies = 5;
        std::uint32_t disorder = 0;
        for (int i = 3; i < argc; ++i) {
            std::string opt = argv[i];
            if (i + 1 >= argc) usage();
            const char* value = argv[++i];
            if (opt == "--packets") {
                packets = number("--packets", value, 1ULL << 32);
            } else if (opt == "--disorder" && !flood && !damaged) {
                disorder = static_cast<std::uint32_t>(number("--disorder", value, 100));
            } else if (opt == "--seed") {
                seed = number("--seed", value, ~0ULL);
            } else if (opt == "--copies" && mode == "long") {
                copies = number("--copies", value, 1000);
                if (copies == 0) usage();
            } else {
                usage();
            }
        }
        if (flood) {
            write_flood(out, packets, seed);
        } else if (damaged) {
            // One byte short of an Ethernet header.
            write_large(out, packets, 0, seed, 1, 13);
        } else {
            write_large(out, packets, disorder, seed, copies);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make_capture: " << e.what() << "\n";
        return 1;
    }
}
