// What the encoding iterators share: the input-iterator typedefs, post-increment and !=,
// and the collection of a whole conversion into a string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>

namespace quarnc::detail {

// Derived is an iterator over the chars of a conversion and defines operator*, prefix ++
// and ==; this base adds the rest. The operators are friends so that Derived's own
// operator++ does not hide the postfix one; lookup finds them through the base class.
template <typename Derived>
class conversion_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = char;

    friend Derived operator++(Derived& it, int) {
        Derived before = it;
        ++it;
        return before;
    }
    friend bool operator!=(const Derived& a, const Derived& b) { return !(a == b); }
};

// The chars of Converter over the forward range [begin, end), whose count output_size
// gives from the input's length; options go to the converter after the range.
template <template <typename> class Converter, typename ForwardIt, typename OutputSize,
          typename... Options>
std::string convert(ForwardIt begin, ForwardIt end, OutputSize output_size, Options... options) {
    std::string out;
    out.reserve(output_size(static_cast<size_t>(std::distance(begin, end))));
    std::copy(Converter<ForwardIt>{begin, end, options...}, Converter<ForwardIt>{end, end},
              std::back_inserter(out));
    return out;
}

}  // namespace quarnc::detail
