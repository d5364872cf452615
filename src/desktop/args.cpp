/*
 * Reads the typed arguments of one command out of its call payload and words the errors for those
 * that don't fit. A typed get goes through lookup, which finds the key, then through the
 * ValueReader of the type, which checks and converts the value; a reader reports only the cause,
 * and invalid adds the key and the command. Channels take their own path, since they are built by
 * a factory from an id. Raw JSON goes through take, which moves the value out when the call owns
 * its payload and copies it otherwise.
 */
#include <fmt/format.h>

#include <limits>

#include "desktop/command.hpp"

namespace qb::desktop {
namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

// The unsigned test must come first, because is_number_integer is true for unsigned numbers as
// well; what reaches the second test is a signed integer such as -1. For u16, 70000 is above 65535
// and gives "invalid value: integer `70000`, expected u16", while 1.5 or a string is an invalid
// type. Numbers are never rounded or cut to fit.
template <class T>
std::expected<T, std::string> read_unsigned(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

// The first element that isn't a string fails the whole list, and the error describes that element
// without its position. An empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Words a found value for the "invalid type" errors, e.g. "boolean `true`". Arrays and objects are
// named only by kind, so a large argument doesn't fill the message; a string is shown in full,
// quoted and escaped by dump_json.
std::string unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", dump_json(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Only a pointer to the payload is kept, so the payload must outlive this object and its copies.
Args::Args(std::string_view command, const Payload& payload, ChannelFactory channels)
    : command_(command), payload_(&payload), channels_(std::move(channels)) {}

// The payload comes in as non-const because take may empty parts of it. payload_ and owned_ point
// to the same object, so lookups work as for a borrowed payload.
Args Args::owning(std::string_view command, Payload& payload, ChannelFactory channels,
                  Responder responder) {
  Args a(command, payload, std::move(channels));
  a.owned_ = &payload;
  a.responder_ = std::move(responder);
  return a;
}

// The const_cast is allowed because owned_ is set only from the non-const payload given to owning.
// A borrowed payload is copied from and stays whole for its holder.
Json Args::take(const Json* value) const {
  // The value lies inside *owned_, which the call owns and nobody reads after this.
  if (owned_) return std::move(*const_cast<Json*>(value));
  return *value;
}

std::string Args::invalid(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// Has three outcomes: an error, a pointer into the payload, or null for an absent optional key. A
// bytes payload is an error even for an optional key. JSON that isn't an object counts as having
// no keys. A key holding null is found, and the callers decide what null means.
std::expected<const Json*, std::string> Args::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<Bytes>(*payload_)) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  }
  const Json& obj = std::get<Json>(*payload_);
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
  }
  if (!required) return nullptr;
  return std::unexpected(
      invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

namespace {

// One value's reading; the error is the cause of the rejection.
template <class T>
struct ValueReader;

template <>
struct ValueReader<std::string> {
  static std::expected<std::string, std::string> read(const Args&, const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};
template <>
struct ValueReader<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> read(const Args&, const Json& v) {
    return read_string_list(v);
  }
};
template <>
struct ValueReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Args&, const Json& v) {
    return read_unsigned<std::uint64_t>(v, "u64");
  }
};
template <>
struct ValueReader<std::uint16_t> {
  static std::expected<std::uint16_t, std::string> read(const Args&, const Json& v) {
    return read_unsigned<std::uint16_t>(v, "u16");
  }
};
template <>
struct ValueReader<bool> {
  static std::expected<bool, std::string> read(const Args&, const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};
// Takes a value of any type, so a required raw argument may be null; through get_opt, null still
// becomes none.
template <>
struct ValueReader<Json> {
  static std::expected<Json, std::string> read(const Args& a, const Json& v) { return a.take(&v); }
};

// An error from lookup already names the key and command, so only the reader's cause is wrapped
// here. The second dereference is sound because a required lookup never yields null. With key port
// and command open, 70000 read as u16 gives "invalid args `port` for command `open`: invalid
// value: integer `70000`, expected u16".
template <class T>
std::expected<T, std::string> get_impl(const Args& a, std::string_view key) {
  auto v = a.lookup(key, true);
  if (!v) return std::unexpected(v.error());
  auto out = ValueReader<T>::read(a, **v);
  if (!out) return std::unexpected(a.invalid(key, out.error()));
  return out;
}

// Absent and null both give none, but a value of the wrong type is still an error. The pointer is
// tested before is_null, which would otherwise dereference null.
template <class T>
std::expected<std::optional<T>, std::string> get_opt_impl(const Args& a, std::string_view key) {
  auto v = a.lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<T>{};
  auto out = ValueReader<T>::read(a, **v);
  if (!out) return std::unexpected(a.invalid(key, out.error()));
  return std::optional<T>(std::move(*out));
}

}  // namespace

#define QB_BUILTIN_READER(T)                                                                  \
  template <>                                                                                 \
  std::expected<T, std::string> Args::get<T>(std::string_view key) const {                    \
    return get_impl<T>(*this, key);                                                           \
  }                                                                                           \
  template <>                                                                                 \
  std::expected<std::optional<T>, std::string> Args::get_opt<T>(std::string_view key) const { \
    return get_opt_impl<T>(*this, key);                                                       \
  }
// A further type needs both a ValueReader above and a line here.
QB_BUILTIN_READER(std::string)
QB_BUILTIN_READER(std::vector<std::string>)
QB_BUILTIN_READER(std::uint64_t)
QB_BUILTIN_READER(std::uint16_t)
QB_BUILTIN_READER(bool)
QB_BUILTIN_READER(Json)
#undef QB_BUILTIN_READER

template <>
std::expected<Channel, std::string> Args::get<Channel>(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  // Only an object with this single key counts: {"$qbChannel": 7} gives id 7, and a second key
  // leaves id null, which the next test rejects. contains runs first because reading a missing key
  // from a const object is undefined.
  auto id = j.is_object() && j.size() == 1 && j.contains("$qbChannel") ? j["$qbChannel"] : Json();
  // Without a factory no channel can be built, so even a well-formed id is refused.
  if (!id.is_number_unsigned() || !channels_) {
    return std::unexpected(invalid(key, invalid_type(j, "a channel")));
  }
  return channels_(id.get<std::uint64_t>());
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  return get<std::string>(key);
}
std::expected<std::optional<std::string>, std::string> Args::opt_string(
    std::string_view key) const {
  return get_opt<std::string>(key);
}
std::expected<std::vector<std::string>, std::string> Args::string_list(std::string_view key) const {
  return get<std::vector<std::string>>(key);
}
std::expected<std::optional<std::vector<std::string>>, std::string> Args::opt_string_list(
    std::string_view key) const {
  return get_opt<std::vector<std::string>>(key);
}
std::expected<std::uint64_t, std::string> Args::u64(std::string_view key) const {
  return get<std::uint64_t>(key);
}
std::expected<std::uint16_t, std::string> Args::u16(std::string_view key) const {
  return get<std::uint16_t>(key);
}
std::expected<std::optional<bool>, std::string> Args::opt_bool(std::string_view key) const {
  return get_opt<bool>(key);
}
std::expected<Channel, std::string> Args::channel(std::string_view key) const {
  return get<Channel>(key);
}
// Read a key this way once: on an owning Args the value is moved out, and a later read of the same
// key finds null.
std::expected<Json, std::string> Args::raw(std::string_view key) const {
  return get<Json>(key);
}

}  // namespace qb::desktop
