// The names to ask for and the answers that count as correct for each.
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace loadgen {

struct Query {
    std::string request;               // name, CR, LF: the bytes sent
    std::vector<std::string> answers;  // any of these, byte for byte, is a correct answer
};

struct Workload {
    std::vector<Query> queries;  // in the names file's order, asked round-robin
    size_t longest_answer = 0;   // more bytes than this is a wrong answer already

    bool accepts(const Query& query, const std::string& received) const {
        return std::find(query.answers.begin(), query.answers.end(), received) !=
               query.answers.end();
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `names_path`: one name per line (empty lines skipped). `expect_path`: a JSON object
// mapping every name to its answer, or to a list of answers that are all correct (for
// a daemon free to list a name's records in either order).
inline Workload load_workload(const std::string& names_path, const std::string& expect_path) {
    nlohmann::json expect;
    try {
        expect = nlohmann::json::parse(read_file(expect_path));
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error(expect_path + ": " + e.what());
    }
    if (!expect.is_object()) throw std::runtime_error(expect_path + ": not a JSON object");

    Workload workload;
    std::istringstream names(read_file(names_path));
    std::string name;
    while (std::getline(names, name)) {
        if (name.empty()) continue;
        auto found = expect.find(name);
        if (found == expect.end())
            throw std::runtime_error(expect_path + ": no answer for name '" + name + "'");
        Query query{name + "\r\n", {}};
        if (found->is_string()) {
            query.answers.push_back(found->get<std::string>());
        } else if (found->is_array() && !found->empty()) {
            for (const auto& answer : *found) {
                if (!answer.is_string())
                    throw std::runtime_error(expect_path + ": answers of '" + name +
                                             "' must be strings");
                query.answers.push_back(answer.get<std::string>());
            }
        } else {
            throw std::runtime_error(expect_path + ": the answer of '" + name +
                                     "' must be a string or a non-empty list of strings");
        }
        for (const auto& answer : query.answers)
            workload.longest_answer = std::max(workload.longest_answer, answer.size());
        workload.queries.push_back(std::move(query));
    }
    if (workload.queries.empty()) throw std::runtime_error(names_path + ": no names");
    return workload;
}

}  // namespace loadgen
