// The most flows alive at one time in a capture's pass, with the flow features kept: what
// the benchmark divides the features' extra memory by.
#include <exception>
#include <iostream>

#include "pass/pcap_processor.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: live_flows CAPTURE\n";
        return 2;
    }
    try {
        pcap_processor processor(argv[1], "False");
        processor.mode = run_mode::command_line;
        processor.flowFeatures.on = true;
        processor.collect_statistics();
        std::cerr << processor.wire->flows.peak_live() << " " << processor.wire->flows.flows()
                  << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "live_flows: " << e.what() << "\n";
        return 1;
    }
}
