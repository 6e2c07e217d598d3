// A counting preload for bench/run: every heap allocation (malloc, calloc, realloc and
// the aligned forms; operator new comes through malloc) is counted per thread in a shared
// file that the benchmark reads while the process runs. Loaded with LD_PRELOAD in the
// benchmark's allocation run only.
//
// ALLOC_COUNT_FILE names the file. Its layout: a header of two 64-bit words (the magic
// and the number of slots taken), then `max_threads` slots of two 64-bit words each: the
// thread's id and its count. A thread takes its slot at its first allocation; threads
// beyond max_threads share the last one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

constexpr uint64_t magic = 0x746e756f63636c61;  // "alccount", little-endian
constexpr size_t max_threads = 4096;

struct Slot {
    std::atomic<uint64_t> tid;
    std::atomic<uint64_t> count;
};

struct Table {
    uint64_t magic;
    std::atomic<uint64_t> taken;
    Slot slots[max_threads];
};

Table* table = nullptr;  // set once, before the program's own code runs
__attribute__((tls_model("initial-exec"))) thread_local Slot* own = nullptr;

__attribute__((constructor)) void open_table() {
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (!path) return;
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(Table)) == 0) {
        void* mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
            auto* t = static_cast<Table*>(mapped);
            t->magic = magic;
            table = t;
        }
    }
    close(fd);
}

inline void count() {
    if (!table) return;
    if (!own) {
        const uint64_t index = table->taken.fetch_add(1, std::memory_order_relaxed);
        own = &table->slots[index < max_threads ? index : max_threads - 1];
        own->tid.store(static_cast<uint64_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    }
    own->count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* pointer, size_t size) {
    count();
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) {
    count();
    return __libc_valloc(size);
}

void* pvalloc(size_t size) {
    count();
    return __libc_pvalloc(size);
}

}  // extern "C"
