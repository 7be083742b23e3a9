#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>

#include "pcap_processor.h"

int main() {
    try {
        std::cout << "Starting application." << std::endl;
        pcap_processor processor(PCAPSTATS_DEFAULT_CAPTURE, "False");
        long double t = processor.get_timestamp_mu_sec(87);
        std::cout << t << std::endl;
        std::time_t start = std::time(nullptr);
        processor.collect_statistics();
        std::time_t end = std::time(nullptr);
        std::printf("Elapsed time is %.2lf seconds.", std::difftime(end, start));
        std::fflush(stdout);
        processor.stats.writeToDatabase(PCAPSTATS_DEFAULT_DB_PATH);
        return 0;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "pcapstats: " << e.what() << std::endl;
        return 1;
    }
}
