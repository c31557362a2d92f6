#pragma once
// The media verbs: play (and play_file), stop, dtmf, hold and unhold. None
// has a result: the reply's result is discarded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

// What to play; each alternative is one key of the argument object.
struct PlaySource {
  struct File {
    std::string path;  // "file"
  };
  struct DbId {
    std::uint64_t id;  // "db_id"
  };
  struct Blob {
    std::vector<std::uint8_t> bytes;  // "blob", in base64
  };
  struct Tone {
    std::string tone;  // "tone"
  };
  struct Url {
    std::string url;  // "url"
  };
  std::variant<File, DbId, Blob, Tone, Url> value;
};

// The total number of plays: a count, or "inf" (until stopped).
struct PlayRepeat {
  struct Count {
    std::uint64_t times;
  };
  struct Forever {};
  std::variant<Count, Forever> value;

  static PlayRepeat count(std::uint64_t times) { return {Count{times}}; }
  static PlayRepeat forever() { return {Forever{}}; }
};

struct PlayOptions {
  std::optional<PlayRepeat> repeat = {};
  std::optional<std::uint64_t> start_ms = {};
  std::optional<std::uint64_t> duration_ms = {};
  std::optional<std::int32_t> gain_decibels = {};
  std::optional<std::string> to_tag = {};
};

struct DtmfOptions {
  std::optional<std::uint64_t> duration_ms = {};
  std::optional<std::int64_t> volume_dbm0;
  std::optional<std::uint64_t> pause_ms = {};
  std::optional<std::string> to_tag = {};
};

Value play_args(const PlaySource& source, const PlayOptions& options);
Value dtmf_args(std::string digits, const DtmfOptions& options);

boost::asio::awaitable<Result<void>> play(std::shared_ptr<CallHandle> handle, PlaySource source, PlayOptions options);
// play with the file source and every option absent: {"file": ...}.
boost::asio::awaitable<Result<void>> play_file(std::shared_ptr<CallHandle> handle, std::string file);
boost::asio::awaitable<Result<void>> stop(std::shared_ptr<CallHandle> handle);
boost::asio::awaitable<Result<void>> dtmf(std::shared_ptr<CallHandle> handle, std::string digits, DtmfOptions options);
boost::asio::awaitable<Result<void>> hold(std::shared_ptr<CallHandle> handle);
boost::asio::awaitable<Result<void>> unhold(std::shared_ptr<CallHandle> handle);

}  // namespace tavrin_control_client
