/*
 * Prints a JSON value depth first in one loop, with an explicit stack of open containers and the
 * next element of each. Each pass prints a scalar, an empty container or an opening bracket,
 * closes whatever is finished, then moves to the next element.
 */
#include "lookup/compact_json.hpp"

#include <vector>

void append_compact_json(std::string& out, const nlohmann::json& value) {
    using nlohmann::json;
    struct Open {
        const json* container;
        json::const_iterator next;
    };
    std::vector<Open> open;
    const json* current = &value;
    for (;;) {
        if (current->is_structured() && !current->empty()) {
            out += current->is_array() ? '[' : '{';
            open.push_back({current, current->begin()});
        } else if (current->is_array()) {
            out += "[]";
        } else if (current->is_object()) {
            out += "{}";
        } else {
            out += current->dump();  // a scalar: the library's own number and string text
        }
        // Close the containers that are done, then go on with the next element.
        for (;;) {
            if (open.empty()) return;
            Open& innermost = open.back();
            if (innermost.next != innermost.container->end()) break;
            out += innermost.container->is_array() ? ']' : '}';
            open.pop_back();
        }
        Open& innermost = open.back();
        if (innermost.next != innermost.container->begin()) out += ',';
        if (innermost.container->is_object()) {
            out += json(innermost.next.key()).dump();
            out += ':';
        }
        current = &*innermost.next;
        // Advanced before the child is visited, so that once the child closes its parent resumes
        // after it: in [[1],2] the outer iterator already points at 2 while 1 is printed.
        ++innermost.next;
    }
}
