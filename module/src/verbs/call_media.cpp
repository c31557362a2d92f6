// Call methods of the media verbs (play, play_file, stop, dtmf, hold,
// unhold), the streams (stream_start, stream_stop) and the recordings
// (record_start, record_stop). Stream mode and direction, record direction
// and channels and the "inf" of repeat fold ASCII capitals; every other text
// goes on as given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <tavrin_control_client/verbs/media.hpp>
#include <tavrin_control_client/verbs/recording.hpp>
#include <tavrin_control_client/verbs/stream.hpp>

#include "types/call_arg_methods.hpp"
#include "verbs/verb_bodies.hpp"
#include "verbs/verb_checks.hpp"
#include "verbs/verb_params.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

using Args = PyObject* const*;

// ---- play, play_file, stop ----

namespace {

// Exactly one of file, db_id, blob, tone and url must be set; check_play_source counts them.
// repeat stays a RawArg because it may be an integer or the text "inf".
struct PlayArgs {
  std::optional<std::string> file;
  std::optional<std::uint64_t> db_id;
  std::optional<BytesArg> blob;
  RawArg repeat;
  std::optional<std::uint64_t> start_ms, duration_ms;
  std::optional<std::string> to_tag, tone, url;
  std::optional<std::int32_t> gain_decibels;
};

// Counts the given sources. Zero or two or more raise ValueError; for example, file with url gives
// a count of 2. Since exactly one field is set after the check, exactly one of the assignments
// below runs, and it moves that source into out.value.
bool check_play_source(PlayArgs& a, cc::PlaySource& out) {
  const int given = int{a.file.has_value()} + int{a.db_id.has_value()} + int{a.blob.has_value()} +
                    int{a.tone.has_value()} + int{a.url.has_value()};
  if (given != 1) {
    return raise_value_error(
        "play requires exactly one of file (str), db_id (int), blob (bytes), tone (str), or url (str)");
  }
  if (a.file) out.value = cc::PlaySource::File{std::move(*a.file)};
  if (a.db_id) out.value = cc::PlaySource::DbId{*a.db_id};
  if (a.blob) out.value = cc::PlaySource::Blob{std::move(a.blob->bytes)};
  if (a.tone) out.value = cc::PlaySource::Tone{std::move(*a.tone)};
  if (a.url) out.value = cc::PlaySource::Url{std::move(*a.url)};
  return true;
}

// Compares three characters against "inf", lowering only ASCII capitals. "INF" and "Inf" match. "
// inf" and "infinity" fail on length, and no other case folding is applied.
bool is_inf(std::string_view text) {
  if (text.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "inf"[i]) return false;
  }
  return true;
}

// Tries an unsigned integer first, up to UINT64_MAX, then the text "inf". Anything else gets one
// shared ValueError. For example, repeat=3 gives count(3), repeat="Inf" gives forever(), and
// repeat=-1 or "3" gives the ValueError.
bool parse_repeat(RawArg repeat, std::optional<cc::PlayRepeat>& out) {
  out.reset();
  if (!repeat.given()) return true;
  unsigned long long count = 0;
  if (unsigned_arg(ArgName{"play", "repeat"}, repeat.object, UINT64_MAX, count)) {
    out = cc::PlayRepeat::count(count);
    return true;
  }
  // Drops unsigned_arg's error so that a string, or any rejected value, is reported through the
  // single repeat message below rather than as that conversion's error.
  PyErr_Clear();
  if (PyUnicode_Check(repeat.object)) {
    std::string_view text;
    if (py_utf8(repeat.object, text) && is_inf(text)) {
      out = cc::PlayRepeat::forever();
      return true;
    }
    // Drops any error py_utf8 set before the shared ValueError replaces it.
    PyErr_Clear();
  }
  return raise_value_error(
      "repeat must be a total play count (a non-negative integer) or \"inf\" to play until stopped");
}

}  // namespace

extern const char call_play_doc[] =
    "play($self, file=None, db_id=None, blob=None, repeat=None, start_ms=None, duration_ms=None, to_tag=None, *, "
    "tone=None, url=None, gain_decibels=None)\n--\n\n"
    "Play an announcement on the A-leg media, given by exactly one of file, db_id,\n"
    "blob, tone or url. repeat is a total play count or \"inf\" to play until\n"
    "stopped; gain_decibels plays louder (positive) or quieter (negative).";

// The source is checked before repeat, so a call with no source reports that even when repeat is
// also bad. start_ms, duration_ms, gain_decibels and to_tag are copied as bound, with no further
// checks.
PyObject* call_play(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = PlayArgs;
  static const auto table = verb_params<A>(
      "play", opt<&A::file>("file"), opt<&A::db_id>("db_id"), opt<&A::blob>("blob"), opt<&A::repeat>("repeat"),
      opt<&A::start_ms>("start_ms"), opt<&A::duration_ms>("duration_ms"), opt<&A::to_tag>("to_tag"),
      kwonly<&A::tone>("tone"), kwonly<&A::url>("url"), kwonly<&A::gain_decibels>("gain_decibels"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  cc::PlaySource source;
  cc::PlayOptions options;
  if (!check_play_source(a, source) || !parse_repeat(a.repeat, options.repeat)) return nullptr;
  options.start_ms = a.start_ms;
  options.duration_ms = a.duration_ms;
  options.gain_decibels = a.gain_decibels;
  options.to_tag = std::move(a.to_tag);
  return start_no_result([&] { return cc::play(call_handle_share(self), std::move(source), std::move(options)); });
}

namespace {
struct PlayFileArgs {
  std::string file;
};
}  // namespace

extern const char call_play_file_doc[] =
    "play_file($self, file)\n--\n\n"
    "Shorthand for play(file=...) with default options.";

// Takes only the file; every other play option is left at the defaults of cc::play_file.
PyObject* call_play_file(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = PlayFileArgs;
  static const auto table = verb_params<A>("play_file", req<&A::file>("file"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return start_no_result([&] { return cc::play_file(call_handle_share(self), std::move(a.file)); });
}

extern const char call_stop_doc[] =
    "stop($self)\n--\n\n"
    "Stop the announcement playing on the A-leg media.";

// The second parameter is the unused argument slot of a no-argument method.
PyObject* call_stop(PyObject* self, PyObject*) {
  return start_no_result([&] { return cc::stop(call_handle_share(self)); });
}

// ---- dtmf, hold, unhold ----

namespace {
// digits goes on as given; nothing here checks which characters it holds.
struct DtmfArgs {
  std::string digits;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int64_t> volume_dbm0;
  std::optional<std::uint64_t> pause_ms;
  std::optional<std::string> to_tag;
};
}  // namespace

extern const char call_dtmf_doc[] =
    "dtmf($self, digits, duration_ms=None, volume_dbm0=None, pause_ms=None, to_tag=None)\n--\n\n"
    "Inject DTMF digits toward the A-leg; the options shape the tones.";

// Only binding can fail here. The options are copied across unchanged, and digits is moved into
// the command.
PyObject* call_dtmf(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = DtmfArgs;
  static const auto table = verb_params<A>("dtmf", req<&A::digits>("digits"), opt<&A::duration_ms>("duration_ms"),
                                           opt<&A::volume_dbm0>("volume_dbm0"), opt<&A::pause_ms>("pause_ms"),
                                           opt<&A::to_tag>("to_tag"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  cc::DtmfOptions options;
  options.duration_ms = a.duration_ms;
  options.volume_dbm0 = a.volume_dbm0;
  options.pause_ms = a.pause_ms;
  options.to_tag = std::move(a.to_tag);
  return start_no_result(
      [&] { return cc::dtmf(call_handle_share(self), std::move(a.digits), std::move(options)); });
}

extern const char call_hold_doc[] =
    "hold($self)\n--\n\n"
    "Silence the call's media in both directions on the media engine (a media\n"
    "gate; nothing is sent on either dialog).";

// Takes no arguments. Only the call handle is sent.
PyObject* call_hold(PyObject* self, PyObject*) {
  return start_no_result([&] { return cc::hold(call_handle_share(self)); });
}

extern const char call_unhold_doc[] =
    "unhold($self)\n--\n\n"
    "Restore the call's media after a hold.";

// The counterpart of hold, and also takes no arguments.
PyObject* call_unhold(PyObject* self, PyObject*) {
  return start_no_result([&] { return cc::unhold(call_handle_share(self)); });
}

// ---- stream_start, stream_stop ----

namespace {

// mode defaults to "tee", so a mode is always set and always sent. channels is a number that
// parse_stream_channels maps to mono or stereo. sample_rate and profile go on unchanged.
struct StreamStartArgs {
  std::string ws_uri;
  std::optional<std::string> direction;
  std::optional<std::uint8_t> channels;
  std::string mode = "tee";
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> profile;
};

// The default "tee" means stream_stop without arguments still names a mode.
struct StreamStopArgs {
  std::string mode = "tee";
};

// Maps the text through stream_mode_from_text. An unknown value raises ValueError quoting it and
// leaves `out` unchanged.
bool parse_stream_mode(const std::string& text, cc::StreamMode& out) {
  auto mode = cc::stream_mode_from_text(text);
  if (!mode) return raise_value_error_quoting("stream mode must be \"tee\" or \"bridge\", not ", text);
  out = *mode;
  return true;
}

// Absent text leaves the direction empty. Text that stream_direction_from_text cannot map raises
// ValueError quoting it.
bool parse_stream_direction(const std::optional<std::string>& text, std::optional<cc::StreamDirection>& out) {
  out.reset();
  if (!text) return true;
  out = cc::stream_direction_from_text(*text);
  if (!out) {
    return raise_value_error_quoting("stream direction must be \"both\", \"caller\" or \"callee\", not ", *text);
  }
  return true;
}

// 1 maps to Mono and 2 to Stereo. Any other number, such as 0 or 3, leaves `out` empty and raises.
// std::to_string receives the uint8_t promoted to int, so the message reads "not 3" rather than
// containing a raw byte.
bool parse_stream_channels(std::optional<std::uint8_t> channels, std::optional<cc::StreamChannels>& out) {
  out.reset();
  if (!channels) return true;
  if (*channels == 1) out = cc::StreamChannels::Mono;
  if (*channels == 2) out = cc::StreamChannels::Stereo;
  if (!out) {
    return raise_value_error("stream channels must be 1 (mono) or 2 (stereo), not " + std::to_string(*channels));
  }
  return true;
}

}  // namespace

extern const char call_stream_start_doc[] =
    "stream_start($self, ws_uri, direction=None, channels=None, *, mode=\"tee\", sample_rate=None, profile=None)"
    "\n--\n\n"
    "Attach a WebSocket audio stream: \"tee\" streams a copy of the call's audio,\n"
    "\"bridge\" makes the WebSocket the leg's far side. mode always goes on the\n"
    "wire; direction, channels and sample_rate shape a tee, profile a bridge.";

// mode is checked before direction, and direction before channels, and the first failure is the
// one reported. sample_rate and profile go to cc::stream_start whatever the mode is.
PyObject* call_stream_start(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = StreamStartArgs;
  static const auto table = verb_params<A>("stream_start", req<&A::ws_uri>("ws_uri"),
                                           opt<&A::direction>("direction"), opt<&A::channels>("channels"),
                                           kwonly<&A::mode>("mode"), kwonly<&A::sample_rate>("sample_rate"),
                                           kwonly<&A::profile>("profile"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  cc::StreamMode mode{};
  std::optional<cc::StreamDirection> direction;
  std::optional<cc::StreamChannels> channels;
  if (!parse_stream_mode(a.mode, mode) || !parse_stream_direction(a.direction, direction) ||
      !parse_stream_channels(a.channels, channels)) {
    return nullptr;
  }
  return start_no_result([&] {
    return cc::stream_start(call_handle_share(self), std::move(a.ws_uri), mode, direction, channels, a.sample_rate,
                            std::move(a.profile));
  });
}

extern const char call_stream_stop_doc[] =
    "stream_stop($self, *, mode=\"tee\")\n--\n\n"
    "Detach the WebSocket stream of that mode (\"tee\" by default, sent explicitly).";

// mode can only be passed by keyword. It goes through the same mapping as in stream_start.
PyObject* call_stream_stop(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = StreamStopArgs;
  static const auto table = verb_params<A>("stream_stop", kwonly<&A::mode>("mode"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  cc::StreamMode mode{};
  if (!parse_stream_mode(a.mode, mode)) return nullptr;
  return start_no_result([&] { return cc::stream_stop(call_handle_share(self), mode); });
}

// ---- record_start, record_stop ----

namespace {

// direction and channels are kept as text until build_record_start maps them. max_duration_ms,
// silence_ms and path go on as bound.
struct RecordStartArgs {
  std::optional<std::string> direction, channels;
  std::optional<std::uint64_t> max_duration_ms, silence_ms;
  std::optional<std::string> path;
};

struct RecordStopArgs {
  std::optional<std::string> recording_id;
};

// Adapts RecordingStarted::to_value into the converter pointer that value_body takes.
cc::Value recording_value(const cc::RecordingStarted& started) { return started.to_value(); }

// direction is mapped before channels. An unmapped value raises ValueError quoting it and returns
// before any task starts. Either one left out stays empty in the options.
PyObject* build_record_start(PyObject* self, RecordStartArgs a) {
  cc::RecordOptions options;
  if (a.direction) {
    options.direction = cc::record_direction_from_text(*a.direction);
    if (!options.direction) {
      // raise_value_error_quoting's return value is ignored here; the explicit nullptr below is
      // what reports the failure.
      raise_value_error_quoting("record direction must be \"ingress\", \"egress\" or \"both\", not ", *a.direction);
      return nullptr;
    }
  }
  if (a.channels) {
    options.channels = cc::record_channels_from_text(*a.channels);
    if (!options.channels) {
      raise_value_error_quoting("record channels must be \"mono\" or \"stereo\", not ", *a.channels);
      return nullptr;
    }
  }
  options.max_duration_ms = a.max_duration_ms;
  options.silence_ms = a.silence_ms;
  options.path = std::move(a.path);
  // The reply is converted through recording_value, which gives the method its resolved value.
  return start_async_method([&] {
    return value_body(cc::record_start(call_handle_share(self), std::move(options)), &recording_value);
  });
}

}  // namespace

extern const char call_record_start_doc[] =
    "record_start($self, direction=None, channels=None, max_duration_ms=None, silence_ms=None, path=None)\n--\n\n"
    "Record the call's decoded audio to a wav file. Resolves to\n"
    "{\"channel\", \"recording_id\"}; the id is what record_stop addresses.";

// Every parameter is optional, so record_start() with no arguments binds and sends default
// options.
PyObject* call_record_start(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = RecordStartArgs;
  static const auto table = verb_params<A>("record_start", opt<&A::direction>("direction"),
                                           opt<&A::channels>("channels"), opt<&A::max_duration_ms>("max_duration_ms"),
                                           opt<&A::silence_ms>("silence_ms"), opt<&A::path>("path"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return build_record_start(self, std::move(a));
}

extern const char call_record_stop_doc[] =
    "record_stop($self, recording_id=None)\n--\n\n"
    "Stop the recording named by recording_id, or every recording of the call when\n"
    "it is left out.";

// A missing recording_id goes on as an empty optional.
PyObject* call_record_stop(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = RecordStopArgs;
  static const auto table = verb_params<A>("record_stop", opt<&A::recording_id>("recording_id"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return start_no_result([&] { return cc::record_stop(call_handle_share(self), std::move(a.recording_id)); });
}

}  // namespace tavrin_control
