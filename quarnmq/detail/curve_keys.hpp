// The library's own CURVE key pair, used by every link to a CURVE server.
#pragma once

#include <string>

namespace quarnmq::detail {

struct CurveKeys {
    static constexpr size_t key_size = 32;

    // The given raw keys when both are set (std::invalid_argument when they are not two
    // matching 32-byte keys), else a freshly generated pair.
    CurveKeys(std::string public_key, std::string secret_key);
    ~CurveKeys();

    CurveKeys(const CurveKeys&) = delete;
    CurveKeys& operator=(const CurveKeys&) = delete;

    std::string public_key;
    std::string secret_key;  // wiped on destruction, never logged
};

}  // namespace quarnmq::detail
