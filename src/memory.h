// The interpreter's own text copy and its memory: every block that values, environments and the
// evaluator own comes from the allocation functions here, which keep the memory ceiling. They
// live in a namespace so that they never collide with the C library's names; call them as
// vorx::strdup, vorx::mem_alloc and so on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vorx {

// A zero-filled heap copy of s (length + 1 bytes); null gives null. When memory runs out the
// copy is the empty text, never null, and mem_exhausted() tells.
[[nodiscard]] char* strdup(const char* s);

// Memory
// ------
// The blocks given out are counted against a ceiling (unlimited until mem_start or
// mem_set_ceiling sets one). Going over it does not fail an allocation: it marks memory as
// exhausted, and the evaluator ends the evaluation in progress with "Out of memory" at its next
// step, freeing what it made. So does an allocation the system refuses, after the emergency
// reserve has been handed back so that the unwinding has room. An allocation returns null only
// when even then there is no memory, or when the one request is larger than the ceiling; it
// marks memory as exhausted too. Blocks from here go back with mem_free, never free.

[[nodiscard]] void* mem_alloc(std::size_t size);
[[nodiscard]] void* mem_calloc(std::size_t count, std::size_t size); // zero-filled
// Like realloc: on null, p is left as it was.
[[nodiscard]] void* mem_realloc(void* p, std::size_t size);
void mem_free(void* p);
// p, from here, is handed to code that releases it with free: it leaves the count.
void mem_disown(void* p);
// Marks memory as exhausted, for an allocation made elsewhere that failed.
void mem_ran_out();

namespace detail {
inline bool exhausted = false;
inline std::size_t in_use = 0;
inline std::size_t ceiling = SIZE_MAX;
// The block size the allocator gives for a small record of each size, learnt from the first.
inline constexpr std::size_t record_sizes = 257;
inline std::size_t record_block[record_sizes] = {};
[[nodiscard]] void* record_first(std::size_t size);
} // namespace detail

// A fixed-size record, which has no way to fail: when no memory at all is left, the process
// ends with a message on standard error and status 1. Records are made at the highest rate of
// all, so the common case is counted here without asking the allocator for the block's size.
[[nodiscard]] inline void* mem_record(std::size_t size) {
    if (size < detail::record_sizes && detail::record_block[size] != 0) {
        if (void* p = std::malloc(size)) {
            detail::in_use += detail::record_block[size];
            if (detail::in_use > detail::ceiling) {
                detail::exhausted = true;
            }
            return p;
        }
    }
    return detail::record_first(size);
}

// Whether memory ran out since the last mem_recover.
[[nodiscard]] inline bool mem_exhausted() {
    return detail::exhausted;
}
// Clears the mark once what ran out has been released, and takes the emergency reserve back.
void mem_recover();

// Bytes counted now, and the ceiling (SIZE_MAX when there is none).
[[nodiscard]] std::size_t mem_in_use();
[[nodiscard]] std::size_t mem_ceiling();
void mem_set_ceiling(std::size_t bytes);

// A stack of frames for walks over values, which may be nested deeper than the machine stack
// allows: a few frames in place, the rest from the heap above. A push that finds no memory
// fails, and memory is then marked exhausted. T is a plain record.
template <class T>
class walk_stack {
  public:
    walk_stack() = default;
    walk_stack(const walk_stack&) = delete;
    walk_stack& operator=(const walk_stack&) = delete;
    ~walk_stack() {
        if (frames_ != local_) {
            mem_free(frames_);
        }
    }

    [[nodiscard]] bool push(const T& frame) {
        if (size_ == capacity_ && !grow()) {
            return false;
        }
        frames_[size_++] = frame;
        return true;
    }
    [[nodiscard]] bool empty() const {
        return size_ == 0;
    }
    [[nodiscard]] T& top() {
        return frames_[size_ - 1];
    }
    void pop() {
        --size_;
    }

  private:
    [[nodiscard]] bool grow() {
        const std::size_t capacity = 2 * capacity_;
        void* moved = frames_ == local_ ? mem_alloc(capacity * sizeof(T))
                                        : mem_realloc(frames_, capacity * sizeof(T));
        if (moved == nullptr) {
            return false;
        }
        if (frames_ == local_) {
            for (std::size_t k = 0; k < size_; ++k) {
                static_cast<T*>(moved)[k] = local_[k];
            }
        }
        frames_ = static_cast<T*>(moved);
        capacity_ = capacity;
        return true;
    }

    static constexpr std::size_t in_place = 32;
    T local_[in_place];
    T* frames_ = local_;
    std::size_t size_ = 0;
    std::size_t capacity_ = in_place;
};

// Parses a size: decimal digits with an optional suffix K, M, G or T (either case, powers of
// 1024). False for anything else, and for sizes that do not fit.
[[nodiscard]] bool mem_parse_size(const char* text, std::size_t* bytes);

// The smallest ceiling that can be set; a smaller VORX_MEMORY counts as this.
inline constexpr std::size_t mem_min_ceiling = std::size_t{1} << 20;

// The ceiling used when VORX_MEMORY is not set: half of physical memory, no more than half of the
// memory available at start (what the system can give without taking it from other programs) and
// no more than three quarters of what an address-space limit leaves; never below
// mem_min_ceiling. A measure the system does not give (SIZE_MAX) sets no bound.
[[nodiscard]] std::size_t
mem_default_ceiling(std::size_t physical, std::size_t available, std::size_t address_space_left);

// Sets the ceiling for the program: VORX_MEMORY when it is set and valid (an invalid value is
// reported once on standard error and ignored), otherwise mem_default_ceiling of this machine.
// Outside sanitizer builds it also lowers the address-space limit to a little above the ceiling, so
// that the system refuses allocations made outside these functions (the parser library's, the line
// editor's) before the machine runs short; and it takes the emergency reserve.
void mem_start();

// The address space still free under the process's limit, or SIZE_MAX when there is no limit.
[[nodiscard]] std::size_t mem_address_space_left();

} // namespace vorx
