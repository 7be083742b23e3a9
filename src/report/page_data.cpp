/*
 * Builds the JSON object a report page is drawn from, and the names the page gives its databases.
 * page_json starts its section readers as tasks, waits for them all, then takes their results in
 * the order of the object's members. The tasks share the paths, the names and one counter of cut
 * texts, which live in page_json's frame; the writer is used by the calling thread alone and needs
 * no lock.
 */
#include "report/page_data.h"

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>

#include "report/figures.h"
#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {

std::string page_json(const std::vector<std::string>& databases,
                      const std::vector<std::string>& names) {
    // The tasks hold references to these two, so they are declared before the futures and
    // destroyed after them. A future from std::async waits for its task when destroyed, also when
    // starting a later one throws.
    cut_texts cut;
    const page_sources sources{databases, names, cut};
    std::string all;
    for (const auto& path : databases) {
        all += (all.empty() ? "" : ", ") + path;
    }
    // A part that reads one database names it when it fails; the others name them all.
    auto part = [&sources](auto fill, std::string files) {
        // Each part gets a thread of its own; fill and files are copied because part returns
        // before the task ends. Errors other than SQLite's reach get() as they were thrown. Two
        // databases start 17 tasks, plus one for each distribution.
        return std::async(std::launch::async, [&sources, fill, files] {
            try {
                return fill(sources);
            } catch (const SQLite::Exception& e) {
                throw std::runtime_error(read_failure(files, e));
            }
        });
    };
    using text_part = std::future<std::string>;
    std::vector<text_part> dbs, infos, flows, hosts, labels, mixes, only, differences;
    for (std::size_t k = 0; k < databases.size(); ++k) {
        dbs.push_back(
            part([k](const page_sources& s) { return sections::overview(s, k); }, databases[k]));
        infos.push_back(part([k](const page_sources& s) { return sections::capture_info(s, k); },
                             databases[k]));
        flows.push_back(
            part([k](const page_sources& s) { return sections::flows(s, k); }, databases[k]));
        hosts.push_back(
            part([k](const page_sources& s) { return sections::hosts(s, k); }, databases[k]));
        labels.push_back(
            part([k](const page_sources& s) { return sections::labels(s, k); }, databases[k]));
    }
    auto talkers = part([](const page_sources& s) { return sections::talkers(s); }, all);
    for (std::size_t m = 0; m < distributions().size(); ++m) {
        mixes.push_back(part([m](const page_sources& s) { return sections::mix(s, m); }, all));
    }
    auto conversations =
        part([](const page_sources& s) { return sections::conversations(s); }, all);
    auto bins = part([](const page_sources& s) { return sections::bins(s); }, all);
    std::vector<std::future<figure_set>> figures;
    // Starts at 1 because each later database is paired with the first; with a single database
    // both lists stay empty.
    for (std::size_t k = 1; k < databases.size(); ++k) {
        const std::string pair = databases[0] + ", " + databases[k];
        only.push_back(part([k](const page_sources& s) { return sections::only_in(s, k); }, pair));
        differences.push_back(
            part([k](const page_sources& s) { return sections::differences(s, k); }, pair));
    }
    // Read for all databases, the first included, or for none when there is nothing to compare, so
    // an index into figures is also an index into databases.
    for (std::size_t k = 0; databases.size() > 1 && k < databases.size(); ++k) {
        figures.push_back(part(
            [k](const page_sources& s) {
                auto db = s.open(k);
                return database_figures(*db);
            },
            databases[k]));
    }
    // Every part is waited for before the first error is passed on.
    for (auto* parts : {&dbs, &infos, &flows, &hosts, &labels, &mixes, &only, &differences}) {
        for (auto& p : *parts) {
            p.wait();
        }
    }
    for (auto& p : figures) {
        p.wait();
    }
    conversations.wait();
    bins.wait();
    talkers.wait();

    json::writer out;
    // get() rethrows a part's error, so of several failures the one earliest in the output order
    // is reported.
    auto list = [&out](const char* key, std::vector<text_part>& parts) {
        out.key(key).begin_array();
        for (auto& p : parts) {
            // A part may give nothing (the source ports come with the destination ports).
            if (const std::string text = p.get(); !text.empty()) {
                out.raw(text);
            }
        }
        out.end_array();
    };
    out.begin_object();
    list("dbs", dbs);
    list("captureInfo", infos);
    list("flows", flows);
    list("hosts", hosts);
    list("labels", labels);
    out.key("talkers").raw(talkers.get());
    list("mixes", mixes);
    out.key("conversations").raw(conversations.get());
    list("only", only);
    list("differences", differences);
    out.key("apart").begin_array();
    if (!figures.empty()) {
        std::vector<figure_set> read;
        for (auto& p : figures) {
            read.push_back(p.get());
        }
        // read[0] holds the first database's figures; three databases give two entries, for 1 and
        // 2.
        for (std::size_t k = 1; k < databases.size(); ++k) {
            out.raw(sections::apart(sources, k, read[0], read[k]));
        }
    }
    out.end_array();
    out.key("bins").raw(bins.get());
    out.key("caps").begin_object().key("topN").integer(kTopN);
    out.key("maxIntervals").integer(kMaxIntervals).key("maxText").integer(kMaxText);
    out.key("maxBins").integer(kMaxBins).end_object();
    // Counted last, because sections::apart above may still note cut texts.
    out.key("cutTexts").integer(cut.count()).end_object();
    return out.take();
}

std::vector<std::string> display_names(const std::vector<std::string>& databases) {
    std::vector<std::string> names;
    for (const auto& path : databases) {
        names.push_back(std::filesystem::path(path).filename().string());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < names.size(); ++j) {
            // Paths are compared, not the entries of names, since an entry may already hold a full
            // path. For a/x.db, b/x.db and c/y.db the result is a/x.db, b/x.db and y.db.
            if (i != j && std::filesystem::path(databases[j]).filename() ==
                              std::filesystem::path(databases[i]).filename()) {
                names[i] = databases[i];
            }
        }
    }
    return names;
}

}  // namespace report
