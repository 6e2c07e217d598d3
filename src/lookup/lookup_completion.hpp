// What a lookup ends in: the front end's rendering of its result and the hand-back of the
// answer to the loop thread.
#pragma once

#include <cstddef>

#include "lookup/lookup_result.hpp"

class LookupCompletion {
  public:
    virtual ~LookupCompletion() = default;

    // Once per lookup, with the whole result, on the thread that completes it: the library
    // worker that took the last reply, as a rule.
    virtual void complete(LookupResult result) = 0;

    // How many of the result's first entries the rendering may show a value of: the
    // others are not resolved. All of them unless the rendering knows better.
    virtual size_t entries_to_resolve(const LookupResult& result) const {
        return result.entries.size();
    }
};
