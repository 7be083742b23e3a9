/*
 * Turns one packet view into a fixed sequence of calls on the statistics store. Addresses become
 * texts through the dissector's caches, then ids in the store, and the per-address counts are
 * charged to those ids. The transport step reuses the ids the network step found, so it has to
 * come second. Protocol names and the empty address are function-local statics, hashed once, whose
 * hashed forms refer to strings that live as long as they do.
 */
#include "pass/dissect.h"

#include <tins/tins.h>

#include <cstring>
#include <string>

#include "store/address_ids.h"
#include "store/hashed_text.h"

namespace {

// The protocol names of the protocol table, hashed once.
struct protocol_names {
    // The strings stand before the hashed forms because members are initialised in declaration
    // order, and a hashed form refers to its string instead of owning a copy. In the other order,
    // strings not yet constructed would be hashed.
    const std::string ipv4 = "IPv4", ipv6 = "IPv6", tcp = "TCP", udp = "UDP", icmp = "ICMP",
                      icmpv6 = "ICMPv6";
    const hashed_text IPv4 = named(ipv4), IPv6 = named(ipv6), TCP = named(tcp), UDP = named(udp),
                      ICMP = named(icmp), ICMPv6 = named(icmpv6);

    // `text` must outlive the result. The id comes from new_text_id(), as it does for the cached
    // address texts.
    static hashed_text named(const std::string& text) {
        hashed_text h = hashed(text);
        h.id = new_text_id();
        return h;
    }
};
const protocol_names& protocols() {
    static const protocol_names names;
    return names;
}

// The empty text, hashed once: the address of packets without an IP layer and the MAC
// address of frames without an Ethernet header.
const hashed_text& no_address() {
    static const std::string empty;
    // Refers to `empty`, which is static for that reason. It keeps the id hashed() gives it; no
    // new_text_id() is drawn here, unlike for the protocol names.
    static const hashed_text none = hashed(empty);
    return none;
}

}  // namespace

void dissector::dissect(const packet_view& view, statistics& store) {
    using network_kind = packet_view::network_kind;
    using transport_kind = packet_view::transport_kind;
    store.incrementPacketCount();
    // An undecoded record has already raised the packet count; only its size is added, and it
    // reaches no address or protocol count.
    if (view.cause == packet_view::no_ip_cause::undecoded) {
        store.addPacketSize(view.size);
        return;
    }
    const protocol_names& names = protocols();
    // The texts below live in the caches until the next packet; the store copies what it
    // keeps.
    hashed_text macSender = no_address();
    hashed_text macReceiver = no_address();
    if (view.has_mac) {
        // The lambdas run only when the cache lacks the address, so a repeated MAC costs a key
        // comparison and no formatting.
        const auto macs = macTexts.get_pair(
            view.mac_src.data(), view.mac_dst.data(),
            [&] { return Tins::EthernetII::address_type(view.mac_src.data()).to_string(); },
            [&] { return Tins::EthernetII::address_type(view.mac_dst.data()).to_string(); });
        macSender = macs.first;
        macReceiver = macs.second;
    }
    store.addPacketSize(view.size);

    address_ids::id sender = address_ids::none;
    address_ids::id receiver = address_ids::none;
    if (view.network == network_kind::ipv4) {
        std::uint32_t src_bits = 0;
        std::uint32_t dst_bits = 0;
        // Copied with memcpy, since the byte array need not be aligned for a 32-bit load; the
        // bytes keep the order they have in the view.
        std::memcpy(&src_bits, view.ip_src.data(), sizeof src_bits);
        std::memcpy(&dst_bits, view.ip_dst.data(), sizeof dst_bits);
        const auto texts = ipv4Texts.get_pair(
            view.ip_src.data(), view.ip_dst.data(),
            [&] { return Tins::IPv4Address(src_bits).to_string(); },
            [&] { return Tins::IPv4Address(dst_bits).to_string(); });
        // Sender before receiver: ids depend on the order in which the store first meets the
        // texts, so swapping these two lines would renumber addresses.
        sender = store.addressId(texts.first);
        receiver = store.addressId(texts.second);
        store.addPacketSent(sender, receiver, view.size, view.timestamp);
        store.countTTL(sender, view.ttl);
        store.countToS(sender, view.tos);
        store.countProtocol(sender, names.IPv4);
        store.setMac(sender, macSender);
        store.setMac(receiver, macReceiver);
        store.checkToS(view.tos);
    } else if (view.network == network_kind::ipv6) {
        // Same order of calls as for IPv4, but without countToS and checkToS, which run for IPv4
        // only.
        const auto texts = ipv6Texts.get_pair(
            view.ip_src.data(), view.ip_dst.data(),
            [&] { return Tins::IPv6Address(view.ip_src.data()).to_string(); },
            [&] { return Tins::IPv6Address(view.ip_dst.data()).to_string(); });
        sender = store.addressId(texts.first);
        receiver = store.addressId(texts.second);
        store.addPacketSent(sender, receiver, view.size, view.timestamp);
        store.countTTL(sender, view.ttl);
        store.countProtocol(sender, names.IPv6);
        store.setMac(sender, macSender);
        store.setMac(receiver, macReceiver);
    }

    if (view.transport == transport_kind::none) {
        return;
    }
    // Stands before the return for `other`, so an IPv4 payload is checked even when its transport
    // protocol gets no counts of its own.
    if (view.network == network_kind::ipv4) {
        store.checkPayloadSize(view.transport_payload);
    }
    if (view.transport == transport_kind::other) {
        return;
    }
    // A transport layer under a header other than IP counts for the empty address.
    if (sender == address_ids::none) {
        sender = receiver = store.addressId(no_address());
    }
    switch (view.transport) {
        case transport_kind::tcp:
            // An unchecked segment adds to neither side; otherwise the verdict counts as correct
            // or not correct.
            if (view.checksum != packet_view::checksum_verdict::unchecked) {
                store.countTCPChecksum(view.checksum == packet_view::checksum_verdict::correct);
            }
            store.countProtocol(sender, names.TCP);
            store.addConversation(sender, view.sport, receiver, view.dport, view.timestamp);
            // Tests the SYN bit alone, so a SYN-ACK counts its window too, for the host that
            // answers.
            if ((view.tcp_flags & packet_view::kSyn) != 0) {
                store.countWindow(sender, view.window);
            }
            if (view.has_mss) {
                store.countMSS(sender, view.mss);
            }
            store.countPorts(sender, view.sport, receiver, view.dport);
            break;
        case transport_kind::udp:
            store.countProtocol(sender, names.UDP);
            store.countPorts(sender, view.sport, receiver, view.dport);
            break;
        case transport_kind::icmp:
            store.countProtocol(sender, names.ICMP);
            break;
        case transport_kind::icmpv6:
            store.countProtocol(sender, names.ICMPv6);
            break;
        default:
            break;
    }
}
