// Baseline of the benchmark: the cost of reading and parsing a capture with libtins and
// nothing else. The file sniffer parses every packet into its PDU chain as it yields it.
#include <tins/tins.h>

#include <cstdint>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bare_parse CAPTURE\n";
        return 2;
    }
    try {
        Tins::FileSniffer sniffer(argv[1], "");
        std::uint64_t packets = 0;
        for (Tins::Packet& packet : sniffer) {
            (void)packet;
            ++packets;
        }
        std::cerr << packets << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bare_parse: " << e.what() << "\n";
        return 1;
    }
}
