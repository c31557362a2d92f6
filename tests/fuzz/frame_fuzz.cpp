// A deterministic randomized driver over the frame checks (frame_checks.hpp):
// mutated protocol frames and random bytes, reproducible from the seed. It
// needs no libFuzzer, so it runs in every build, sanitizers included.
//
// Usage: frame_fuzz [iterations] [seed]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <tavrin_control_client/json.hpp>

#include "frame_checks.hpp"

namespace tc = tavrin_control_client;

namespace {

// Unlike the checks' own fail, this prints the input raw, as text.
[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "frame_fuzz: %s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::exit(1);
}

// Applies 1 to 4 random edits, each one of eight kinds chosen by rng() % 8.
std::string mutate(std::mt19937_64& rng, std::string s) {
  // pick(0) returns 0, so no edit ever takes a modulo by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 8) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1: s.insert(pick(s.size() + 1), 1, static_cast<char>(rng())); break;
      case 2:
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          // Erases 1 to min(8, bytes left) bytes, never past the end. Example: size 5 and at 3
          // give min(8, 2) = 2, so 1 or 2 bytes go.
          s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
        }
        break;
      case 3: s.insert(pick(s.size() + 1), frame_checks::tokens[pick(frame_checks::tokens.size())]); break;
      case 4:
        if (!s.empty()) {
          // Copies a run of 1 to 16 bytes from inside the string and inserts it at a random place.
          std::size_t at = pick(s.size()), len = 1 + pick(std::min<std::size_t>(16, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      // Truncates to anything from empty up to the full length.
      case 5: s.resize(pick(s.size() + 1)); break;
      case 6: {
        std::string other = frame_checks::corpus[pick(frame_checks::corpus.size())];
        std::size_t at = pick(other.size());
        // Splices a piece of another corpus entry, from a random start and at least one byte long.
        s.insert(pick(s.size() + 1), other.substr(at, 1 + pick(other.size() - at)));
        break;
      }
      default: {
        // Flip a digit or a letter's case: small, structure-preserving changes.
        if (!s.empty()) {
          char& c = s[pick(s.size())];
          // Digits become random digits and lowercase letters become uppercase; every other byte
          // is left as it is.
          if (c >= '0' && c <= '9') c = static_cast<char>('0' + rng() % 10);
          else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0x7a7'2026;
  std::mt19937_64 rng(seed);

  // Every seed must parse, so that mutations start from well-formed frames.
  for (const char* c : frame_checks::corpus) {
    if (!tc::parse_json(c)) fail("corpus entry does not parse", c);
    frame_checks::check(c);
  }
  // Nesting at and around the limit, and far beyond it.
  for (int depth : {127, 128, 129, 100'000}) {
    // Each depth is checked as nested arrays and as nested objects; the largest must be rejected
    // without crashing.
    frame_checks::check(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    frame_checks::check(objects + "0" + std::string(depth, '}'));
  }

  for (std::uint64_t i = 0; i < iterations; ++i) {
    std::string input;
    // One input in ten is random bytes, up to 63 of them; the rest are mutated corpus entries.
    if (i % 10 == 0) {
      input.resize(rng() % 64);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = mutate(rng, frame_checks::corpus[rng() % frame_checks::corpus.size()]);
    }
    frame_checks::check(input);
  }
  std::printf("frame_fuzz: %llu inputs (%llu parsed), seed %llu: ok\n",
              static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(frame_checks::parsed_count()),
              static_cast<unsigned long long>(seed));
  return 0;
}
