// Time of each phase of one run with tests on: the pass (and the interval closes inside
// it), the database export and the teardown of the statistics, so that a slow run shows
// where its time goes.
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>

#include "pass/pcap_processor.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: phase_times CAPTURE DB\n";
        return 2;
    }
    try {
        using clock = std::chrono::steady_clock;
        const auto seconds = [](clock::duration d) {
            return std::chrono::duration<double>(d).count();
        };
        const auto start = clock::now();
        auto processor = std::make_unique<pcap_processor>(argv[1], "True");
        processor->collect_statistics();
        const auto passed = clock::now();
        if (!processor->stats.writeToDatabase(argv[2])) {
            std::cerr << "phase_times: some tables could not be written\n";
            return 1;
        }
        const auto exported = clock::now();
        const double closes = seconds(processor->intervalCloseTime);
        processor.reset();
        const auto done = clock::now();
        std::cerr << seconds(passed - start) << " " << closes << " " << seconds(exported - passed)
                  << " " << seconds(done - exported) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "phase_times: " << e.what() << "\n";
        return 1;
    }
}
