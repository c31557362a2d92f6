// Feeds mutated control frames and random bytes through parse_json, every
// frame and result reader and the writer, checking invariants:
//  - nothing crashes, hangs or leaks (the sanitizer build checks the last);
//  - a parsed value is written without error, and what is written parses back
//    to the same value with the same number types, and writes identically;
//  - parse errors end with " at line L column C" inside the input's bounds;
//  - every error text is valid UTF-8;
//  - snapshots and branches read back what to_value wrote.
//
// Usage: frame_fuzz [iterations] [seed]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/results.hpp>

namespace tc = tavrin_control_client;
using tc::Value;

namespace {

const char* corpus[] = {
    R"({"id":"c-1","type":"reply","status":"ok","result":{"b":1,"a":[1,2.5,null,true]}})",
    R"({"id":"c-2","type":"reply","status":"error","error":{"code":"not_found","message":"no such call"}})",
    R"({"id":"c-3","type":"reply","status":"error","error":{"code":{"invalid_state":null},"message":""}})",
    R"({"id":"c-4","type":"reply","status":"error","error":["conflict","busy"],"ts":17})",
    R"(["c-5","reply","ok",{"k":"v"},null])",
    R"({"type":"event","event":"StasisStart","channel":"ch-1","app":"a","call_id":"k","sip_call_id":"s@h","payload":{"from":"sip:a@b","headers":{"X-A":"1"}}})",
    R"({"type":"event","event":"DialBranch","channel":"ch-1","payload":{"leg_id":"L1","leg_sip_call_id":"x","target":"sip:b@h","aor":null}})",
    R"({"type":"event","event":"ChannelDtmfReceived","channel":"c","payload":{"digit":"5","duration_ms":120}})",
    R"(["event","X",null,null,null,null])",
    R"({"id":"c-6","type":"reply","status":"ok","result":{"app":"a","protocol":1,"subprotocol":"tavrin-control.v1"}})",
    R"({"id":"c-7","type":"reply","status":"ok","result":{"channels":[{"channel":"x","vars":{"k":"v"}},["y","k","s","up",{}]]}})",
    R"({"id":"c-8","type":"reply","status":"ok","result":{"branches":[{"leg_id":"L1"},["L2","s","t","sip:a@r"]]}})",
    R"({"a":"\u00e9\ud83d\ude00\n\t\"\\\/","n":[-0,0.0,-1.5e-7,1e16,18446744073709551615,-9223372036854775808,18446744073709551616]})",
    R"([[[[[[[[[[[[[[[[[[[[{"deep":true}]]]]]]]]]]]]]]]]]]]])",
    "{\"k\":1,\"k\":2, \"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}\r\n",
};

const char* tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\\ud83d", "\\ude00", "null", "true",
                        "-", "0", "1e999", "-1e-999", "1.", ".5", "e5", "18446744073709551616", "\xFF", "\xC3",
                        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x01", " ", "\n", "\"type\":\"reply\"",
                        "\"type\":\"event\"", "\"status\":\"error\"", "\"code\":\"x\"", "{\"ok\":null}", "[]"};

struct Failure {
  std::string what;
};

[[noreturn]] void fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "frame_fuzz: %s\ninput (%zu bytes):", what.c_str(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

bool valid_utf8(const std::string& s) {
  std::string out;
  return tc::write_json(Value(s), out).has_value();
}

// Equality that also tells the number types apart (nlohmann's == does not).
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    case Value::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

void check_error_text(const std::string& error, std::string_view input) {
  if (!valid_utf8(error)) fail("error text is not valid UTF-8: " + error, input);
}

void check_parse_error(const std::string& error, std::string_view input) {
  check_error_text(error, input);
  auto at = error.rfind(" at line ");
  auto col = error.rfind(" column ");
  if (at == std::string::npos || col == std::string::npos || col < at) fail("no position in: " + error, input);
  std::size_t line = std::strtoull(error.c_str() + at + 9, nullptr, 10);
  std::size_t column = std::strtoull(error.c_str() + col + 8, nullptr, 10);
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (line < 1 || line > lines || column > input.size()) fail("position out of bounds: " + error, input);
}

template <class R, class F>
void try_read(F reader, const Value& v, std::string_view input) {
  auto r = reader(v);
  if (!r) check_error_text(r.error(), input);
}

void exercise_readers(const Value& v, std::string_view input) {
  if (auto reply = tc::ReplyFrame::deserialize(v)) {
    auto result = std::move(*reply).into_result();
    if (!result) {
      if (!result.error().is<tc::ClientError::Rejected>()) fail("into_result gave a non-rejection", input);
      (void)result.error().message();
    }
  } else {
    check_error_text(reply.error(), input);
  }
  if (auto event = tc::EventFrame::deserialize(v)) {
    auto kind = event->kind();
    if (kind.name() != event->event) fail("event kind name differs from the event text", input);
    auto sip = tc::SipEvent::from_frame(std::move(*event));
    if (!same(sip.payload, sip.frame.payload)) fail("SipEvent payload differs from the frame's", input);
  } else {
    check_error_text(event.error(), input);
  }
  try_read<tc::ReplyError>(tc::ReplyError::deserialize, v, input);
  try_read<tc::HelloResult>(tc::HelloResult::from_value, v, input);
  if (auto resync = tc::ResyncResult::from_value(v)) {
    for (const auto& snapshot : resync->channels) {
      auto written = snapshot.to_value();
      if (!written) fail("snapshot to_value failed", input);
      auto back = tc::ChannelSnapshot::from_value(*written);
      if (!back || !(*back == snapshot)) fail("snapshot does not read back", input);
    }
  } else {
    check_error_text(resync.error(), input);
  }
  if (auto branch = tc::DialBranchPayload::deserialize(v)) {
    auto written = branch->to_value();
    if (!written) fail("branch to_value failed", input);
    auto back = tc::DialBranchPayload::deserialize(*written);
    if (!back || !(*back == *branch)) fail("branch does not read back", input);
  } else {
    check_error_text(branch.error(), input);
  }
}

std::uint64_t parsed_count = 0;

void run_one(std::string_view input) {
  auto parsed = tc::parse_json(input);
  if (!parsed) {
    check_parse_error(parsed.error(), input);
    return;
  }
  ++parsed_count;
  const Value& v = *parsed;
  std::string text;
  if (auto w = tc::write_json(v, text); !w) fail("a parsed value failed to write: " + w.error(), input);
  auto again = tc::parse_json(text);
  if (!again) fail("written text does not parse: " + again.error() + " in " + text, input);
  if (!same(v, *again)) fail("value changed through write and parse: " + text, input);
  std::string text2;
  (void)tc::write_json(*again, text2);
  if (text != text2) fail("writing is not stable: " + text + " vs " + text2, input);

  exercise_readers(v, input);
  if (v.is_object()) {
    for (const char* key : {"result", "payload", "error", "channels", "branches"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      exercise_readers(*it, input);
      if (it->is_array())
        for (const auto& item : *it) exercise_readers(item, input);
    }
  }

  // The command writer over the same value and a text taken from the input.
  std::string verb(input.substr(0, input.size() % 17));
  auto frame = tc::CommandFrame::make("c-1", verb.size() % 2 ? std::optional<std::string>("sip") : std::nullopt,
                                      verb, v, v);
  std::string buffer;
  buffer.reserve(128);
  auto written = frame.serialize(buffer);
  if (written.has_value() != valid_utf8(verb)) fail("command writer disagrees with UTF-8 validity", input);
  if (written) {
    auto back = tc::parse_json(buffer);
    // The frame adds one level: a value at the nesting limit cannot be read back inside it.
    if (!back && back.error().starts_with("recursion limit exceeded")) return;
    if (!back || !back->is_object() || (*back)["verb"] != verb || !same((*back)["args"], v))
      fail("command frame does not read back: " + buffer, input);
  } else if (!buffer.empty()) {
    fail("failed command write left bytes in the buffer", input);
  }
}

std::string mutate(std::mt19937_64& rng, std::string s) {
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
          s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
        }
        break;
      case 3: s.insert(pick(s.size() + 1), tokens[pick(std::size(tokens))]); break;
      case 4:
        if (!s.empty()) {
          std::size_t at = pick(s.size()), len = 1 + pick(std::min<std::size_t>(16, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      case 5: s.resize(pick(s.size() + 1)); break;
      case 6: {
        std::string other = corpus[pick(std::size(corpus))];
        std::size_t at = pick(other.size());
        s.insert(pick(s.size() + 1), other.substr(at, 1 + pick(other.size() - at)));
        break;
      }
      default: {
        // Flip a digit or a letter's case: small, structure-preserving changes.
        if (!s.empty()) {
          char& c = s[pick(s.size())];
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

  for (const char* c : corpus) {
    if (!tc::parse_json(c)) fail("corpus entry does not parse", c);
    run_one(c);
  }
  // Nesting at and around the limit, and far beyond it.
  for (int depth : {127, 128, 129, 100'000}) {
    run_one(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    run_one(objects + "0" + std::string(depth, '}'));
  }

  for (std::uint64_t i = 0; i < iterations; ++i) {
    std::string input;
    if (i % 10 == 0) {
      input.resize(rng() % 64);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = mutate(rng, corpus[rng() % std::size(corpus)]);
    }
    run_one(input);
  }
  std::printf("frame_fuzz: %llu inputs (%llu parsed), seed %llu: ok\n",
              static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(parsed_count),
              static_cast<unsigned long long>(seed));
  return 0;
}
