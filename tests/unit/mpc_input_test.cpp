// Inputs over strings, files and real pipes: reading, marks and rewinds, and the block pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mpc_internal.h"
#include "raii.h"

namespace {

// --- Streams ---------------------------------------------------------------------------------

// A readable stream over a text: a temporary file or the read end of a pipe fed by a writer
// thread (so texts larger than the pipe's capacity work). Closing the read end first makes a
// writer that was not drained give up instead of blocking.
struct stream {
    // Null until one of the makers below opens it, which the destructor allows for.
    FILE* f = nullptr;
    std::thread writer;
    stream() = default;
    // Not copyable: two owners would close the same FILE twice.
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    ~stream() {
        if (f) {
            std::fclose(f);
        }
        // Only pipes start a thread. Destroying a thread that is still joinable would end the
        // program.
        if (writer.joinable()) {
            writer.join();
        }
    }
};

std::unique_ptr<stream> pipe_stream(const std::string& text) {
    // Writing to a pipe whose read end is closed normally kills the process with this signal.
    // Ignored, it makes write() return -1, and the writer's loop ends.
    std::signal(SIGPIPE, SIG_IGN);
    auto s = std::make_unique<stream>();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The descriptor and the text are copied into the thread, which runs on after this function
    // has returned and the caller's string may be gone.
    s->writer = std::thread([fd = fds[1], text] {
        std::size_t done = 0;
        // One write may take only part of the text, so the loop goes on from what was accepted.
        // The descriptor is closed afterwards, as the reader sees end of file only then.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    // The FILE takes over the read end, so fclose in the destructor closes the descriptor too.
    s->f = ::fdopen(fds[0], "rb");
    return s;
}

// Left positioned at its end: the input must start reading at the first byte anyway.
std::unique_ptr<stream> file_stream(const std::string& text) {
    auto s = std::make_unique<stream>();
    // A temporary file disappears when it is closed, so nothing is left to clean up.
    s->f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), s->f);
    return s;
}

std::string read_rest(FILE* f) {
    std::string out;
    // c is an int so that the byte 0xff, which some texts contain, is not taken for EOF. On a pipe
    // this waits until the writer has closed its end.
    for (int c; (c = std::fgetc(f)) != EOF;) {
        out += static_cast<char>(c);
    }
    return out;
}

// A deterministic text without NULs whose neighbouring characters differ and which does not
// repeat with a short period, so that an offset error shows.
std::string sample_text(std::size_t n) {
    std::string s;
    unsigned x = 12345;
    for (std::size_t k = 0; k < n; k++) {
        // Unsigned arithmetic wraps on overflow, which is well defined, so each run and platform
        // with 32-bit unsigned gets the same text.
        x = x * 1103515245u + 12345u;
        // Takes the upper bits, since the low bits of such a generator repeat quickly. The result
        // lies between 33 and 33 + 93 = 126: printable characters without the space.
        s += static_cast<char>(33 + (x >> 16) % 94);
    }
    return s;
}

enum class kind { string, file, pipe };
constexpr kind all_kinds[] = {kind::string, kind::file, kind::pipe};

const char* kind_name(kind k) {
    switch (k) {
    case kind::string: return "string";
    case kind::file: return "file";
    case kind::pipe: return "pipe";
    }
    return "?";
}

// An input of the given kind over text, with the stream that feeds it (null for strings).
struct source {
    // The input reads from this stream, so the stream has to outlive it.
    std::unique_ptr<stream> s;
    // Not released by this struct: whoever calls make_source deletes the input.
    mpc_input* in = nullptr;
};

source make_source(kind k, const std::string& text) {
    source src;
    switch (k) {
    // The size is passed along because a text may contain a NUL.
    case kind::string: src.in = mpc_input_new_nstring("<test>", text.data(), text.size()); break;
    case kind::file:
        src.s = file_stream(text);
        src.in = mpc_input_new_file("<test>", src.s->f);
        break;
    case kind::pipe:
        src.s = pipe_stream(text);
        src.in = mpc_input_new_pipe("<test>", src.s->f);
        break;
    }
    return src;
}

// Counts the blocks currently handed out. A result of 0 after a run shows that nothing taken from
// the pool was forgotten.
int used_blocks(const mpc_input* i) {
    return static_cast<int>(
        std::count_if(std::begin(i->pool_used), std::end(i->pool_used), [](char u) { return u; }));
}

// --- Scripted runs over every kind of input ---------------------------------------------------

int is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A script is a list of operations separated by '|': "." any, "cX" char X, "rXY" range X to Y,
// "oSET" oneof, "nSET" noneof, "d" a digit, "sTEXT" string, "M" mark, "U" unmark, "R" rewind,
// "p" peek, "e" end of input, "S" start of input, "-" and "+" backtracking off and on. A count in
// front repeats an operation: "5000." reads 5000 characters. The trace has one item per
// operation: a matcher's output or "-" on failure (other operations show their own letters),
// then "@pos".
std::vector<std::string> split_script(const std::string& script) {
    // The bar is the separator everywhere, so no operation can have it as an argument. "M|.|R"
    // gives "M" and "." in the loop and "R" after it, as no bar follows the last one.
    std::vector<std::string> ops;
    std::size_t from = 0;
    for (std::size_t bar; (bar = script.find('|', from)) != std::string::npos; from = bar + 1) {
        ops.push_back(script.substr(from, bar - from));
    }
    ops.push_back(script.substr(from));
    return ops;
}

// Performs one operation, without its count, and returns its trace item. The operation must not be
// empty, since substr(1) throws on an empty string.
std::string run_op(mpc_input* i, const std::string& o) {
    char* out = nullptr;
    // -1 means that no matcher ran. Matchers set it to 1 on success or 0 on failure, which decides
    // below how the item is written.
    int r = -1;
    std::string item;
    const std::string arg = o.substr(1);
    switch (o[0]) {
    case '.': r = mpc_input_any(i, &out); break;
    case 'c': r = mpc_input_char(i, arg[0], &out); break;
    case 'r': r = mpc_input_range(i, arg[0], arg[1], &out); break;
    case 'o': r = mpc_input_oneof(i, arg.c_str(), &out); break;
    case 'n': r = mpc_input_noneof(i, arg.c_str(), &out); break;
    case 'd': r = mpc_input_satisfy(i, is_digit, &out); break;
    case 's': r = mpc_input_string(i, arg.c_str(), &out); break;
    case 'M': mpc_input_mark(i); break;
    case 'U': mpc_input_unmark(i); break;
    case 'R': mpc_input_rewind(i); break;
    case '-': mpc_input_backtrack_disable(i); break;
    case '+': mpc_input_backtrack_enable(i); break;
    case 'p': {
        const char c = mpc_input_peekc(i);
        // A NUL character and the end of input both peek as '\0', and both are shown as "<nul>".
        item = c ? std::string("p") + c : "p<nul>";
        break;
    }
    case 'e': item = mpc_input_eoi(i, &out) ? "e1" : "e0"; break;
    case 'S': item = mpc_input_soi(i, &out) ? "S1" : "S0"; break;
    default: ADD_FAILURE() << "unknown operation " << o; break;
    }
    if (r == 1) {
        // Copied before the output is released. An empty match leaves the item empty, which is why
        // matching "" shows as a bare "@5".
        item = out;
        mpc_free(i, out);
    } else if (r == 0) {
        item = "-";
        EXPECT_EQ(out, nullptr) << "a failed matcher wrote its output slot";
    } else if (item.empty()) {
        // Reached by marks and switches, which have no result of their own. Peeks and the end and
        // start tests have already set their item.
        item = o;
    }
    return item + "@" + std::to_string(i->state.pos);
}

std::string run_script(mpc_input* i, const std::string& script) {
    std::string trace;
    for (const std::string& o : split_script(script)) {
        // The index of the first non-digit is also the length of the count: for "5000." it is 4,
        // so stoi reads "5000". With 0 there is no count and the operation runs once.
        const std::size_t digits = o.find_first_not_of("0123456789");
        const int times = digits == 0 ? 1 : std::stoi(o.substr(0, digits));
        for (int k = 0; k < times; k++) {
            trace += (trace.empty() ? "" : " ") + run_op(i, o.substr(digits));
        }
    }
    return trace;
}

// One script with what it must produce on every kind of input. For example "M|.|.|.|R|." on
// "abcdef" reads up to 3, returns to 0 and reads 'a' again, so the stream goes on with "bcdef".
struct script_case {
    const char* name;
    // A std::string because one text has a NUL in the middle and would be cut short as a plain
    // literal.
    std::string text;
    const char* script;
    // A failed string literal stays where it began: "help" against "hello" gives "-@0" although
    // three letters agree. With backtracking off it keeps what it matched, so "abc" against "abdx"
    // stops at 2. The end of input is reported once, e1 and then e0, until a rewind undoes it.
    const char* trace;
    std::string rest; // what the stream yields once the input is gone (files and pipes)
};

// clang-format off
const script_case script_cases[] = {
    {"matchers", "ab\ncd9x",
     ".|cx|cb|p|o\t\n|nc|nx|oxyz|d|raz|d|p|e",
     "a@1 -@1 b@2 p\n@2 \n@3 -@3 c@4 -@4 -@4 d@5 9@6 px@6 e0@6",
     "x"},
    {"string literal", "hello world",
     "shelp|shello|s|s wx|s wor|sld!|sld|e|e",
     "-@0 hello@5 @5 -@5  wor@9 -@9 ld@11 e1@11 e0@11",
     ""},
    {"nested marks", "abcdefgh",
     "M|.|.|M|.|.|.|R|.|U|.",
     "M@0 a@1 b@2 M@2 c@3 d@4 e@5 R@2 c@3 U@3 d@4",
     "efgh"},
    {"rewind to the outermost mark", "abcdef",
     "M|.|.|.|R|.",
     "M@0 a@1 b@2 c@3 R@0 a@1",
     "bcdef"},
    {"unmark after reading ahead", "abcdef",
     "M|.|M|sbcd|R|sbcx|U",
     "M@0 a@1 M@1 bcd@4 R@1 -@1 U@1",
     "bcdef"},
    {"end of input undone by a rewind", "",
     ".|S|M|e|e|R|e|S",
     "-@0 S1@0 M@0 e1@0 e0@0 R@0 e1@0 S1@0",
     ""},
    {"start of input after a rewind", "xy",
     "M|.|S|R|S",
     "M@0 x@1 S0@1 R@0 S1@0",
     "xy"},
    {"a NUL byte ends the input", std::string("a\0b", 3),
     ".|p|.|na|e",
     "a@1 p<nul>@1 -@1 -@1 e1@1",
     std::string("\0b", 2)},
    // "r\xffz" is -1 to 'z', which would be empty if compared unsigned.
    {"signed ranges", "\x80m\xff",
     "raz|r\x80\xff|r\xffz|r\x80\xfe|r\xff\xff",
     "-@0 \x80@1 m@2 -@2 \xff@3",
     ""},
    {"string literal without backtracking", "abdx",
     "-|M|sabc|R|+|.",
     "-@0 M@0 -@2 R@2 +@2 d@3",
     "x"},
};
// clang-format on

TEST(InputScript, SameTraceOnEveryKind) {
    for (const auto& c : script_cases) {
        for (const kind k : all_kinds) {
            SCOPED_TRACE(std::string(c.name) + " / " + kind_name(k));
            // A new source for each run, since running a script uses up the stream.
            source src = make_source(k, c.text);
            EXPECT_EQ(run_script(src.in, c.script), c.trace);
            // The scripts balance their marks, so a count left over points to a matcher that did
            // not release its own.
            EXPECT_EQ(src.in->mark_count, 0);
            EXPECT_EQ(used_blocks(src.in), 0);
            if (k == kind::pipe) {
                // With no mark left, a pipe has nothing to replay and must have let go of its
                // buffer.
                EXPECT_EQ(src.in->buffer, nullptr);
            }
            // The input is deleted before the stream is read, because the rest is defined as what
            // other readers of the stream would find afterwards.
            mpc_input_delete(src.in);
            if (src.s) {
                EXPECT_EQ(read_rest(src.s->f), c.rest);
            }
        }
    }
}

// --- States, positions and counters -------------------------------------------------------------

TEST(InputState, FreshAndInvalid) {
    const struct mpc_state f = mpc_state_new();
    const struct mpc_state v = mpc_state_invalid();
    // Putting the four fields into vectors compares them in one step and prints them all if they
    // differ.
    EXPECT_EQ(std::vector<long>({f.pos, f.row, f.col, f.at_end}), std::vector<long>({0, 0, 0, 0}));
    EXPECT_EQ(std::vector<long>({v.pos, v.row, v.col, v.at_end}),
              std::vector<long>({-1, -1, -1, 0}));
}

TEST(InputState, RowsColumnsAndLast) {
    input_ptr in{mpc_input_new_string("f", "a\nbc")};
    EXPECT_EQ(in->last, '\0');
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(mpc_input_any(in.get(), nullptr), 1);
    }
    // The three reads take 'a', the newline and 'b'. Rows and columns count from 0 here: the
    // newline starts row 1 at column 0, and 'b' moves to column 1.
    EXPECT_EQ(in->state.pos, 3);
    EXPECT_EQ(in->state.row, 1);
    EXPECT_EQ(in->state.col, 1);
    EXPECT_EQ(in->last, 'b');
    EXPECT_EQ(used_blocks(in.get()), 0) << "a null output slot allocates nothing";

    struct mpc_state* s = mpc_input_state_copy(in.get());
    EXPECT_EQ(mpc_mem_ptr(in.get(), s), 1);
    EXPECT_EQ(std::memcmp(s, &in->state, sizeof *s), 0);
    // The copy sits in a block of this input's pool, so it has to go back through the same input
    // and not through free().
    mpc_free(in.get(), s);
}

TEST(InputState, FreshInputFields) {
    input_ptr in{mpc_input_new_string("name.txt", "abc")};
    EXPECT_EQ(in->type, MPC_INPUT_STRING);
    EXPECT_STREQ(in->filename, "name.txt");
    EXPECT_STREQ(in->string, "abc");
    EXPECT_EQ(in->buffer, nullptr);
    EXPECT_EQ(in->file, nullptr);
    EXPECT_EQ(in->suppress, 0);
    EXPECT_EQ(in->backtrack, 1);
    EXPECT_EQ(in->mark_capacity, 32);
    EXPECT_EQ(in->mark_count, 0);
    EXPECT_EQ(in->pool_next, 0u);
    EXPECT_EQ(used_blocks(in.get()), 0);

    mpc_input_suppress_enable(in.get());
    mpc_input_suppress_enable(in.get());
    mpc_input_suppress_disable(in.get());
    // Suppression is a counter: two calls to enable and one to disable leave 1, so nested uses do
    // not cancel each other.
    EXPECT_EQ(in->suppress, 1);
    mpc_input_backtrack_disable(in.get());
    // Backtracking is counted too, but starts at 1, and disabling it takes one away.
    EXPECT_EQ(in->backtrack, 0);
    mpc_input_mark(in.get());
    EXPECT_EQ(in->mark_count, 0) << "marks do nothing while backtracking is off";
    mpc_input_backtrack_enable(in.get());
    EXPECT_EQ(in->backtrack, 1);
}

// The copy ends at the given length or at the first NUL, whichever comes first: "ab\0cd" with
// length 5 gives "ab".
TEST(InputState, NstringCopiesUpToLengthOrNul) {
    struct nstring_case {
        std::string src;
        std::size_t length;
        std::string text;
    };
    const nstring_case cases[] = {
        {"abcdef",             3,  "abc"   },
        {"abcdef",             6,  "abcdef"},
        {std::string("ab\0cd", 5), 5,        "ab"},
        {"",                    0,                     ""        },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        input_ptr in{mpc_input_new_nstring("f", c.src.data(), c.length)};
        // Reads one character more than the text to check that the copy is terminated. The NUL is
        // built as a one-character string because appending the literal "\0" would add nothing.
        EXPECT_EQ(std::string(in->string, c.text.size() + 1), c.text + std::string(1, '\0'));
        std::string got;
        char* out = nullptr;
        // The matcher returns 0 at the end of the input, which ends the loop. Each output is a new
        // block and is given back before the next one is taken.
        while (mpc_input_any(in.get(), &out)) {
            got += out;
            mpc_free(in.get(), out);
        }
        EXPECT_EQ(got, c.text);
    }
}

// --- Marks ---------------------------------------------------------------------------------------

TEST(InputMarks, StackGrowsByHalfAndShrinksBack) {
    // Longer than the 100 characters read below, so that no read can fail.
    const std::string text = sample_text(200);
    input_ptr in{mpc_input_new_string("f", text.c_str())};
    // Capacity after each mark; growth happens at 33, 50 and 76 marks.
    std::vector<int> grown;
    for (int k = 1; k <= 100; k++) {
        mpc_input_mark(in.get());
        // Moves on by one, so that mark k is set at position k - 1 and each rewind can be told
        // apart from the others.
        ASSERT_EQ(mpc_input_any(in.get(), nullptr), 1);
        grown.push_back(in->mark_capacity);
    }
    EXPECT_EQ(grown[31], 32);
    // A full stack grows to the new count plus half of it: 33 + 16 = 49, then 50 + 25 = 75, then
    // 76 + 38 = 114. The list counts from 0, so grown[32] is the capacity after 33 marks.
    EXPECT_EQ(grown[32], 49);
    EXPECT_EQ(grown[48], 49);
    EXPECT_EQ(grown[49], 75);
    EXPECT_EQ(grown[75], 114);
    EXPECT_EQ(grown[99], 114);

    // Rewinding every mark returns to each saved position; capacity shrinks at 75, 49 and 32.
    std::vector<std::pair<int, int>> shrinks;
    for (int k = 100; k >= 1; k--) {
        const int before = in->mark_capacity;
        mpc_input_rewind(in.get());
        ASSERT_EQ(in->state.pos, k - 1);
        // The last character is restored with the position: at position k - 1 it is the one at
        // index k - 2. At the very start there is none, which shows as '\0'.
        ASSERT_EQ(in->last, k >= 2 ? text[static_cast<std::size_t>(k - 2)] : '\0');
        // Records only changes, as the number of marks left and the new capacity. The stack
        // shrinks once the count is back at an earlier capacity, so 114 becomes 75 when 75 marks
        // remain.
        if (in->mark_capacity != before) {
            shrinks.emplace_back(in->mark_count, in->mark_capacity);
        }
    }
    EXPECT_EQ(shrinks,
              (std::vector<std::pair<int, int>>{
                  {75, 75},
                  {49, 49},
                  {32, 32}
    }));
    EXPECT_EQ(in->mark_count, 0);
}

TEST(InputMarks, ThirtyThreeMarksThenBackToThirtyTwo) {
    input_ptr in{mpc_input_new_string("f", "")};
    for (int k = 0; k < 33; k++) {
        mpc_input_mark(in.get());
    }
    EXPECT_EQ(in->mark_capacity, 49);
    // One unmark crosses the border again, and the capacity drops from 49 to 32 at once.
    mpc_input_unmark(in.get());
    EXPECT_EQ(in->mark_count, 32);
    EXPECT_EQ(in->mark_capacity, 32);
    for (int k = 0; k < 32; k++) {
        mpc_input_unmark(in.get());
    }
    // 32 is the lower limit: the capacity stays there even with no marks.
    EXPECT_EQ(in->mark_capacity, 32);
}

// --- File inputs ---------------------------------------------------------------------------------

TEST(InputFile, StartsAtFirstByteAndTracksTheStream) {
    auto s = file_stream("ab\ncd");
    // Moves the stream away from the start, so the next check shows that the input goes back to
    // the first byte by itself.
    std::fseek(s->f, 3, SEEK_SET);
    mpc_input* in = mpc_input_new_file("f", s->f);
    EXPECT_EQ(in->type, MPC_INPUT_FILE);
    EXPECT_EQ(std::ftell(s->f), 0);

    EXPECT_EQ(mpc_input_char(in, 'a', nullptr), 1);
    EXPECT_EQ(mpc_input_char(in, 'x', nullptr), 0);
    EXPECT_EQ(std::ftell(s->f), 1) << "a rejected character is put back";
    EXPECT_EQ(mpc_input_peekc(in), 'b');
    EXPECT_EQ(std::ftell(s->f), 1) << "peeking does not move the stream";

    // Set at position 1. The rewind further down has to bring back both the input's position and
    // that of the stream.
    mpc_input_mark(in);
    char* out = nullptr;
    ASSERT_EQ(mpc_input_string(in, "b\ncd", &out), 1);
    mpc_free(in, out);
    EXPECT_EQ(mpc_input_peekc(in), '\0');
    // The text has 5 bytes, and looking for a sixth must not change where the stream stands.
    EXPECT_EQ(std::ftell(s->f), 5) << "peeking at the end leaves the stream there";
    mpc_input_rewind(in);
    EXPECT_EQ(std::ftell(s->f), 1);
    EXPECT_EQ(mpc_input_peekc(in), 'b');
    // Deleted by hand and not by a smart pointer, since the stream is read right after it.
    mpc_input_delete(in);
    EXPECT_EQ(read_rest(s->f), "b\ncd") << "the stream is left open where the parse stopped";
}

// --- Pipe inputs ---------------------------------------------------------------------------------

TEST(InputPipe, LongBacktrackingContinuesAtTheRightCharacter) {
    // Each case reads ahead, goes back and then checks both the position and where the stream
    // continues. In the second, the reads reach 3100, the rewind returns to 100 and 50 more end at
    // 150. The stream must go on from 150 although 3100 characters were already taken from it.
    struct pipe_case {
        const char* name;
        std::size_t size;
        const char* script;
        long pos;         // position reached
        std::size_t rest; // index in the text where the stream continues after deletion
    };
    const pipe_case cases[] = {
        {"rewind over 5000 characters, then unmark after 10",        20000, "M|5000.|R|M|10.|U",          10, 10  },
        {"inner rewind, then outer unmark inside the replay buffer",
         20000,                                                             "M|100.|M|3000.|R|50.|U",
         150,                                                                                                 150 },
        {"rewind to the outermost mark after 6000 characters",       8000,  "M|6000.|R",                  0,  0   },
        {"unmark with nothing read ahead",                           100,   "M|10.|U",                    10, 10  },
        {"replay, then read past the buffer into the stream",
         9000,                                                              "M|2000.|R|M|4000.|M|7.|R|U",
         4000,                                                                                                4000},
 // The sample text holds no spaces.
        {"failed literal past the replay buffer",                    300,   "M|150.|R|M|20.|s |U",        20, 20  },
        {"failed literal inside the replay buffer",                  300,   "M|20.|M|10.|R|s |U",         20, 20  },
        {"input deleted while a mark is still set",                  100,   "M|20.|M|20.|R",              20, 20  },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = sample_text(c.size);
        auto s = pipe_stream(text);
        mpc_input* in = mpc_input_new_pipe("p", s->f);
        // Runs the operations one at a time, unlike run_script, so that the test stops at the
        // first wrong character and no trace of thousands of items has to be compared.
        for (const std::string& o : split_script(c.script)) {
            const std::size_t digits = o.find_first_not_of("0123456789");
            const int times = digits == 0 ? 1 : std::stoi(o.substr(0, digits));
            for (int k = 0; k < times; k++) {
                const std::string item = run_op(in, o.substr(digits));
                if (o[digits] == '.') {
                    const auto pos = static_cast<std::size_t>(in->state.pos);
                    // After a read the position is one past the character, which therefore is
                    // text[pos - 1].
                    ASSERT_EQ(item, text.substr(pos - 1, 1) + "@" + std::to_string(pos));
                }
            }
        }
        EXPECT_EQ(in->state.pos, c.pos);
        // Also has to work with a mark still set, as in the last case: the characters read ahead
        // are not lost to the stream.
        mpc_input_delete(in);
        EXPECT_EQ(read_rest(s->f), text.substr(c.rest));
    }
}

TEST(InputPipe, ReplayBufferLivesExactlyWhileMarked) {
    auto s = pipe_stream("abc");
    // Declared after the stream and so destroyed before it, while the FILE is still open.
    input_ptr in{mpc_input_new_pipe("p", s->f)};
    EXPECT_EQ(in->type, MPC_INPUT_PIPE);
    EXPECT_EQ(in->buffer, nullptr);
    mpc_input_mark(in.get());
    ASSERT_NE(in->buffer, nullptr);
    // The first mark creates an empty buffer. Later reads add to it, so it holds what was read
    // since that mark.
    EXPECT_STREQ(in->buffer, "");
    ASSERT_EQ(mpc_input_any(in.get(), nullptr), 1);
    ASSERT_EQ(mpc_input_any(in.get(), nullptr), 1);
    EXPECT_STREQ(in->buffer, "ab");
    mpc_input_mark(in.get());
    // Returns to position 2, where the inner mark was just set. The outer mark still needs the
    // buffer, and only the next rewind, to 0, lets it go.
    mpc_input_rewind(in.get());
    mpc_input_rewind(in.get());
    EXPECT_EQ(in->buffer, nullptr);
    // The characters taken from the pipe can still be read, although the buffer is gone.
    EXPECT_EQ(mpc_input_peekc(in.get()), 'a');
    EXPECT_EQ(mpc_input_buffer_in_range(in.get()), 0);
}

// --- Block pool ----------------------------------------------------------------------------------

TEST(InputPool, NextFitThenHeapWhenFull) {
    input_ptr in{mpc_input_new_string("f", "")};
    mpc_input* i = in.get();
    std::vector<void*> blocks;
    for (int k = 0; k < mpc_pool_blocks; k++) {
        // Sizes run from 1 to 64 and each takes exactly one block, whatever its size.
        void* p = mpc_malloc(i, static_cast<std::size_t>(1 + k % 64));
        ASSERT_EQ(p, i->pool[k]) << "successive requests take successive blocks";
        blocks.push_back(p);
    }
    // After the last block the search position wraps around to the first.
    EXPECT_EQ(i->pool_next, 0u);
    void* extra = mpc_malloc(i, 8);
    EXPECT_EQ(mpc_mem_ptr(i, extra), 0) << "the 513th small request comes from the heap";
    mpc_free(i, extra); // heap free; LeakSanitizer would notice otherwise

    mpc_free(i, blocks[100]);
    EXPECT_EQ(i->pool_used[100], 0);
    // The search starts at 0, passes the 100 used blocks and takes the one just handed back. The
    // next search then starts behind it, at 101.
    EXPECT_EQ(mpc_malloc(i, 64), blocks[100]);
    EXPECT_EQ(i->pool_next, 101u);
    // Block 100 is in use again, so each pointer in the list is handed back once here.
    for (void* p : blocks) {
        mpc_free(i, p);
    }
    EXPECT_EQ(used_blocks(i), 0);
}

TEST(InputPool, LargeRequestsAndAddressRange) {
    input_ptr in{mpc_input_new_string("f", "")};
    mpc_input* i = in.get();
    // One byte more than a block holds, so the request goes to the heap although the whole pool is
    // free.
    void* big = mpc_malloc(i, 65);
    EXPECT_EQ(mpc_mem_ptr(i, big), 0);
    EXPECT_EQ(used_blocks(i), 0);
    mpc_free(i, big);

    char* first = &i->pool[0][0];
    char* last = &i->pool[mpc_pool_blocks - 1][mpc_pool_block_size - 1];
    EXPECT_EQ(mpc_mem_ptr(i, first), 1);
    EXPECT_EQ(mpc_mem_ptr(i, last), 1);
    // The range ends with the last byte of the last block. Neither the address behind it nor the
    // flags of the same input count as pool memory.
    EXPECT_EQ(mpc_mem_ptr(i, last + 1), 0);
    EXPECT_EQ(mpc_mem_ptr(i, i->pool_used), 0);
    EXPECT_EQ(mpc_mem_ptr(i, nullptr), 0);
    mpc_free(i, nullptr);
}

TEST(InputPool, ReallocExportAndCalloc) {
    input_ptr in{mpc_input_new_string("f", "")};
    mpc_input* i = in.get();
    auto* p = static_cast<unsigned char*>(mpc_malloc(i, 10));
    // Only 10 bytes were requested, but the block has 64 and all of them may be used. The values 1
    // to 64 make a missing or shifted byte visible later.
    for (int k = 0; k < 64; k++) {
        p[k] = static_cast<unsigned char>(k + 1);
    }
    // Growing within the block's 64 bytes needs no move. The 65th byte does, and p is no longer
    // valid after that.
    EXPECT_EQ(mpc_realloc(i, p, 64), p);
    auto* q = static_cast<unsigned char*>(mpc_realloc(i, p, 65));
    EXPECT_EQ(mpc_mem_ptr(i, q), 0);
    EXPECT_EQ(used_blocks(i), 0) << "the block goes back once its data moved to the heap";
    for (int k = 0; k < 64; k++) {
        ASSERT_EQ(q[k], k + 1);
    }
    q = static_cast<unsigned char*>(mpc_realloc(i, q, 200)); // heap memory stays on the heap
    EXPECT_EQ(q[63], 64);
    mpc_free(i, q);

    void* h = mpc_realloc(i, nullptr, 8);
    // Growing from null takes heap memory even for 8 bytes, unlike mpc_malloc, which would take a
    // block.
    EXPECT_EQ(mpc_mem_ptr(i, h), 0);
    EXPECT_EQ(mpc_export(i, h), h) << "heap memory is exported as it is";
    // Exported memory no longer depends on the input and is released with plain free().
    std::free(h);

    // A dirty block handed back and taken again by calloc comes back zeroed.
    auto* d = static_cast<char*>(mpc_malloc(i, 64));
    std::memset(d, 'z', 64);
    std::strcpy(d, "exported");
    auto* e = static_cast<char*>(mpc_export(i, d));
    EXPECT_EQ(mpc_mem_ptr(i, e), 0);
    // The export copies the whole block and not just the string: 8 letters, the NUL and the 55
    // untouched 'z' bytes make 64.
    EXPECT_EQ(std::string(e, 64), "exported" + std::string(1, '\0') + std::string(55, 'z'));
    std::free(e);
    EXPECT_EQ(used_blocks(i), 0);
    // Points the search at the block that d used, worked out from its distance to the start of the
    // pool. Otherwise the next request would take the block after it and the zeroing would not be
    // tested on dirty memory.
    i->pool_next = static_cast<std::size_t>(d - &i->pool[0][0]) / mpc_pool_block_size;
    // 4 times 16 is 64, the largest request that still fits a block.
    auto* z = static_cast<char*>(mpc_calloc(i, 4, 16));
    ASSERT_EQ(z, d);
    EXPECT_EQ(std::string(z, 64), std::string(64, '\0'));
    mpc_free(i, z);
}

#if defined(__SANITIZE_ADDRESS__)
// Needs AddressSanitizer, which stops the program at the bad write. The pointers are volatile so
// that the write is not optimized away. The second part writes to a block that was never handed
// out, so blocks must be poisoned from the start.
TEST(InputPoolDeathTest, HandedBackBlocksArePoisoned) {
    EXPECT_DEATH(
        {
            mpc_input* i = mpc_input_new_string("f", "");
            auto* p = static_cast<volatile char*>(mpc_malloc(i, 4));
            mpc_free(i, const_cast<char*>(p));
            p[0] = 'x';
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            mpc_input* i = mpc_input_new_string("f", "");
            auto* p = static_cast<volatile char*>(&i->pool[7][0]);
            p[0] = 'x';
        },
        "use-after-poison");
}
#endif

#if !defined(NDEBUG)
// Built only without NDEBUG, as the check is gone in release builds. The statements run in a child
// process that is expected to die, so the input made there needs no cleanup.
TEST(InputPoolDeathTest, DoubleHandBackIsCaught) {
    EXPECT_DEATH(
        {
            mpc_input* i = mpc_input_new_string("f", "");
            void* p = mpc_malloc(i, 4);
            mpc_free(i, p);
            mpc_free(i, p);
        },
        "pool block handed back twice");
}
#endif

} // namespace
