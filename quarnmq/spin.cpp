#include "quarnmq/detail/spin.hpp"

#include <sched.h>

namespace quarnmq::detail {

bool spinning_pays() {
    static const bool pays = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 2;
    }();
    return pays;
}

}  // namespace quarnmq::detail
