// Runs the realistic parser workloads (workloads.h) against their peers. bench/compare-workloads.sh
// drives it and prints the ratios.
//
//   workloads_bench time WORKLOAD [--repetitions N] [--bytes N]
//       checks that the readers agree, then times them by turns (each repetition runs every
//       reader once, starting one further along each time) and prints each reader's median
//   workloads_bench memory WORKLOAD READER [--bytes N]
//       one read in this process: the growth of the peak resident set over it
//   workloads_bench input WORKLOAD [--bytes N]
//       writes the generated input to standard output
//   workloads_bench check
//       small inputs with known results, and the readers' agreement on small generated inputs
//   workloads_bench list
//
// The machine-readable lines go to standard output, progress and errors to standard error.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workloads.h"

namespace {

using workloads::workload;

// One row per workload: bytes is the size generated when no --bytes is given, and the other two
// fields are the name typed on the command line and the text that list prints.
struct known_workload {
    const char* name;
    std::size_t bytes;
    const char* what;
};

// Both make() and the list command walk this table. A row whose name is neither json nor tokens
// goes to make_toml, so another size of that input needs only a row, while another kind of input
// also needs a branch in make().
constexpr known_workload known[] = {
    {"json",       8'000'000,  "pretty-printed JSON documents, read into trees" },
    {"toml",       4'600'000,  "a TOML-like configuration, read into a document"},
    {"toml-large", 18'600'000, "the same configuration, larger"                 },
    {"tokens",     20'000'000, "C-like source, read into tokens"                },
};

// A size of 0 stands for the row's default. An unknown name gives nullopt, which main turns into
// exit status 2.
std::optional<workload> make(std::string_view name, std::size_t bytes) {
    for (const known_workload& k : known) {
        if (name == k.name) {
            const std::size_t size = bytes != 0 ? bytes : k.bytes;
            if (name == "json") {
                return workloads::make_json(size);
            }
            if (name == "tokens") {
                return workloads::make_tokens(size);
            }
            return workloads::make_toml(k.name, size);
        }
    }
    return std::nullopt;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process, so it never falls
// when memory is freed.
long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Each run starts from a heap given back to the system, as in a fresh process, so that a reader
// pays for the pages it touches whichever reader ran before it.
double seconds_of(const workloads::reader& r) {
    malloc_trim(0);
    // The clock starts after the trim, so giving the heap back is not charged to the reader.
    const auto start = std::chrono::steady_clock::now();
    r.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's times in the order they were measured. An
// even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2
// = 2.5. The list must not be empty, since the indexing relies on at least one value.
double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    const std::size_t n = xs.size();
    return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// The readers that have a digest must all give the same one.
bool agree(const workload& w) {
    // Optional rather than a plain string, so that an empty digest from the first reader still
    // counts as the one to compare with.
    std::optional<std::string> first;
    std::string names;
    for (const workloads::reader& r : w.readers) {
        // A reader without a digest takes no part in the comparison and is left out of the agree
        // line, but it is still timed.
        if (!r.digest) {
            continue;
        }
        std::fprintf(stderr, "%s: reading with %s\n", w.name.c_str(), r.name.c_str());
        const std::string d = r.digest();
        if (!first) {
            first = d;
        } else if (d != *first) {
            std::fprintf(stderr,
                         "%s: %s does not agree with the first reader (%zu bytes of digest "
                         "against %zu)\n",
                         w.name.c_str(),
                         r.name.c_str(),
                         d.size(),
                         first->size());
            return false;
        }
        names += " " + r.name;
    }
    // Each name was added with a space before it, hence no space between the two %s. If no reader
    // has a digest, this prints 0 bytes with the hash of an empty string, and the result is still
    // true.
    std::printf("agree %s%s digest %zu bytes %016llx\n",
                w.name.c_str(),
                names.c_str(),
                first ? first->size() : 0,
                static_cast<unsigned long long>(workloads::hash(first ? *first : "")));
    return true;
}

// Agreement is settled before any timing, so a mismatch ends with status 1 and no median lines,
// though the bytes line is already out.
int time_workload(const workload& w, int repetitions) {
    std::printf("bytes %s %zu\n", w.name.c_str(), w.input->size());
    if (!agree(w)) {
        return 1;
    }
    std::vector<std::vector<double>> times(w.readers.size());
    for (int rep = 0; rep < repetitions; ++rep) {
        for (std::size_t k = 0; k < w.readers.size(); ++k) {
            // With three readers, repetition 0 runs 0, 1, 2 and repetition 1 runs 1, 2, 0, so no
            // reader keeps the same place in the turn. Times are filed under the reader's own
            // index, not its turn, which keeps them matched to w.readers below.
            const std::size_t which = (k + static_cast<std::size_t>(rep)) % w.readers.size();
            const double s = seconds_of(w.readers[which]);
            times[which].push_back(s);
            std::fprintf(stderr,
                         "%s: %s %d/%d %.1f ms\n",
                         w.name.c_str(),
                         w.readers[which].name.c_str(),
                         rep + 1,
                         repetitions,
                         s * 1e3);
        }
    }
    for (std::size_t k = 0; k < w.readers.size(); ++k) {
        std::printf("median %s %s %.3f ms\n",
                    w.name.c_str(),
                    w.readers[k].name.c_str(),
                    median(times[k]) * 1e3);
    }
    return 0;
}

// Measures a single reader per process because the peak cannot go down: a second read would show
// only what it needed beyond the first. The growth likewise counts from the highest point reached
// so far, making the input included.
int measure_memory(const workload& w, std::string_view reader) {
    for (const workloads::reader& r : w.readers) {
        if (r.name == reader) {
            const long before = max_rss_kib();
            r.run();
            const long after = max_rss_kib();
            // Widened before the multiplication, so the product is computed as a long long: 1500
            // KiB becomes 1536000 bytes.
            std::printf("peak %s %s %lld bytes\n",
                        w.name.c_str(),
                        r.name.c_str(),
                        static_cast<long long>(after - before) * 1024);
            return 0;
        }
    }
    std::fprintf(stderr,
                 "%s has no reader named %.*s\n",
                 w.name.c_str(),
                 static_cast<int>(reader.size()),
                 reader.data());
    return 2;
}

// Runs every suite even after one has failed, and counts failed suites rather than failed cases.
int check() {
    int failed = 0;
    const std::pair<const char*, std::vector<std::string> (*)()> suites[] = {
        {"json",   workloads::check_json_cases  },
        {"toml",   workloads::check_toml_cases  },
        {"tokens", workloads::check_tokens_cases},
    };
    for (const auto& [name, run] : suites) {
        std::vector<std::string> failures;
        try {
            failures = run();
        } catch (const std::exception& e) {
            // The throw happens before the assignment, so the list is still empty here. This entry
            // is what marks the suite as FAILED and lets the loop go on to the next one.
            failures.push_back(std::string("a generated input did not read: ") + e.what());
        }
        for (const std::string& f : failures) {
            std::printf("%s: %s\n", name, f.c_str());
        }
        std::printf("%s: %s\n", name, failures.empty() ? "all cases pass" : "FAILED");
        failed += failures.empty() ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

// Returns the exit status for misuse, so that callers can simply return usage().
int usage() {
    std::fprintf(stderr,
                 "usage: workloads_bench time WORKLOAD [--repetitions N] [--bytes N]\n"
                 "       workloads_bench memory WORKLOAD READER [--bytes N]\n"
                 "       workloads_bench input WORKLOAD [--bytes N]\n"
                 "       workloads_bench check\n"
                 "       workloads_bench list\n");
    return 2;
}

// A positive number, or nothing.
std::optional<long long> positive(const char* text) {
    // strtoll stops at the first character it cannot use: end == text means there were no digits,
    // and anything left over, as in "10k", is refused too. Zero is refused because main uses 0
    // bytes to mean the default size.
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0) {
        return std::nullopt;
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string_view command = argv[1];
    if (command == "check") {
        return check();
    }
    if (command == "list") {
        for (const known_workload& k : known) {
            std::printf("%s %zu %s\n", k.name, k.bytes, k.what);
        }
        return 0;
    }
    std::vector<std::string_view> words;
    long long repetitions = 5;
    long long bytes = 0;
    for (int k = 2; k < argc; ++k) {
        const std::string_view a = argv[k];
        // An option with no value after it is kept as a plain word, as is an unknown option. Thus
        // "time json --bytes" has two words where one is wanted and ends in usage().
        if ((a == "--repetitions" || a == "--bytes") && k + 1 < argc) {
            const auto v = positive(argv[++k]);
            if (!v) {
                return usage();
            }
            (a == "--bytes" ? bytes : repetitions) = *v;
        } else {
            words.push_back(a);
        }
    }
    // How many plain words the command needs, with 0 marking an unknown command. The check below
    // is what makes words[0], and words[1] for memory, valid to read.
    const std::size_t wanted = command == "time" || command == "input" ? 1
                               : command == "memory"                   ? 2
                                                                       : 0;
    if (wanted == 0 || words.size() != wanted) {
        return usage();
    }
    try {
        const auto w = make(words[0], static_cast<std::size_t>(bytes));
        if (!w) {
            std::fprintf(stderr,
                         "no workload named %.*s\n",
                         static_cast<int>(words[0].size()),
                         words[0].data());
            return 2;
        }
        // Writes the bytes alone, with no label or added newline, so the output can be saved and
        // used as the input itself.
        if (command == "input") {
            std::fwrite(w->input->data(), 1, w->input->size(), stdout);
            return 0;
        }
        return command == "time" ? time_workload(*w, static_cast<int>(repetitions))
                                 : measure_memory(*w, words[1]);
    } catch (const std::exception& e) {
        // Failures while making or reading the input give status 1, unlike the 2 used for a wrong
        // command line.
        std::fprintf(
            stderr, "%.*s: %s\n", static_cast<int>(words[0].size()), words[0].data(), e.what());
        return 1;
    }
}
