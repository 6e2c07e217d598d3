// The daemon's CURVE key pair, kept in a key file: created on first start (mode 0600,
// the secret key as 64 hex digits) and reused afterwards, so clients keep a stable key.
#pragma once

#include <array>
#include <string>

namespace quarnd {

class CurveKey {
  public:
    // Reads the key file, creating it with a fresh key when it does not exist.
    // Throws std::runtime_error naming the file.
    static CurveKey load_or_create(const std::string& path);

    CurveKey(const CurveKey&) = delete;
    CurveKey& operator=(const CurveKey&) = delete;
    CurveKey(CurveKey&& other) noexcept;
    ~CurveKey();

    const std::array<unsigned char, 32>& public_key() const { return public_; }
    const std::array<unsigned char, 32>& secret_key() const { return secret_; }

  private:
    CurveKey() = default;

    std::array<unsigned char, 32> public_{};
    std::array<unsigned char, 32> secret_{};
};

}  // namespace quarnd
