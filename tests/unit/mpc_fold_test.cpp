// Ready-made functions: escaping, conversions, trimming, folds and arithmetic.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "mpc_internal.h"

namespace {

// Copies the terminator along with the text, so the result is a valid C string even for empty
// input. The caller owns it and usually passes it straight to a function that takes it over.
[[nodiscard]] char* heap_text(const std::string& s) {
    auto* t = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

// Runs an apply function that takes and returns a heap text.
[[nodiscard]] std::string run_text(mpc_apply_fn f, const std::string& in) {
    // The apply function takes over the copied input and only its result is released here. That
    // holds whether it returns a new text or the same one.
    auto* out = static_cast<char*>(f(heap_text(in)));
    std::string result(out);
    std::free(out);
    return result;
}

struct text_case {
    const char* name;
    mpc_apply_fn f;
    std::string in;
    std::string out;
};

// These two list the same ten characters in the same order, once raw and once as backslash pairs,
// so each serves as the other's expected result. The table below copies them while it is
// initialized, so they must stay above it.
const std::string every_c_char = "\a\b\f\n\r\t\v\\'\"";
const std::string every_c_sequence = "\\a\\b\\f\\n\\r\\t\\v\\\\\\'\\\"";

// Unescaping reads left to right and uses up a whole pair at a time: two backslashes and an n
// become a backslash and an n, not a newline. An unknown pair or a lone backslash at the end is
// kept, while backslash zero leaves nothing behind. The regex and raw styles touch a single
// character each and do not double backslashes.
const text_case escape_cases[] = {
    {"escape newline tab quote",         mpcf_escape,              "a\nb\tc\"d",       "a\\nb\\tc\\\"d"     },
    {"escape every table char",          mpcf_escape,              every_c_char,       every_c_sequence     },
    {"escape high bytes pass",           mpcf_escape,              "\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"   },
    {"escape empty",                     mpcf_escape,              "",                 ""                   },
    {"escape slash untouched",           mpcf_escape,              "a/b",              "a/b"                },
    {"unescape newline",                 mpcf_unescape,            "\\n",              "\n"                 },
    {"unescape unknown kept",            mpcf_unescape,            "\\x",              "\\x"                },
    {"unescape double backslash",        mpcf_unescape,            "\\\\",             "\\"                 },
    {"unescape double backslash then n", mpcf_unescape,            "\\\\n",            "\\n"                },
    {"unescape backslash zero vanishes", mpcf_unescape,            "a\\0b",            "ab"                 },
    {"unescape lone trailing backslash", mpcf_unescape,            "ab\\",             "ab\\"               },
    {"unescape only backslash",          mpcf_unescape,            "\\",               "\\"                 },
    {"unescape every sequence",          mpcf_unescape,            every_c_sequence,   every_c_char         },
    {"unescape plain and high bytes",    mpcf_unescape,            "ok \xfe",          "ok \xfe"            },
    {"escape regex",                     mpcf_escape_regex,        "a/b\\n",           "a\\/b\\n"           },
    {"unescape regex",                   mpcf_unescape_regex,      "a\\/b\\n\\\"",     "a/b\\n\\\""         },
    {"escape string raw",                mpcf_escape_string_raw,   "say \"hi\"\n\\t",  "say \\\"hi\\\"\n\\t"},
    {"unescape string raw",              mpcf_unescape_string_raw, "\\\"x\\'\\n",      "\"x\\'\\n"          },
    {"escape char raw",                  mpcf_escape_char_raw,     "'\"/",             "\\'\"/"             },
    {"unescape char raw",                mpcf_unescape_char_raw,   "\\'\\\"\\/",       "'\\\"\\/"           },
};

TEST(MpcfEscape, Table) {
    for (const auto& c : escape_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_text(c.f, c.in), c.out);
    }
}

// Pairs each escape function with its inverse, so the round trip can run over the same texts in
// each style.
struct style {
    const char* name;
    mpc_apply_fn escape;
    mpc_apply_fn unescape;
};

constexpr style styles[] = {
    {"general", mpcf_escape,            mpcf_unescape           },
    {"regex",   mpcf_escape_regex,      mpcf_unescape_regex     },
    {"string",  mpcf_escape_string_raw, mpcf_unescape_string_raw},
    {"char",    mpcf_escape_char_raw,   mpcf_unescape_char_raw  },
};

TEST(MpcfEscape, UnescapeUndoesEscapeInEveryStyle) {
    // These texts already hold sequences that look escaped. In the regex style a backslash and a
    // slash become two backslashes and a slash. On the way back the first backslash matches
    // nothing and stays, and the remaining pair turns into the slash.
    const std::string texts[] = {
        "",
        "plain text",
        every_c_char,
        every_c_sequence,
        "/ \\/ ' \\' \" \\\"",
        "\x80\x81\xc3\xa9\xfe\xff",
        "trailing\\",
        "\\0 and \\x",
        "\\\\\\",
    };
    for (const auto& s : styles) {
        for (const auto& t : texts) {
            SCOPED_TRACE(std::string(s.name) + ": " + t);
            auto* escaped = static_cast<char*>(s.escape(heap_text(t)));
            // Takes over the escaped text, so only the final result is left to free.
            auto* back = static_cast<char*>(s.unescape(escaped));
            EXPECT_EQ(std::string(back), t);
            std::free(back);
        }
    }
}

TEST(MpcfEscape, TablesAreParallel) {
    struct table {
        const char* input;
        const char* const* output;
        // The length has to be given because the zero character is itself an entry of the first
        // input table, at index 10, and so cannot mark its end. The output tables end with a null
        // pointer instead.
        std::size_t entries;
    };
    const table tables[] = {
        {mpc_escape_input_c,         mpc_escape_output_c,         11},
        {mpc_escape_input_raw_re,    mpc_escape_output_raw_re,    1 },
        {mpc_escape_input_raw_cstr,  mpc_escape_output_raw_cstr,  1 },
        {mpc_escape_input_raw_cchar, mpc_escape_output_raw_cchar, 1 },
    };
    for (const auto& t : tables) {
        std::size_t k = 0;
        while (t.output[k] != nullptr) {
            SCOPED_TRACE(t.output[k]);
            // Each output is a backslash plus one character. A pair that exists in only one of two
            // parallel tables would shift the meaning of the entries after it.
            EXPECT_EQ(std::strlen(t.output[k]), 2u);
            EXPECT_EQ(t.output[k][0], '\\');
            ++k;
        }
        EXPECT_EQ(k, t.entries);
    }
    EXPECT_EQ(mpc_escape_input_c[10], '\0');
    EXPECT_STREQ(mpc_escape_output_c[10], "\\0");
    EXPECT_EQ(mpc_escape_input_raw_re[0], '/');
    EXPECT_EQ(mpc_escape_input_raw_cstr[0], '"');
    EXPECT_EQ(mpc_escape_input_raw_cchar[0], '\'');
}

// The generic routines leave their argument alone (a literal here: freeing it would crash).
TEST(MpcfEscape, GenericRoutinesDoNotFreeTheirInput) {
    char* e = mpcf_escape_new("a\"b", mpc_escape_input_c, mpc_escape_output_c);
    EXPECT_STREQ(e, "a\\\"b");
    char* u = mpcf_unescape_new(e, mpc_escape_input_c, mpc_escape_output_c);
    // Checked again after e has served as input, to show that unescaping neither changed nor
    // released it.
    EXPECT_STREQ(e, "a\\\"b");
    EXPECT_STREQ(u, "a\"b");
    std::free(e);
    std::free(u);
}

struct trim_case {
    mpc_apply_fn f;
    std::string in;
    std::string out;
};

// Whitespace inside the text stays, and a text made only of whitespace becomes empty from either
// side. The byte 0xa0 is not trimmed.
const trim_case trim_cases[] = {
    {mpcf_strtriml, " \t\nab c \r", "ab c \r"  },
    {mpcf_strtrimr, " \t\nab c \r", " \t\nab c"},
    {mpcf_strtrim,  " \t\nab c \r", "ab c"     },
    {mpcf_strtrim,  " \t\n\v\f\r",  ""         },
    {mpcf_strtriml, " \t\n\v\f\r",  ""         },
    {mpcf_strtrimr, " \t\n\v\f\r",  ""         },
    {mpcf_strtrim,  "",             ""         },
    {mpcf_strtrim,  "x",            "x"        },
    {mpcf_strtrim,  "\xa0x\xa0",    "\xa0x\xa0"},
};

TEST(MpcfTrim, TableInPlace) {
    for (const auto& c : trim_cases) {
        SCOPED_TRACE(c.in);
        char* t = heap_text(c.in);
        // The same pointer must come back even when leading characters go, because the caller
        // later frees it as the start of the allocation.
        EXPECT_EQ(c.f(t), t);
        EXPECT_EQ(std::string(t), c.out);
        std::free(t);
    }
}

struct int_case {
    mpc_apply_fn f;
    const char* in;
    std::int32_t out;
};

// Values beyond 32 bits keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and ffffffff
// gives -1. Reading stops at the first character that is not a digit of the base, so "12abc" gives
// 12, and "8" in octal gives 0.
constexpr int_case int_cases[] = {
    {mpcf_int, "4294967297", 1        },
    {mpcf_int, "2147483648", INT32_MIN},
    {mpcf_int, "007",        7        },
    {mpcf_int, "-12",        -12      },
    {mpcf_int, "12abc",      12       },
    {mpcf_int, "abc",        0        },
    {mpcf_int, "",           0        },
    {mpcf_hex, "ff",         255      },
    {mpcf_hex, "FF",         255      },
    {mpcf_hex, "ffffffff",   -1       },
    {mpcf_hex, "g",          0        },
    {mpcf_oct, "17",         15       },
    {mpcf_oct, "8",          0        },
};

TEST(MpcfConvert, Integers) {
    for (const auto& c : int_cases) {
        SCOPED_TRACE(c.in);
        auto* cell = static_cast<std::int32_t*>(c.f(heap_text(c.in)));
        EXPECT_EQ(*cell, c.out);
        std::free(cell);
    }
}

struct float_case {
    const char* in;
    float out;
};

// Values too large for a float become infinity with their sign kept, and values too small become
// 0. Text that is not a number also gives 0.
const float_case float_cases[] = {
    {"0.1",    0.1f      },
    {"-2.5e1", -25.0f    },
    {"x",      0.0f      },
    {"1e300",  HUGE_VALF },
    {"-1e300", -HUGE_VALF},
    {"1e-300", 0.0f      },
};

TEST(MpcfConvert, Floats) {
    for (const auto& c : float_cases) {
        SCOPED_TRACE(c.in);
        auto* cell = static_cast<float*>(mpcf_float(heap_text(c.in)));
        EXPECT_EQ(*cell, c.out);
        std::free(cell);
    }
}

TEST(MpcfCtorDtor, Basics) {
    EXPECT_EQ(mpcf_ctor_null(), nullptr);
    auto* s = static_cast<char*>(mpcf_ctor_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    mpcf_dtor_null(s); // must not free it
    // Releases the text that mpcf_dtor_null left alone, and returns null so that nobody keeps the
    // old pointer.
    EXPECT_EQ(mpcf_free(s), nullptr);
}

TEST(MpcfFold, Selectors) {
    // The entries live on the stack, so a selector that tried to free one would crash.
    int a = 1;
    int b = 2;
    int c = 3;
    mpc_val* xs[] = {&a, &b, &c};
    EXPECT_EQ(mpcf_null(3, xs), nullptr);
    EXPECT_EQ(mpcf_fst(3, xs), &a);
    EXPECT_EQ(mpcf_snd(3, xs), &b);
    EXPECT_EQ(mpcf_trd(3, xs), &c);
    // The array has three entries but the count says 2, so a null result shows that the count is
    // respected.
    EXPECT_EQ(mpcf_trd(2, xs), nullptr); // too few entries: nothing past the end is read
}

// Heap entries: the sanitizers report a missed or doubled free.
TEST(MpcfFold, FreeingSelectors) {
    struct free_case {
        mpc_fold_fn f;
        const char* kept;
    };
    constexpr free_case cases[] = {
        {mpcf_fst_free, "x"    },
        {mpcf_snd_free, "y"    },
        {mpcf_trd_free, "z"    },
        {mpcf_all_free, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept == nullptr ? "all" : c.kept);
        mpc_val* xs[] = {heap_text("x"), heap_text("y"), heap_text("z")};
        // The fold frees the entries it does not return, so only the kept one is released below.
        // For mpcf_all_free that is null, which free accepts.
        auto* kept = static_cast<char*>(c.f(3, xs));
        if (c.kept == nullptr) {
            EXPECT_EQ(kept, nullptr);
        } else {
            EXPECT_STREQ(kept, c.kept);
        }
        std::free(kept);
    }
    mpc_val* short_array[] = {heap_text("only")};
    EXPECT_EQ(mpcf_nth_free(1, short_array, 2), nullptr); // index past n: everything freed
}

TEST(MpcfFold, Strfold) {
    // With no entries the array may be null, and the result is a new empty text that the caller
    // must free.
    auto* empty = static_cast<char*>(mpcf_strfold(0, nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);

    char* one = heap_text("solo");
    mpc_val* xs1[] = {one};
    // A single entry is handed back as it is, without a copy.
    EXPECT_EQ(mpcf_strfold(1, xs1), one);
    EXPECT_STREQ(one, "solo");
    std::free(one);

    mpc_val* xs[] = {heap_text("ab"), heap_text(""), heap_text("cde"), heap_text("\xff")};
    auto* joined = static_cast<char*>(mpcf_strfold(4, xs));
    // Joining can move the first text in memory, so the new address is also stored in xs[0]. The
    // other entries are used up, and only the joined text is left to free.
    EXPECT_EQ(xs[0], joined);
    EXPECT_STREQ(joined, "abcde\xff");
    std::free(joined);
}

struct maths_case {
    std::int32_t a;
    const char* op;
    std::int32_t b;
    std::int32_t out;
};

// Results wrap to 32 bits: 65536 * 65536 is 2^32 and gives 0. Division rounds towards zero, so -7
// / 2 is -3 with remainder -1. Dividing INT32_MIN by -1 overflows in C and has a fixed result
// here, as does dividing by 0. Only the first character of the operator counts, so "-x" subtracts,
// and an unknown or empty one leaves the left value.
constexpr maths_case maths_cases[] = {
    {2,         "+",  3,     5        },
    {2,         "-",  5,     -3       },
    {6,         "*",  -7,    -42      },
    {-7,        "/",  2,     -3       },
    {7,         "/",  -2,    -3       },
    {7,         "%",  -2,    1        },
    {-7,        "%",  2,     -1       },
    {INT32_MAX, "+",  1,     INT32_MIN},
    {INT32_MIN, "-",  1,     INT32_MAX},
    {65536,     "*",  65536, 0        },
    {INT32_MIN, "*",  -1,    INT32_MIN},
    {INT32_MIN, "/",  -1,    INT32_MIN},
    {INT32_MIN, "%",  -1,    0        },
    {5,         "/",  0,     0        },
    {5,         "%",  0,     0        },
    {9,         "?",  4,     9        },
    {9,         "",   4,     9        },
    {9,         "-x", 4,     5        },
};

TEST(MpcfMaths, Table) {
    for (const auto& c : maths_cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + c.op + " " + std::to_string(c.b));
        auto* a = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t)));
        auto* b = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t)));
        *a = c.a;
        *b = c.b;
        mpc_val* xs[] = {a, heap_text(c.op), b};
        // The result is written into the left operand's cell, which is returned. The operator text
        // and the right operand are taken over by the fold, so freeing a is enough.
        EXPECT_EQ(mpcf_maths(3, xs), a);
        EXPECT_EQ(*a, c.out);
        std::free(a);
    }
}

} // namespace
