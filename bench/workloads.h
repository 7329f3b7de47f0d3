// The realistic parser workloads of workloads_bench: each generates its input from a fixed seed
// and reads it with the library and with a peer, which must agree on what they built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace workloads {

// One way of reading a workload's input.
struct reader {
    std::string name;
    // One timed run: reads the input, builds what the reader builds and frees it again. Throws
    // std::runtime_error when the input does not read.
    std::function<void()> run;
    // Reads the input once and returns a canonical text of what was built; the readers of one
    // workload that have one must give the same text. Empty when the reader is not compared.
    std::function<std::string()> digest;
};

struct workload {
    std::string name;
    std::shared_ptr<const std::string> input;
    std::vector<reader> readers;
};

// Each makes its workload over a generated input of at least `bytes` bytes, ready to run: the
// input and the grammars are made here, so that neither is timed or counted in a parse's memory.
workload make_json(std::size_t bytes);
workload make_toml(std::string name, std::size_t bytes);
workload make_tokens(std::size_t bytes);

// Small inputs with known results, read by every reader of the workload. Each returns one line
// for every case that went wrong; none when all is well.
std::vector<std::string> check_json_cases();
std::vector<std::string> check_toml_cases();
std::vector<std::string> check_tokens_cases();

// The generators' source of numbers: splitmix64, the same sequence on every platform (the
// standard library's distributions are not).
class rng {
  public:
    explicit rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number from 0 to n - 1; n must be positive.
    std::size_t below(std::size_t n) {
        return static_cast<std::size_t>(next() % n);
    }
    bool chance(unsigned percent) {
        return below(100) < percent;
    }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

  private:
    std::uint64_t state_;
};

// FNV-1a, to print a digest short.
inline std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return h;
}

} // namespace workloads
