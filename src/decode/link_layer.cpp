/*
 * Chooses the decoder of a record by its link type from one table, which also answers whether a
 * type is supported, so the two cannot disagree. A family either builds a libtins chain, which
 * decoded_chain then completes, or returns the finished packet itself. Adding a link type means
 * adding a row.
 */
#include "decode/link_layer.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <iterator>

#include "common/wire_format.h"
#include "decode/decoded_chain.h"
#include "decode/dot11_radio.h"
#include "decode/ethernet.h"
#include "decode/loopback_raw_ip.h"
#include "decode/other_links.h"
#include "decode/serial_links.h"

namespace {

using namespace wire;

// How the records of one link type are decoded: by their family into a libtins chain, which
// decoded_chain makes the decoded packet, or by their family whole.
struct link_decoder {
    int link_type;
    // Each row sets exactly one of `chain` and `packet`. decode_link_layer calls `chain` unchecked
    // when `packet` is null, so a row with neither would call through a null pointer.
    pdu_ptr (*chain)(int link_type, const std::uint8_t* data, std::uint32_t size);
    decoded_packet (*packet)(int link_type, const std::uint8_t* data, std::uint32_t size,
                             bool see_through_vlan);
    // Bytes of the link header a chain does not show.
    std::uint32_t bytes_not_in_chain = 0;
};

// Every link type that is read.
constexpr link_decoder kDecoders[] = {
    {kDltNull, loopback_chain, nullptr},
    {kDltEthernet, ethernet_chain, nullptr},
    {kDltSlip, nullptr, decode_serial_link},
    {kDltPpp, nullptr, decode_serial_link},
    {kDltFddi, nullptr, decode_fddi},
    {kDltRaw, raw_ip_chain, nullptr},
    {kDltRawBsd, raw_ip_chain, nullptr},
    {kDltPppHdlc, nullptr, decode_serial_link},
    {kDltLinktypeRaw, raw_ip_chain, nullptr},
    {kDltChdlc, nullptr, decode_serial_link},
    {kDltIeee80211, nullptr, decode_dot11},
    {kDltFrameRelay, nullptr, decode_serial_link},
    {kDltLoop, loopback_chain, nullptr},
    {kDltLinuxSll, sll_chain, nullptr},
    {kDltPrism, nullptr, decode_dot11},
    {kDltRadiotap, nullptr, decode_dot11},
    {kDltAvs, nullptr, decode_dot11},
    {kDltPpi, nullptr, decode_dot11},
    {kDltIpnet, nullptr, decode_ipnet},
    {kDltIpv4, raw_ip_chain, nullptr},
    {kDltIpv6, raw_ip_chain, nullptr},
    {kDltNflog, nullptr, decode_nflog},
    {kDltPktap, nullptr, decode_pktap},
    {kDltLinuxSll2, sll2_chain, nullptr, kSll2Header - kSllHeader},
};

const link_decoder* decoder_of(int dlt) {
    // The result points into the constant table, so it stays valid and nobody frees it.
    const auto found = std::find_if(std::begin(kDecoders), std::end(kDecoders),
                                    [dlt](const link_decoder& d) { return d.link_type == dlt; });
    return found != std::end(kDecoders) ? found : nullptr;
}

}  // namespace

bool supported_link_type(int dlt) {
    return decoder_of(dlt) != nullptr;
}

std::string describe_link_type(int dlt) {
    std::string text = std::to_string(dlt);
    const char* name = pcap_datalink_val_to_name(dlt);
    const char* description = pcap_datalink_val_to_description(dlt);
    // libpcap returns null for a value it does not know, and the text is then the bare number.
    if (name != nullptr) {
        text += std::string(" (") + name;
        if (description != nullptr) {
            text += std::string(", ") + description;
        }
        text += ")";
    }
    return text;
}

// decode_pktap calls this again for the frame behind its header, but not when that is PKTAP once
// more, so this recursion ends after one step.
decoded_packet decode_link_layer(int link_type, const std::uint8_t* data, std::uint32_t size,
                                 bool see_through_vlan) {
    const link_decoder* decoder = decoder_of(link_type);
    if (decoder == nullptr) {
        // The packet keeps a null `pdu` and a size of 0; the cause sets an unread link type apart
        // from a damaged record.
        decoded_packet decoded;
        decoded.cause = packet_view::no_ip_cause::link_type;
        return decoded;
    }
    if (decoder->packet != nullptr) {
        return decoder->packet(link_type, data, size, see_through_vlan);
    }
    // Chain builders are not told about VLAN tags, so the flag goes to decoded_chain instead. For
    // Linux cooked v2 the chain shows a 16-byte v1 header in place of the 20 bytes in the record,
    // and the 4 missing bytes are passed along for the size.
    return decoded_chain(decoder->chain(link_type, data, size), data, size,
                         decoder->bytes_not_in_chain, see_through_vlan);
}
