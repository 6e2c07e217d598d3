// A table case's test name made from its description: each word capitalised, everything
// but letters and digits dropped ("CR LF in the next read" is CRLFInTheNextRead), so that
// a failure names the case as the table describes it.
#pragma once

#include <cctype>
#include <string>

inline std::string case_name(const char* what) {
    std::string name;
    bool word_start = true;
    for (const char* p = what; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) {
            word_start = true;
            continue;
        }
        name += static_cast<char>(word_start ? std::toupper(c) : c);
        word_start = false;
    }
    return name;
}
