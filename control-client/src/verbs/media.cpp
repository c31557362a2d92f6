// The media verbs and their argument objects.

#include <tavrin_control_client/verbs/media.hpp>

#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

#include "protocol/base64.hpp"

namespace tavrin_control_client {
namespace {

// Visitor that writes exactly one source key for each PlaySource alternative. Blob bytes are
// base64-encoded because a JSON string cannot carry raw bytes.
struct SourceWriter {
  Value& args;
  void operator()(const PlaySource::File& s) const { args["file"] = s.path; }
  void operator()(const PlaySource::DbId& s) const { args["db_id"] = s.id; }
  void operator()(const PlaySource::Blob& s) const { args["blob"] = base64_encode(s.bytes); }
  void operator()(const PlaySource::Tone& s) const { args["tone"] = s.tone; }
  void operator()(const PlaySource::Url& s) const { args["url"] = s.url; }
};

// Count becomes a number and any other alternative becomes the string "inf".
Value repeat_value(const PlayRepeat& repeat) {
  if (const auto* count = std::get_if<PlayRepeat::Count>(&repeat.value)) return Value(count->times);
  return Value("inf");
}

}  // namespace

// The source key is written first, then each option only when set. For example, File{"a.wav"} with
// repeat Count{3} gives {"file":"a.wav","repeat":3}.
Value play_args(const PlaySource& source, const PlayOptions& options) {
  Value args = Value::object();
  std::visit(SourceWriter{args}, source.value);
  if (options.repeat) args["repeat"] = repeat_value(*options.repeat);
  if (options.start_ms) args["start_ms"] = *options.start_ms;
  if (options.duration_ms) args["duration_ms"] = *options.duration_ms;
  if (options.gain_decibels) args["gain_decibels"] = *options.gain_decibels;
  if (options.to_tag) args["to_tag"] = *options.to_tag;
  return args;
}

// digits is always written, even when empty. The timing, volume and to_tag options are added only
// when set.
Value dtmf_args(std::string digits, const DtmfOptions& options) {
  Value args = Value::object();
  args["digits"] = std::move(digits);
  if (options.duration_ms) args["duration_ms"] = *options.duration_ms;
  if (options.volume_dbm0) args["volume_dbm0"] = *options.volume_dbm0;
  if (options.pause_ms) args["pause_ms"] = *options.pause_ms;
  if (options.to_tag) args["to_tag"] = *options.to_tag;
  return args;
}

// The source and options are turned into the play argument object before sending; the reply is
// discarded.
boost::asio::awaitable<Result<void>> play(std::shared_ptr<CallHandle> handle, PlaySource source, PlayOptions options) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::play, play_args(source, options));
}

// Shorthand for a file source with default options, so only the "file" key is sent.
boost::asio::awaitable<Result<void>> play_file(std::shared_ptr<CallHandle> handle, std::string file) {
  co_return co_await play(std::move(handle), PlaySource{PlaySource::File{std::move(file)}}, PlayOptions{});
}

// stop, hold and unhold take no options and always send an empty object.
boost::asio::awaitable<Result<void>> stop(std::shared_ptr<CallHandle> handle) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::stop, Value::object());
}

// digits is moved into dtmf_args; only an error comes back, the reply body is dropped.
boost::asio::awaitable<Result<void>> dtmf(std::shared_ptr<CallHandle> handle, std::string digits, DtmfOptions options) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::dtmf, dtmf_args(std::move(digits), options));
}

// hold carries no arguments; only the verb selects the action.
boost::asio::awaitable<Result<void>> hold(std::shared_ptr<CallHandle> handle) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::hold, Value::object());
}

// The counterpart of hold, also with an empty object.
boost::asio::awaitable<Result<void>> unhold(std::shared_ptr<CallHandle> handle) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::unhold, Value::object());
}

}  // namespace tavrin_control_client
