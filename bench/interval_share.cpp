// Share of a statistics pass (tests on) spent closing intervals: the closes walk every
// address's timestamps, so their cost grows with the addresses times the intervals.
#include <chrono>
#include <exception>
#include <iostream>

#include "pass/pcap_processor.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: interval_share CAPTURE\n";
        return 2;
    }
    try {
        pcap_processor processor(argv[1], "True");
        const auto start = std::chrono::steady_clock::now();
        processor.collect_statistics();
        const std::chrono::duration<double> pass = std::chrono::steady_clock::now() - start;
        const std::chrono::duration<double> closes = processor.intervalCloseTime;
        std::cerr << closes.count() << " " << pass.count() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "interval_share: " << e.what() << "\n";
        return 1;
    }
}
