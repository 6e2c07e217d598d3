/*
 * Obtains a secret key from its file, or generates one and stores it if the file is missing, then
 * computes the public key from it. Only the secret is stored. Other file errors throw rather than
 * lead to a new key, and buffers and key objects zero their secret bytes when destroyed.
 */
#include "quarnd/curve_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace quarnd {

namespace {

constexpr size_t hex_size = 64;

std::runtime_error key_file_error(const std::string& path, const std::string& why) {
    return std::runtime_error("key file " + path + ": " + why);
}

// Secret bytes pass through this buffer only; it is wiped whatever happens.
struct WipedText {
    // A valid file has at most 65 bytes, digits and newline. The extra byte lets read_key notice a
    // longer file, since the read then returns 66.
    std::array<char, hex_size + 2> bytes{};
    ~WipedText() { sodium_memzero(bytes.data(), bytes.size()); }
};

void write_new_key(const std::string& path, const std::array<unsigned char, 32>& secret) {
    // O_EXCL makes creation fail if the path exists by now, so an existing key is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw key_file_error(path, std::string("cannot create: ") + std::strerror(errno));
    WipedText text;
    // sodium_bin2hex ends the digits with a NUL, which the newline then replaces.
    sodium_bin2hex(text.bytes.data(), hex_size + 1, secret.data(), secret.size());
    text.bytes[hex_size] = '\n';
    bool written = ::write(fd, text.bytes.data(), hex_size + 1) == hex_size + 1 && ::fsync(fd) == 0;
    // Saved here because close and unlink may change errno.
    int write_errno = errno;
    ::close(fd);
    // Removes a partial file, which the next start would refuse as malformed.
    if (!written) {
        ::unlink(path.c_str());
        throw key_file_error(path, std::string("cannot write: ") + std::strerror(write_errno));
    }
}

// Returns false when the file does not exist.
bool read_key(const std::string& path, std::array<unsigned char, 32>& secret) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw key_file_error(path, std::string("cannot open: ") + std::strerror(errno));
    }
    WipedText text;
    ssize_t got = ::read(fd, text.bytes.data(), text.bytes.size());
    ::close(fd);
    size_t decoded = 0;
    const char* end = nullptr;
    bool ends_right = got == hex_size || (got == hex_size + 1 && text.bytes[hex_size] == '\n');
    // Given an end pointer, sodium_hex2bin can succeed after stopping at a non-hex character, so
    // the decoded count is what catches it: 10 good digits give 5 bytes, not 32. A failed read
    // gives -1 and fails the length test.
    if (!ends_right ||
        sodium_hex2bin(secret.data(), secret.size(), text.bytes.data(), hex_size, nullptr, &decoded,
                       &end) != 0 ||
        decoded != secret.size())
        throw key_file_error(path, "expected the secret key as 64 hex digits");
    return true;
}

}  // namespace

CurveKey CurveKey::load_or_create(const std::string& path) {
    // Exists before any file access, so its destructor wipes a partly filled secret if a step
    // throws.
    CurveKey key;
    if (!read_key(path, key.secret_)) {
        randombytes_buf(key.secret_.data(), key.secret_.size());
        write_new_key(path, key.secret_);
    }
    crypto_scalarmult_base(key.public_.data(), key.secret_.data());
    return key;
}

// Moving an array copies it, so the source's secret must be wiped explicitly.
CurveKey::CurveKey(CurveKey&& other) noexcept : public_(other.public_), secret_(other.secret_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

CurveKey::~CurveKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

}  // namespace quarnd
