// Inputs of one parse: string, file and pipe streams, the mark stack, and the block pool that
// serves the many small allocations made while parsing.
#include <fcntl.h>
#include <sanitizer/asan_interface.h> // ships with g++; the macros are no-ops without ASan
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpc_internal.h"

namespace {

static_assert(mpc_pool_blocks == 512 && mpc_pool_block_size == 64);
static_assert(sizeof(mpc_input::pool) == mpc_pool_blocks * mpc_pool_block_size);

void poison_block(void* b) noexcept {
    ASAN_POISON_MEMORY_REGION(b, mpc_pool_block_size);
}

void unpoison_block(void* b) noexcept {
    ASAN_UNPOISON_MEMORY_REGION(b, mpc_pool_block_size);
}

[[nodiscard]] char* heap_copy(const char* s) {
    return mpc_heap_text(s ? s : "");
}

// Fields common to every kind; the kind-specific parts are filled in by the caller.
// False when memory ran out for its parts; the caller frees what was made.
[[nodiscard]] bool input_init(mpc_input* i, const char* filename, mpc_input_type type) {
    // Everything but the blocks themselves starts zeroed; clearing 32 KiB of blocks that are
    // handed out uninitialised would be most of the cost of parsing a short line.
    std::memset(static_cast<void*>(i), 0, offsetof(mpc_input, pool));
    i->type = type;
    i->filename = heap_copy(filename);
    i->state = mpc_state_new();
    i->string = nullptr;
    i->buffer = nullptr;
    i->file = nullptr;
    i->suppress = 0;
    i->backtrack = 1;
    i->mark_capacity = mpc_min_mark_capacity;
    i->mark_count = 0;
    i->marks = static_cast<struct mpc_state*>(
        mpc_heap_malloc(sizeof(struct mpc_state) * mpc_min_mark_capacity));
    i->mark_lasts = static_cast<char*>(mpc_heap_malloc(mpc_min_mark_capacity));
    i->last = '\0';
    i->pool_next = 0;
    ASAN_POISON_MEMORY_REGION(i->pool, sizeof i->pool);
    return i->filename != nullptr && i->marks != nullptr && i->mark_lasts != nullptr;
}

[[nodiscard]] mpc_input* input_new(const char* filename, mpc_input_type type) {
    auto* i = static_cast<mpc_input*>(mpc_heap_malloc(sizeof(mpc_input)));
    if (i == nullptr) {
        return nullptr;
    }
    if (!input_init(i, filename, type)) {
        mpc_input_delete(i);
        return nullptr;
    }
    return i;
}

// An input whose text could not be had is given up whole.
[[nodiscard]] mpc_input* with_text(mpc_input* i) {
    if (i != nullptr && i->string == nullptr) {
        mpc_input_delete(i);
        return nullptr;
    }
    return i;
}

[[nodiscard]] std::size_t block_index(const mpc_input* i, const void* p) {
    const auto off =
        reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(&i->pool[0][0]);
    return off / mpc_pool_block_size;
}

void block_release(mpc_input* i, void* p) {
    const std::size_t k = block_index(i, p);
    assert(i->pool_used[k] && "pool block handed back twice");
    i->pool_used[k] = 0;
    poison_block(i->pool[k]);
}

[[nodiscard]] char stream_char(int c) {
    return c == EOF ? '\0' : static_cast<char>(c);
}

// Hands the characters read from the stream but not yet consumed back to it, so that reading
// continues at the current position once the replay buffer is gone.
void release_replay_buffer(mpc_input* i) {
    const long len = static_cast<long>(std::strlen(i->buffer));
    long from = i->state.pos - i->marks[0].pos;
    from = from < 0 ? 0 : (from > len ? len : from);
    for (long k = len; k-- > from;) {
        std::ungetc(static_cast<unsigned char>(i->buffer[k]), i->file);
    }
    std::free(i->buffer);
    i->buffer = nullptr;
}

void buffer_append(mpc_input* i, char c) {
    const std::size_t len = std::strlen(i->buffer);
    auto* grown = static_cast<char*>(mpc_heap_realloc(i->buffer, len + 2));
    if (grown == nullptr) {
        return; // the parse fails with "Out of memory!"; what it replays no longer matters
    }
    i->buffer = grown;
    i->buffer[len] = c;
    i->buffer[len + 1] = '\0';
}

// Resizes both arrays to cap entries; false, with mark_capacity unchanged, when that fails.
bool resize_marks(mpc_input* i, int cap) {
    const auto n = static_cast<std::size_t>(cap);
    auto* marks =
        static_cast<struct mpc_state*>(mpc_heap_realloc(i->marks, sizeof(struct mpc_state) * n));
    if (marks != nullptr) {
        i->marks = marks;
    }
    auto* lasts = static_cast<char*>(mpc_heap_realloc(i->mark_lasts, n));
    if (lasts != nullptr) {
        i->mark_lasts = lasts;
    }
    if (marks == nullptr || lasts == nullptr) {
        return false;
    }
    i->mark_capacity = cap;
    return true;
}

[[nodiscard]] char* char_text(mpc_input* i, char c) {
    char* s = static_cast<char*>(mpc_malloc(i, 2));
    if (s == nullptr) {
        return nullptr;
    }
    s[0] = c;
    s[1] = '\0';
    return s;
}

// The shared shape of the one-character matchers: nothing is read at the end of the input.
template <class Test>
int match_one(mpc_input* i, char** o, Test&& test) {
    if (mpc_input_terminated(i)) {
        return 0;
    }
    const char c = mpc_input_getc(i);
    return test(c) ? mpc_input_success(i, c, o) : mpc_input_failure(i, c);
}

} // namespace

struct mpc_state mpc_state_new() {
    return {0, 0, 0, 0};
}

struct mpc_state mpc_state_invalid() {
    return {-1, -1, -1, 0};
}

// --- Creation and deletion ---------------------------------------------------------------------

mpc_input* mpc_input_new_string(const char* filename, const char* string) {
    mpc_input* i = input_new(filename, MPC_INPUT_STRING);
    if (i != nullptr) {
        i->string = heap_copy(string);
    }
    return with_text(i);
}

mpc_input* mpc_input_new_nstring(const char* filename, const char* string, std::size_t length) {
    mpc_input* i = input_new(filename, MPC_INPUT_STRING);
    if (i == nullptr) {
        return nullptr;
    }
    // The text ends at its first NUL in any case, so a length beyond it reads no further and
    // sizes the copy by what is there.
    const std::size_t n = string != nullptr ? strnlen(string, length) : 0;
    i->string = static_cast<char*>(mpc_heap_malloc(n + 1));
    if (i->string != nullptr) {
        if (n > 0) {
            std::memcpy(i->string, string, n);
        }
        i->string[n] = '\0';
    }
    return with_text(i);
}

// Positions are absolute offsets (rewinds seek to them), so parsing always starts at the
// stream's first byte, wherever the caller left it.
mpc_input* mpc_input_new_file(const char* filename, FILE* file) {
    mpc_require(file != nullptr, "file");
    mpc_input* i = input_new(filename, MPC_INPUT_FILE);
    if (i == nullptr) {
        return nullptr;
    }
    i->file = file;
    std::fseek(file, 0, SEEK_SET);
    return i;
}

mpc_input* mpc_input_new_pipe(const char* filename, FILE* file) {
    mpc_require(file != nullptr, "file");
    mpc_input* i = input_new(filename, MPC_INPUT_PIPE);
    if (i == nullptr) {
        return nullptr;
    }
    i->file = file;
    return i;
}

namespace {

// One string input per thread lives in the thread's own storage, so that a parse of a short line
// makes no 32 KiB heap block (which the heap consolidates its free lists to find) every time.
// Nested parses on the thread, while it is in use, make their own.
thread_local mpc_input own_input;
thread_local bool own_input_taken = false;

} // namespace

mpc_input* mpc_input_borrow_string(const char* filename, const char* string) {
    mpc_input* i = nullptr;
    if (own_input_taken) {
        i = input_new(filename, MPC_INPUT_STRING);
    } else {
        own_input_taken = true;
        i = &own_input;
        if (!input_init(i, filename, MPC_INPUT_STRING)) {
            mpc_input_give_back(i);
            i = nullptr;
        }
    }
    if (i != nullptr) {
        i->string = const_cast<char*>(string);
    }
    return i;
}

void mpc_input_give_back(mpc_input* i) {
    i->string = nullptr;
    if (i != &own_input) {
        mpc_input_delete(i);
        return;
    }
    std::free(i->filename);
    std::free(i->marks);
    std::free(i->mark_lasts);
    ASAN_UNPOISON_MEMORY_REGION(i->pool, sizeof i->pool);
    own_input_taken = false;
}

void mpc_input_delete(mpc_input* i) {
    if (!i) {
        return;
    }
    if (i->type == MPC_INPUT_PIPE && i->buffer && i->mark_count > 0 && i->marks) {
        release_replay_buffer(i); // marks left unbalanced: keep the stream at the position
    }
    std::free(i->filename);
    std::free(i->string);
    std::free(i->buffer);
    std::free(i->marks);
    std::free(i->mark_lasts);
    ASAN_UNPOISON_MEMORY_REGION(i->pool, sizeof i->pool);
    std::free(i);
}

// --- Block pool ----------------------------------------------------------------------------------

int mpc_mem_ptr(mpc_input* i, void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto start = reinterpret_cast<std::uintptr_t>(&i->pool[0][0]);
    return a >= start && a < start + sizeof i->pool ? 1 : 0;
}

void* mpc_malloc(mpc_input* i, std::size_t n) {
    if (n > static_cast<std::size_t>(mpc_pool_block_size)) {
        return mpc_heap_malloc(n);
    }
    // Next fit: the first free flag from pool_next on, wrapping round once. A full pool leaves
    // pool_next where it was, as a scan that came back to its start would.
    const std::size_t start = i->pool_next % mpc_pool_blocks;
    // The block at the cursor is nearly always free: blocks mostly come back in the order they
    // went out.
    const void* flag = i->pool_used[start] == 0
                           ? i->pool_used + start
                           : std::memchr(i->pool_used + start, 0, mpc_pool_blocks - start);
    if (flag == nullptr) {
        flag = std::memchr(i->pool_used, 0, start);
    }
    if (flag == nullptr) {
        return mpc_heap_malloc(n);
    }
    const auto k = static_cast<std::size_t>(static_cast<const char*>(flag) - i->pool_used);
    i->pool_used[k] = 1;
    i->pool_next = (k + 1) % mpc_pool_blocks;
    unpoison_block(i->pool[k]);
    return i->pool[k];
}

void* mpc_calloc(mpc_input* i, std::size_t n, std::size_t m) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, m, &total)) {
        return mpc_heap_calloc(n, m); // refuses the request as calloc itself would
    }
    void* p = mpc_malloc(i, total);
    if (p != nullptr) {
        std::memset(p, 0, total);
    }
    return p;
}

void mpc_free(mpc_input* i, void* p) {
    if (mpc_mem_ptr(i, p)) {
        block_release(i, p);
    } else {
        std::free(p);
    }
}

void* mpc_realloc(mpc_input* i, void* p, std::size_t n) {
    if (!mpc_mem_ptr(i, p)) {
        return mpc_heap_realloc(p, n);
    }
    assert(i->pool_used[block_index(i, p)] && "pool block resized after it was handed back");
    if (n <= static_cast<std::size_t>(mpc_pool_block_size)) {
        return p;
    }
    void* q = mpc_heap_malloc(n);
    if (q == nullptr) {
        return nullptr; // the block stays as it was, as realloc leaves its memory
    }
    std::memcpy(q, i->pool[block_index(i, p)], mpc_pool_block_size);
    block_release(i, p);
    return q;
}

void* mpc_export(mpc_input* i, void* p) {
    if (!mpc_mem_ptr(i, p)) {
        return p;
    }
    void* q = mpc_heap_malloc(mpc_pool_block_size);
    if (q == nullptr) {
        return nullptr; // the block stays in the pool, given back with the input
    }
    std::memcpy(q, i->pool[block_index(i, p)], mpc_pool_block_size);
    block_release(i, p);
    return q;
}

struct mpc_state* mpc_input_state_copy(mpc_input* i) {
    auto* s = static_cast<struct mpc_state*>(mpc_malloc(i, sizeof(struct mpc_state)));
    if (s != nullptr) {
        *s = i->state;
    }
    return s;
}

// --- Saving and restoring ----------------------------------------------------------------------

// --- Counters and marks --------------------------------------------------------------------------

void mpc_input_suppress_enable(mpc_input* i) {
    i->suppress++;
}

void mpc_input_suppress_disable(mpc_input* i) {
    i->suppress--;
}

void mpc_input_backtrack_enable(mpc_input* i) {
    i->backtrack++;
}

void mpc_input_backtrack_disable(mpc_input* i) {
    i->backtrack--;
}

void mpc_input_mark_general(mpc_input* i) {
    if (i->backtrack < 1) {
        return;
    }
    i->mark_count++;
    if (i->mark_count > i->mark_capacity) {
        resize_marks(i, i->mark_count + i->mark_count / 2);
    }
    // Without room for it the mark is counted but not kept (the parse is failing with
    // "Out of memory!"); its rewind then restores nothing.
    if (i->mark_count <= i->mark_capacity) {
        i->marks[i->mark_count - 1] = i->state;
        i->mark_lasts[i->mark_count - 1] = i->last;
    }
    if (i->type == MPC_INPUT_PIPE && i->mark_count == 1) {
        i->buffer = static_cast<char*>(mpc_heap_calloc(1, 1));
    }
}

void mpc_input_unmark_general(mpc_input* i) {
    if (i->backtrack < 1) {
        return;
    }
    assert(i->mark_count > 0 && "mark released that was never set");
    i->mark_count--;
    if (i->mark_capacity > i->mark_count + i->mark_count / 2 &&
        i->mark_capacity > mpc_min_mark_capacity) {
        resize_marks(i,
                     i->mark_count > mpc_min_mark_capacity ? i->mark_count : mpc_min_mark_capacity);
    }
    if (i->type == MPC_INPUT_PIPE && i->mark_count == 0 && i->buffer != nullptr) {
        release_replay_buffer(i);
    }
}

void mpc_input_rewind_general(mpc_input* i) {
    if (i->backtrack < 1) {
        return;
    }
    assert(i->mark_count > 0 && "rewind without a mark");
    if (i->mark_count <= i->mark_capacity) {
        i->state = i->marks[i->mark_count - 1];
        i->last = i->mark_lasts[i->mark_count - 1];
    }
    if (i->type == MPC_INPUT_FILE) {
        std::fseek(i->file, i->state.pos, SEEK_SET);
    }
    mpc_input_unmark(i);
}

// --- Reading -------------------------------------------------------------------------------------

int mpc_input_buffer_in_range(mpc_input* i) {
    return i->buffer && i->state.pos < i->marks[0].pos + static_cast<long>(std::strlen(i->buffer))
               ? 1
               : 0;
}

char mpc_input_buffer_get(mpc_input* i) {
    return i->buffer[i->state.pos - i->marks[0].pos];
}

char mpc_input_getc(mpc_input* i) {
    switch (static_cast<mpc_input_type>(i->type)) {
    case MPC_INPUT_STRING: return i->string[i->state.pos];
    case MPC_INPUT_FILE: return stream_char(std::fgetc(i->file));
    case MPC_INPUT_PIPE:
        if (mpc_input_buffer_in_range(i)) {
            return mpc_input_buffer_get(i);
        }
        return stream_char(std::fgetc(i->file));
    }
    return '\0';
}

char mpc_input_peekc(mpc_input* i) {
    switch (static_cast<mpc_input_type>(i->type)) {
    case MPC_INPUT_STRING: return i->string[i->state.pos];
    case MPC_INPUT_FILE: {
        const int c = std::fgetc(i->file);
        if (c == EOF) {
            return '\0';
        }
        std::fseek(i->file, -1, SEEK_CUR);
        return static_cast<char>(c);
    }
    case MPC_INPUT_PIPE: {
        if (mpc_input_buffer_in_range(i)) {
            return mpc_input_buffer_get(i);
        }
        const int c = std::fgetc(i->file);
        if (c == EOF) {
            return '\0';
        }
        std::ungetc(c, i->file);
        return static_cast<char>(c);
    }
    }
    return '\0';
}

int mpc_input_terminated(mpc_input* i) {
    return mpc_input_peekc(i) == '\0' ? 1 : 0;
}

int mpc_input_success(mpc_input* i, char c, char** o) {
    if (i->type == MPC_INPUT_PIPE && i->buffer && !mpc_input_buffer_in_range(i)) {
        buffer_append(i, c);
    }
    mpc_input_advance(i, c);
    if (o) {
        *o = char_text(i, c);
    }
    return 1;
}

int mpc_input_failure(mpc_input* i, char c) {
    // A read that hit the end of the stream took nothing from it, so nothing goes back.
    switch (static_cast<mpc_input_type>(i->type)) {
    case MPC_INPUT_STRING: break;
    case MPC_INPUT_FILE:
        if (!std::feof(i->file)) {
            std::fseek(i->file, -1, SEEK_CUR);
        }
        break;
    case MPC_INPUT_PIPE:
        if (!mpc_input_buffer_in_range(i) && !std::feof(i->file)) {
            std::ungetc(static_cast<unsigned char>(c), i->file);
        }
        break;
    }
    return 0;
}

// --- Primitive matchers --------------------------------------------------------------------------

int mpc_input_any(mpc_input* i, char** o) {
    return match_one(i, o, [](char) { return true; });
}

int mpc_input_char(mpc_input* i, char c, char** o) {
    return match_one(i, o, [c](char x) { return x == c; });
}

int mpc_input_range(mpc_input* i, char c, char d, char** o) {
    const auto lo = static_cast<signed char>(c);
    const auto hi = static_cast<signed char>(d);
    return match_one(i, o, [lo, hi](char x) {
        const auto s = static_cast<signed char>(x);
        return s >= lo && s <= hi;
    });
}

int mpc_input_oneof(mpc_input* i, const char* c, char** o) {
    return match_one(i, o, [c](char x) { return std::strchr(c, x) != nullptr; });
}

int mpc_input_noneof(mpc_input* i, const char* c, char** o) {
    return match_one(i, o, [c](char x) { return std::strchr(c, x) == nullptr; });
}

int mpc_input_satisfy(mpc_input* i, mpc_satisfy_fn cond, char** o) {
    // No predicate is satisfied by nothing.
    return match_one(i, o, [cond](char x) { return cond != nullptr && cond(x) != 0; });
}

int mpc_input_string(mpc_input* i, const char* c, char** o) {
    mpc_input_mark(i);
    for (const char* x = c; *x; x++) {
        if (!mpc_input_char(i, *x, nullptr)) {
            mpc_input_rewind(i);
            return 0;
        }
    }
    mpc_input_unmark(i);
    if (o) {
        const std::size_t n = std::strlen(c) + 1;
        *o = static_cast<char*>(mpc_malloc(i, n));
        if (*o != nullptr) {
            std::memcpy(*o, c, n);
        }
    }
    return 1;
}

int mpc_input_anchor(mpc_input* i, mpc_anchor_fn f, char** o) {
    if (o) {
        *o = nullptr;
    }
    return f != nullptr && f(i->last, mpc_input_peekc(i)) != 0 ? 1 : 0;
}

int mpc_input_soi(mpc_input* i, char** o) {
    if (o) {
        *o = nullptr;
    }
    return i->last == '\0' ? 1 : 0;
}

int mpc_input_eoi(mpc_input* i, char** o) {
    if (o) {
        *o = nullptr;
    }
    if (i->state.at_end) {
        return 0;
    }
    if (mpc_input_terminated(i)) {
        i->state.at_end = 1;
        return 1;
    }
    return 0;
}

namespace {

// The whole of an open regular file as a heap text, or null when reading fails.
char* read_whole(int fd, std::size_t size_hint) {
    std::size_t cap = size_hint + 1;
    std::size_t len = 0;
    auto* buf = static_cast<char*>(mpc_heap_malloc(cap));
    if (buf == nullptr) {
        return nullptr;
    }
    for (;;) {
        if (len + 1 == cap) {
            // Moved by hand rather than by realloc, so that a failure still holds the old block.
            auto* grown = static_cast<char*>(mpc_heap_malloc(cap * 2));
            if (grown != nullptr) {
                std::memcpy(grown, buf, len);
            }
            std::free(buf);
            if (grown == nullptr) {
                return nullptr;
            }
            buf = grown;
            cap *= 2;
        }
        const ssize_t n = ::read(fd, buf + len, cap - 1 - len);
        if (n < 0) {
            std::free(buf);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        len += static_cast<std::size_t>(n);
    }
    buf[len] = '\0'; // a NUL inside ends the input, as it does for every input
    return buf;
}

} // namespace

mpc_input* mpc_input_open_contents(const char* path, FILE** stream) {
    *stream = nullptr;
    // Non-blocking, so that a FIFO without a writer does not hang the open; cleared after.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (S_ISREG(st.st_mode)) {
        char* text = read_whole(fd, static_cast<std::size_t>(st.st_size));
        ::close(fd);
        if (text == nullptr) {
            return nullptr;
        }
        mpc_input* i = mpc_input_new_string(path, "");
        if (i == nullptr) {
            std::free(text);
            return nullptr;
        }
        std::free(i->string);
        i->string = text;
        return i;
    }
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    mpc_input* i = mpc_input_new_pipe(path, f);
    if (i == nullptr) {
        std::fclose(f);
        return nullptr;
    }
    *stream = f;
    return i;
}
