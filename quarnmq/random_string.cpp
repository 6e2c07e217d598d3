#include <random>
#include <string>

#include "quarnmq/quarnmq.hpp"

namespace quarnmq {

namespace {

// One engine per thread, seeded from the operating system, so that tags need no lock.
std::mt19937_64& thread_engine() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64{seed};
    }();
    return engine;
}

}  // namespace

std::string make_random_string(size_t n) {
    static constexpr char alphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<size_t> pick{0, sizeof alphabet - 2};
    auto& engine = thread_engine();
    std::string text(n, '\0');
    for (char& c : text) c = alphabet[pick(engine)];
    return text;
}

}  // namespace quarnmq
