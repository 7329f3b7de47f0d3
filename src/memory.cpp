// The interpreter's own text copy and its memory: the allocation functions, the ceiling they keep
// and the emergency reserve.
#include "memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "output.h"

namespace vorx {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

constexpr std::size_t unlimited = SIZE_MAX;

using detail::ceiling;
using detail::in_use;

// Address space held back for the unwinding after the system has refused an allocation. It is a
// mapping of its own that is never touched, so that it costs no memory, and unmapping it really
// gives the room back under an address-space limit.
void* reserve = nullptr;
std::size_t reserve_size = 0;

[[nodiscard]] std::size_t reserve_for(std::size_t c) {
    constexpr std::size_t least = std::size_t{1} << 20, most = std::size_t{64} << 20;
    const std::size_t r = c / 16;
    return r < least ? least : r > most ? most : r;
}

void take_reserve() {
    if (reserve != nullptr || reserve_size == 0) {
        return;
    }
    void* p = ::mmap(
        nullptr, reserve_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    reserve = p != MAP_FAILED ? p : nullptr;
}

void give_back_reserve() {
    if (reserve != nullptr) {
        ::munmap(reserve, reserve_size);
        reserve = nullptr;
    }
}

void count(void* p) {
    in_use += ::malloc_usable_size(p);
    if (in_use > ceiling) {
        detail::exhausted = true;
    }
}

void uncount(void* p) {
    const std::size_t n = ::malloc_usable_size(p);
    in_use = n < in_use ? in_use - n : 0;
}

// The system refused: the reserve goes, and the evaluation in progress is to end.
void refused() {
    give_back_reserve();
    detail::exhausted = true;
}

// What allocate gives, asked once more after the reserve has gone back when the system refuses.
template <class Allocate>
[[nodiscard]] void* allocate_or_retry(Allocate&& allocate) {
    void* p = allocate();
    if (p == nullptr) {
        refused();
        p = allocate();
    }
    return p;
}

[[nodiscard]] bool too_big(std::size_t size) {
    if (size > ceiling) {
        detail::exhausted = true;
        return true;
    }
    return false;
}

// Pages mapped now, in bytes; 0 when the system does not say.
[[nodiscard]] std::size_t address_space_used() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    const long page = ::sysconf(_SC_PAGESIZE);
    return read && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
}

[[nodiscard]] std::size_t add_saturating(std::size_t a, std::size_t b) {
    return a > unlimited - b ? unlimited : a + b;
}

// The memory the system can hand out now without taking it from other programs (MemAvailable),
// in bytes; unlimited when it does not say.
[[nodiscard]] std::size_t memory_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) {
        return unlimited;
    }
    std::size_t bytes = unlimited;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            bytes = kib > unlimited / 1024 ? unlimited : static_cast<std::size_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

[[nodiscard]] std::size_t default_ceiling() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t physical =
        pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                              : unlimited;
    return mem_default_ceiling(physical, memory_available(), mem_address_space_left());
}

// The ceiling counts only the interpreter's own blocks; the limit leaves room above it for the
// parse of a line or a file, the line editor and what the allocator keeps for itself.
void limit_address_space(std::size_t c) {
    if (sanitized) {
        return; // the sanitizer's shadow memory takes terabytes of address space
    }
    const std::size_t used = address_space_used();
    rlimit now{};
    if (used == 0 || ::getrlimit(RLIMIT_AS, &now) != 0) {
        return;
    }
    const std::size_t want =
        add_saturating(add_saturating(used, add_saturating(c, c / 2)), reserve_size);
    if (now.rlim_cur == RLIM_INFINITY || want < now.rlim_cur) {
        now.rlim_cur = want;
        ::setrlimit(RLIMIT_AS, &now);
    }
}

} // namespace

char* strdup(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    // Every byte of the buffer is written: the text and its terminator.
    const std::size_t size = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(mem_alloc(size));
    if (copy == nullptr) {
        return static_cast<char*>(mem_calloc(1, 1)); // the evaluation ends before it is seen
    }
    std::memcpy(copy, s, size);
    return copy;
}

void* mem_alloc(std::size_t size) {
    if (too_big(size)) {
        return nullptr;
    }
    void* p = allocate_or_retry([size] { return std::malloc(size); });
    if (p != nullptr) {
        count(p);
    }
    return p;
}

void* mem_calloc(std::size_t n, std::size_t size) {
    if (size != 0 && n > unlimited / size) {
        detail::exhausted = true;
        return nullptr;
    }
    if (too_big(n * size)) {
        return nullptr;
    }
    void* p = allocate_or_retry([n, size] { return std::calloc(n, size); });
    if (p != nullptr) {
        count(p);
    }
    return p;
}

void* mem_realloc(void* p, std::size_t size) {
    if (p == nullptr) {
        return mem_alloc(size);
    }
    if (too_big(size)) {
        return nullptr;
    }
    if (size == 0) {
        size = 1; // realloc would free the block
    }
    const std::size_t before = ::malloc_usable_size(p);
    void* q = allocate_or_retry([p, size] { return std::realloc(p, size); });
    if (q == nullptr) {
        return nullptr;
    }
    in_use = before < in_use ? in_use - before : 0;
    count(q);
    return q;
}

void mem_free(void* p) {
    if (p != nullptr) {
        uncount(p);
        std::free(p);
    }
}

void* detail::record_first(std::size_t size) {
    void* p = mem_alloc(size);
    if (p != nullptr && size < record_sizes) {
        record_block[size] = ::malloc_usable_size(p);
    }
    if (p == nullptr) {
        flush_before_stderr();
        static constexpr char message[] = "vorx: out of memory\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
        std::_Exit(1);
    }
    return p;
}

void mem_disown(void* p) {
    if (p != nullptr) {
        uncount(p);
    }
}

void mem_ran_out() {
    detail::exhausted = true;
}

void mem_recover() {
    if (!detail::exhausted) {
        return;
    }
    detail::exhausted = false;
#if defined(VORX_HAVE_MALLOC_TRIM)
    ::malloc_trim(0); // what the unwinding freed goes back to the system
#endif
    take_reserve();
}

std::size_t mem_in_use() {
    return in_use;
}

std::size_t mem_ceiling() {
    return ceiling;
}

void mem_set_ceiling(std::size_t bytes) {
    ceiling = bytes;
    if (in_use > ceiling) {
        detail::exhausted = true;
    }
}

bool mem_parse_size(const char* text, std::size_t* bytes) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    std::size_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<std::size_t>(*text - '0');
        if (n > (unlimited - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    int shift = 0;
    switch (*text) {
    case 'K':
    case 'k': shift = 10; break;
    case 'M':
    case 'm': shift = 20; break;
    case 'G':
    case 'g': shift = 30; break;
    case 'T':
    case 't': shift = 40; break;
    case '\0': break;
    default: return false;
    }
    if (shift != 0 && *++text != '\0') {
        return false;
    }
    // A terabyte is past a 32-bit size_t, whose shift by 40 would be undefined: only 0 of them
    // fits.
    if (shift >= std::numeric_limits<std::size_t>::digits) {
        if (n != 0) {
            return false;
        }
        shift = 0;
    }
    if (n > (unlimited >> shift)) {
        return false;
    }
    *bytes = n << shift;
    return true;
}

void mem_start() {
    std::free(std::malloc(1)); // this thread's allocator arena is mapped before it is measured
    std::size_t c = default_ceiling();
    if (const char* text = std::getenv("VORX_MEMORY"); text != nullptr) {
        std::size_t bytes = 0;
        if (mem_parse_size(text, &bytes)) {
            c = bytes < mem_min_ceiling ? mem_min_ceiling : bytes;
        } else {
            std::fprintf(
                stderr, "vorx: ignoring VORX_MEMORY=%s: not a size such as 512M or 2G\n", text);
        }
    }
    mem_set_ceiling(c);
    reserve_size = reserve_for(c);
    limit_address_space(c);
    take_reserve();
}

std::size_t
mem_default_ceiling(std::size_t physical, std::size_t available, std::size_t address_space_left) {
    std::size_t c = unlimited;
    const auto at_most = [&c](std::size_t bound) { c = bound < c ? bound : c; };
    if (physical != unlimited) {
        at_most(physical / 2);
    }
    if (available != unlimited) {
        at_most(available / 2);
    }
    if (address_space_left != unlimited) {
        at_most(address_space_left / 4 * 3);
    }
    return c < mem_min_ceiling ? mem_min_ceiling : c;
}

std::size_t mem_address_space_left() {
    rlimit now{};
    if (::getrlimit(RLIMIT_AS, &now) != 0 || now.rlim_cur == RLIM_INFINITY) {
        return unlimited;
    }
    const std::size_t used = address_space_used();
    const auto limit = static_cast<std::size_t>(now.rlim_cur);
    return limit > used ? limit - used : 0;
}

} // namespace vorx
