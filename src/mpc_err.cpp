// Parse errors: making, merging, rewriting and exporting error records, and rendering them.
#include <array>
#include <cassert>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mpc_internal.h"

namespace {

// Room for characters in a rendered message; the buffer holds one more for the terminator.
constexpr int err_room = 1023;

// Each name must view a string literal, because the lookup hands out name.data() as a C string and
// relies on the terminator behind it.
struct char_name {
    char c;
    std::string_view name;
};

constexpr std::array<char_name, 9> char_names = {
    {
     {'\0', "end of input"},
     {'\a', "bell"},
     {'\b', "backspace"},
     {'\t', "tab"},
     {'\n', "newline"},
     {'\v', "vertical tab"},
     {'\f', "formfeed"},
     {'\r', "carriage return"},
     {' ', "space"},
     }
};
static_assert(char_names.size() == 9);

// The name of c, or c quoted in the caller's buffer.
[[nodiscard]] const char* mpc_err_char_unescape(char c, char (&quoted)[4]) {
    // A linear search is enough for nine entries. The '\0' entry has to be found here, since a
    // quoted null character would end the message early.
    for (const auto& n : char_names) {
        if (n.c == c) {
            return n.name.data();
        }
    }
    // Three characters and the terminator fill the four bytes exactly. The result then points into
    // the caller's buffer, so it is good only as long as that buffer is.
    quoted[0] = '\'';
    quoted[1] = c;
    quoted[2] = '\'';
    quoted[3] = '\0';
    return quoted;
}

// Appends a formatted piece at *len, cut to the room left; *len never passes err_room.
[[gnu::format(printf, 3, 4)]] void
mpc_err_string_cat(char* buffer, int* len, const char* fmt, ...) {
    // With *len at 1000 there is room for 23 characters. A piece of 40 is cut to 23 and *len
    // becomes 1023; later pieces find 0 left and write only a terminator.
    const int left = err_room - *len > 0 ? err_room - *len : 0;
    va_list va;
    va_start(va, fmt);
    const int n = std::vsnprintf(buffer + *len, static_cast<std::size_t>(left) + 1, fmt, va);
    va_end(va);
    // vsnprintf returns the length the whole piece would have had, hence the clamp, or a negative
    // value on failure, which leaves *len alone.
    if (n > 0) {
        *len += n < left ? n : left;
    }
}

// The copy belongs to the input and goes back through mpc_free with the same input. s must not be
// null; a null result means there was no memory.
[[nodiscard]] char* pool_copy(mpc_input* i, const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(mpc_malloc(i, n));
    if (c != nullptr) {
        std::memcpy(c, s, n);
    }
    return c;
}

// A null text becomes an empty one, so a heap record can be made without a file name and null
// still means only that memory ran out.
[[nodiscard]] char* heap_copy(const char* s) {
    return mpc_heap_text(s != nullptr ? s : "");
}

// Handed out when not even a small record can be had; mpc_err_delete leaves it alone. Each
// thread has its own, told apart by its failure text, which is this one array: a record made on
// one thread may be deleted on another.
char emergency_failure[] = "Out of memory!";
// One buffer per thread: a second emergency record on the same thread overwrites the name in the
// first. Names longer than 255 characters are cut.
thread_local char emergency_filename[256];
thread_local mpc_err emergency_record = {
    {0, 0, 0, 0},
    0, emergency_filename, emergency_failure, nullptr, ' '
};

// A record made during a parse: from the input's pool when it fits in a block, as its parts are.
[[nodiscard]] mpc_err* err_alloc(mpc_input* i) {
    // Callers must set the count and every pointer before the record can reach
    // mpc_err_delete_internal, which reads them all.
    return static_cast<mpc_err*>(mpc_malloc(i, sizeof(mpc_err)));
}

} // namespace

// --- Making records ------------------------------------------------------------------------------

mpc_err* mpc_err_new(mpc_input* i, const char* expected) {
    // Inside expect and not, suppression is on, so no record is built for the child. The null is
    // harmless later: merging skips null records.
    if (i->suppress) {
        return nullptr;
    }
    mpc_err* x = err_alloc(i);
    if (x == nullptr) {
        return nullptr;
    }
    x->filename = pool_copy(i, i->filename);
    x->state = i->state;
    x->expected_count = 1;
    x->expected = static_cast<char**>(mpc_malloc(i, sizeof(char*)));
    if (x->expected != nullptr) {
        x->expected[0] = pool_copy(i, expected);
    } else {
        // The count must match the array. Zero makes the test below stop before it reads
        // expected[0], and keeps the delete loop off a null array.
        x->expected_count = 0;
    }
    x->failure = nullptr;
    x->received = mpc_input_peekc(i);
    // A record that lacks a part for want of memory is given up whole: no error at all is as
    // good as any once the parse is bound to fail with "Out of memory!".
    if (x->filename == nullptr || x->expected_count == 0 || x->expected[0] == nullptr) {
        mpc_err_delete_internal(i, x);
        return nullptr;
    }
    return x;
}

// A record with a failure text and no expected list. In a merge, a failure at the furthest
// position takes precedence over expectations there.
mpc_err* mpc_err_fail(mpc_input* i, const char* failure) {
    if (i->suppress) {
        return nullptr;
    }
    mpc_err* x = err_alloc(i);
    if (x == nullptr) {
        return nullptr;
    }
    x->filename = pool_copy(i, i->filename);
    x->state = i->state;
    x->expected_count = 0;
    x->expected = nullptr;
    x->failure = pool_copy(i, failure);
    // A filler: rendering a record that has a failure text never looks at received.
    x->received = ' ';
    if (x->failure == nullptr || x->filename == nullptr) {
        mpc_err_delete_internal(i, x);
        return nullptr;
    }
    return x;
}

// Needs no input, so it also serves when none could be made. All parts are heap memory, and the
// record is released with mpc_err_delete, not with the internal delete.
mpc_err* mpc_err_file(const char* filename, const char* failure) {
    auto* x = static_cast<mpc_err*>(mpc_heap_malloc(sizeof(mpc_err)));
    if (x == nullptr) {
        return nullptr;
    }
    x->filename = heap_copy(filename);
    x->state = mpc_state_new();
    x->expected_count = 0;
    x->expected = nullptr;
    x->failure = heap_copy(failure);
    x->received = ' ';
    if (x->filename == nullptr || x->failure == nullptr) {
        mpc_err_delete(x);
        return nullptr;
    }
    return x;
}

// The heap counterpart of mpc_err_new: position and received character come from the caller
// instead of an input, and suppression plays no part.
mpc_err* mpc_err_expected_at(const char* filename,
                             struct mpc_state state,
                             const char* expected,
                             char received) {
    auto* x = static_cast<mpc_err*>(mpc_heap_malloc(sizeof(mpc_err)));
    if (x == nullptr) {
        return nullptr;
    }
    x->filename = heap_copy(filename);
    x->state = state;
    x->failure = nullptr;
    x->expected = static_cast<char**>(mpc_heap_malloc(sizeof(char*)));
    // The count follows the allocation, so the cleanup below can walk the list even when the array
    // is null.
    x->expected_count = x->expected != nullptr ? 1 : 0;
    if (x->expected != nullptr) {
        x->expected[0] = heap_copy(expected);
    }
    x->received = received;
    if (x->filename == nullptr || x->expected == nullptr || x->expected[0] == nullptr) {
        mpc_err_delete(x);
        return nullptr;
    }
    return x;
}

// Never returns null, so callers can use it as the last resort when another record could not be
// made.
mpc_err* mpc_err_out_of_memory(const char* filename) {
    mpc_err* x = mpc_err_file(filename, mpc_out_of_memory_text);
    if (x != nullptr) {
        return x;
    }
    // Only the name and the state are refreshed; the failure pointer must stay as it is, because
    // mpc_err_delete recognises the record by it.
    std::snprintf(emergency_filename, sizeof emergency_filename, "%s", filename ? filename : "");
    emergency_record.state = mpc_state_new();
    return &emergency_record;
}

// --- Expected lists ------------------------------------------------------------------------------

int mpc_err_contains_expected([[maybe_unused]] mpc_input* i, mpc_err* x, const char* expected) {
    for (int k = 0; k < x->expected_count; k++) {
        if (std::strcmp(x->expected[k], expected) == 0) {
            return 1;
        }
    }
    return 0;
}

// Copies the text, so the caller keeps its own. Duplicates are not looked for here; mpc_err_or
// checks before it calls.
void mpc_err_add_expected(mpc_input* i, mpc_err* x, const char* expected) {
    // Without the memory for it the text is left out; the parse fails with "Out of memory!".
    char* text = pool_copy(i, expected);
    auto* grown = static_cast<char**>(mpc_realloc(
        i, x->expected, sizeof(char*) * (static_cast<std::size_t>(x->expected_count) + 1)));
    if (text == nullptr || grown == nullptr) {
        mpc_free(i, text);
        // The array may have moved even though the text could not be copied, so the new address is
        // kept. The count stays, and the extra slot is unused.
        if (grown != nullptr) {
            x->expected = grown;
        }
        return;
    }
    x->expected = grown;
    x->expected[x->expected_count++] = text;
}

// --- Merging -------------------------------------------------------------------------------------

mpc_err* mpc_err_or(mpc_input* i, mpc_err** x, int n) {
    // Takes over all n records, any of which may be null, and frees them. The file name comes from
    // the last record present, even if another one got further.
    int last = -1;
    for (int k = n - 1; k >= 0; k--) {
        if (x[k]) {
            last = k;
            break;
        }
    }
    if (last < 0) {
        return nullptr;
    }

    mpc_err* e = err_alloc(i);
    if (e != nullptr) {
        e->state = mpc_state_invalid();
        e->expected_count = 0;
        e->expected = nullptr;
        e->failure = nullptr;
        e->filename = pool_copy(i, x[last]->filename);
        e->received = ' ';
    }
    // The inputs are given up on this path too, so a caller must not touch its records after the
    // call, whatever it returns.
    if (e == nullptr || e->filename == nullptr) {
        mpc_err_delete_internal(i, e);
        for (int k = 0; k < n; k++) {
            mpc_err_delete_internal(i, x[k]);
        }
        return nullptr;
    }

    // Finds the furthest position. For records at 4, 9 and 9 the result takes the state of the
    // first one at 9, and the one at 4 adds nothing to the message.
    for (int k = 0; k < n; k++) {
        if (x[k] && x[k]->state.pos > e->state.pos) {
            e->state = x[k]->state;
        }
    }

    for (int k = 0; k < n; k++) {
        if (!x[k] || x[k]->state.pos < e->state.pos) {
            continue;
        }
        // The first failure at the furthest position ends the gathering. Expected texts already
        // collected stay in the record, but rendering shows the failure alone.
        if (x[k]->failure) {
            e->failure = pool_copy(i, x[k]->failure);
            break;
        }
        e->received = x[k]->received;
        for (int j = 0; j < x[k]->expected_count; j++) {
            // Keeps the list free of repeats in order of first appearance: "digit" merged with
            // "digit" and "letter" gives "digit", "letter".
            if (!mpc_err_contains_expected(i, e, x[k]->expected[j])) {
                mpc_err_add_expected(i, e, x[k]->expected[j]);
            }
        }
    }

    // Only now can the inputs go, since the texts above were copied out of them.
    for (int k = 0; k < n; k++) {
        mpc_err_delete_internal(i, x[k]);
    }
    return e;
}

// Both records are consumed and the result is a new one, even when only one of them is present.
mpc_err* mpc_err_merge(mpc_input* i, mpc_err* a, mpc_err* b) {
    mpc_err* x[2] = {a, b};
    return mpc_err_or(i, x, 2);
}

// --- Rewriting for repetitions -------------------------------------------------------------------

mpc_err* mpc_err_repeat(mpc_input* i, mpc_err* x, const char* prefix) {
    // Changes the record in place, folding its expected list into one prefixed text. When memory
    // runs out the same record comes back with its texts intact.
    if (!x) {
        return nullptr;
    }
    const int count = x->expected_count;
    if (count == 1) {
        const std::size_t p = std::strlen(prefix);
        const std::size_t t = std::strlen(x->expected[0]);
        char* s = static_cast<char*>(mpc_malloc(i, p + t + 1));
        if (s == nullptr) {
            return x; // unchanged; the parse fails with "Out of memory!"
        }
        std::memcpy(s, prefix, p);
        // The extra byte copies the terminator. The old text is freed only after it has been read.
        std::memcpy(s + p, x->expected[0], t + 1);
        mpc_free(i, x->expected[0]);
        x->expected[0] = s;
        return x;
    }

    char* s = nullptr;
    if (count == 0) {
        s = static_cast<char*>(mpc_calloc(i, 1, 1));
        if (s == nullptr) {
            return x;
        }
    } else {
        std::size_t total = std::strlen(prefix);
        for (int k = 0; k < count; k++) {
            total += std::strlen(x->expected[k]);
        }
        // Three entries need one ", " and one " or ", 2 * 1 + 4 = 6 bytes; two entries need just
        // the 4. "one or more of " with a, b and c takes 15 + 3 + 6 = 24, plus the terminator.
        total += 2 * static_cast<std::size_t>(count - 2) + 4; // ", " separators and " or "
        s = static_cast<char*>(mpc_malloc(i, total + 1));
        if (s == nullptr) {
            return x;
        }
        char* end = s;
        // Copies without a terminator and without a bounds check, so the pieces put here must
        // match those counted in total.
        const auto put = [&end](const char* t) {
            const std::size_t n = std::strlen(t);
            std::memcpy(end, t, n);
            end += n;
        };
        put(prefix);
        for (int k = 0; k < count - 2; k++) {
            put(x->expected[k]);
            put(", ");
        }
        put(x->expected[count - 2]);
        put(" or ");
        put(x->expected[count - 1]);
        *end = '\0';
        for (int k = 0; k < count; k++) {
            mpc_free(i, x->expected[k]);
        }
    }
    x->expected_count = 1;
    // The array can be null only when the list was empty; otherwise the existing one is reused,
    // with its first slot taking the new text.
    if (x->expected == nullptr) {
        x->expected = static_cast<char**>(mpc_malloc(i, sizeof(char*)));
        if (x->expected == nullptr) {
            x->expected_count = 0;
            mpc_free(i, s);
            return x;
        }
    }
    // Shrinking the array keeps it where it is: a pool block stays one, and so does heap memory.
    x->expected[0] = s;
    return x;
}

mpc_err* mpc_err_many1(mpc_input* i, mpc_err* x) {
    return mpc_err_repeat(i, x, "one or more of ");
}

mpc_err* mpc_err_count(mpc_input* i, mpc_err* x, int n) {
    // The first call only measures: for n = 3 the prefix "3 of " has length 5, so 6 bytes are
    // allocated.
    const int len = std::snprintf(nullptr, 0, "%i of ", n);
    char* prefix = static_cast<char*>(mpc_malloc(i, static_cast<std::size_t>(len) + 1));
    if (prefix == nullptr) {
        return x;
    }
    std::snprintf(prefix, static_cast<std::size_t>(len) + 1, "%i of ", n);
    mpc_err* y = mpc_err_repeat(i, x, prefix);
    // mpc_err_repeat copies the prefix into its new text, so it can be released whether or not the
    // rewrite succeeded.
    mpc_free(i, prefix);
    return y;
}

// --- Moving and freeing --------------------------------------------------------------------------

mpc_err* mpc_err_export(mpc_input* i, mpc_err* x) {
    // A part that cannot be moved stays in the pool, and the record is given up: null, which the
    // entry points turn into "Out of memory!". Parts of the pool die with the input.
    const auto move = [i]<class T>(T*& part) {
        // An absent part counts as moved, since a record usually lacks either a failure text or an
        // expected list.
        if (part == nullptr) {
            return true;
        }
        auto* moved = static_cast<T*>(mpc_export(i, part));
        if (moved == nullptr) {
            return false;
        }
        // The pointer changes only after a successful move, so a record given up halfway still
        // refers to each of its parts for the delete below.
        part = moved;
        return true;
    };
    bool whole = true;
    for (int k = 0; k < x->expected_count; k++) {
        // move stands before && so that it runs for every part, even after an earlier one has
        // failed.
        whole = move(x->expected[k]) && whole;
    }
    whole = move(x->expected) && whole;
    whole = move(x->filename) && whole;
    whole = move(x->failure) && whole;
    // The record goes last, because its fields are updated through x; from here x is the heap
    // copy, already holding the moved parts.
    whole = move(x) && whole;
    if (!whole) {
        mpc_err_delete_internal(i, x);
        return nullptr;
    }
    return x;
}

void mpc_err_delete_internal(mpc_input* i, mpc_err* x) {
    if (!x) {
        return;
    }
    // Texts go before the array and the array before the record, as each is reached through the
    // next.
    for (int k = 0; k < x->expected_count; k++) {
        mpc_free(i, x->expected[k]);
    }
    mpc_free(i, x->expected);
    mpc_free(i, x->filename);
    mpc_free(i, x->failure);
    mpc_free(i, x);
}

void mpc_err_delete(mpc_err* x) {
    // Compares addresses, not words: an ordinary heap record with the same message owns a copy of
    // it and is freed as usual.
    if (!x || x->failure == emergency_failure) {
        return;
    }
    for (int k = 0; k < x->expected_count; k++) {
        std::free(x->expected[k]);
    }
    std::free(x->expected);
    std::free(x->filename);
    std::free(x->failure);
    std::free(x);
}

// --- Rendering -----------------------------------------------------------------------------------

char* mpc_err_string(mpc_err* x) {
    mpc_require(x != nullptr, "x");
    // Zeroed memory keeps the buffer a valid string even if a formatting call writes nothing. The
    // caller releases the result with free.
    char* buffer = static_cast<char*>(mpc_heap_calloc(1, err_room + 1));
    if (buffer == nullptr) {
        return nullptr;
    }
    int len = 0;

    // A failure is reported without a position, and its expected list, if it has one, is ignored.
    if (x->failure) {
        mpc_err_string_cat(buffer, &len, "%s: error: %s\n", x->filename, x->failure);
        return buffer;
    }

    // Rows and columns are counted from 0 in the state and shown from 1, so row 0, column 4 prints
    // as 1:5.
    mpc_err_string_cat(buffer,
                       &len,
                       "%s:%li:%li: error: expected ",
                       x->filename,
                       x->state.row + 1,
                       x->state.col + 1);

    const int count = x->expected_count;
    if (count == 0) {
        mpc_err_string_cat(buffer, &len, "ERROR: NOTHING EXPECTED");
    } else if (count == 1) {
        mpc_err_string_cat(buffer, &len, "%s", x->expected[0]);
    } else {
        // Handles all but the last two entries: for a, b and c it writes "a, " and the call below
        // adds "b or c". With two entries it does not run.
        for (int k = 0; k < count - 2; k++) {
            mpc_err_string_cat(buffer, &len, "%s, ", x->expected[k]);
        }
        mpc_err_string_cat(
            buffer, &len, "%s or %s", x->expected[count - 2], x->expected[count - 1]);
    }

    mpc_err_string_cat(buffer, &len, " at ");
    char quoted[4];
    mpc_err_string_cat(buffer, &len, "%s", mpc_err_char_unescape(x->received, quoted));
    mpc_err_string_cat(buffer, &len, "\n");

    // Gives back the unused part of the buffer. A failed realloc leaves the old block valid, so
    // that one is returned instead.
    char* shrunk = static_cast<char*>(std::realloc(buffer, std::strlen(buffer) + 1));
    return shrunk != nullptr ? shrunk : buffer;
}

void mpc_err_print_to(mpc_err* x, FILE* f) {
    mpc_require(x != nullptr, "x");
    mpc_require(f != nullptr, "f");
    char* s = mpc_err_string(x);
    if (s == nullptr) { // no room to render it: what can be said without memory
        std::fprintf(f,
                     "%s: error: %s\n",
                     x->filename,
                     x->failure != nullptr ? x->failure : mpc_out_of_memory_text);
        return;
    }
    std::fputs(s, f);
    std::free(s);
}

void mpc_err_print(mpc_err* x) {
    mpc_err_print_to(x, stdout);
}
