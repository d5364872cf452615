#pragma once
// The command table's pieces: a command is one line naming it, where its body runs, the
// typed readers of its arguments and the plain function it calls:
//
//   command("session_write", Way::Async, config::session_write,
//           arg<std::string>("name"), arg<std::string>("json")),
//
// The readers run in table order and form the rejection texts; the function gets the read
// values (after a leading `const AppHandle&` or `const Responder&` when it asks for one)
// and returns a value, an optional, an std::expected or nothing: its answer is made JSON
// here. Plug-in operations are the same lines with the permission that grants them.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/call.hpp"

namespace qb::desktop {

enum class Way {
  Inline,    // answered inside the dispatcher, on the receiving thread
  Sync,      // body on the receiving thread
  Async,     // body as a runtime task
  Blocking,  // a task that waits for work on the blocking pool
};

using Reply = std::expected<Json, Error>;

// How a value of the wrong kind is named in rejection texts ("integer `5`", "null", ...).
std::string unexpected_text(const Json& v);

// Reads named arguments with the dispatcher's rejection texts:
//   "invalid args `{key}` for command `{name}`: {cause}".
class Args {
 public:
  // Over a payload the caller keeps: JSON arguments are copied out.
  Args(std::string_view command, const Payload& payload, ChannelFactory channels = {});
  // Over the call's own payload: JSON arguments are moved out, so reading never walks
  // (or recurses into) a deep value.
  static Args owning(std::string_view command, Payload& payload, ChannelFactory channels,
                     Responder responder);

  // The typed readers behind arg<T> and opt<T>. Built in for std::string,
  // std::vector<std::string>, std::uint64_t, std::uint16_t, bool, Json and Channel; an area
  // adds its own record by specialising get<T> (declared beside the record).
  template <class T>
  std::expected<T, std::string> get(std::string_view key) const;
  // Absent or null is none.
  template <class T>
  std::expected<std::optional<T>, std::string> get_opt(std::string_view key) const;

  // The same readers by name.
  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> string_list(std::string_view key) const;
  std::expected<std::optional<std::vector<std::string>>, std::string> opt_string_list(
      std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> opt_bool(std::string_view key) const;
  std::expected<Channel, std::string> channel(std::string_view key) const;
  // A required argument parsed by a reader of its own (its error text is the cause).
  std::expected<Json, std::string> raw(std::string_view key) const;

  std::string_view command() const { return command_; }
  // A key the call's message repeated (the wire keeps the last value), for struct readers.
  void set_duplicate_key(std::string key) { duplicate_ = std::move(key); }
  const std::string& duplicate_key() const { return duplicate_; }
  // The rejection text for key with the given cause.
  std::string invalid(std::string_view key, std::string_view cause) const;
  const Responder& responder() const { return responder_; }

  // The value under key (null when optional and absent), or the rejection text.
  std::expected<const Json*, std::string> lookup(std::string_view key, bool required) const;
  // The whole JSON payload (null for bytes), for readers of a call's flat options.
  const Json* payload_json() const { return std::get_if<Json>(payload_); }
  // Takes the value under key out of an owned payload (a copy otherwise).
  Json take(const Json* value) const;

 private:
  std::string_view command_;
  const Payload* payload_;
  Payload* owned_ = nullptr;
  ChannelFactory channels_;
  Responder responder_;
  std::string duplicate_;
};

// The built-in readers (defined in args.cpp).
#define QB_DECLARE_READER(T)                                              \
  template <>                                                             \
  std::expected<T, std::string> Args::get<T>(std::string_view key) const; \
  template <>                                                             \
  std::expected<std::optional<T>, std::string> Args::get_opt<T>(std::string_view key) const;
QB_DECLARE_READER(std::string)
QB_DECLARE_READER(std::vector<std::string>)
QB_DECLARE_READER(std::uint64_t)
QB_DECLARE_READER(std::uint16_t)
QB_DECLARE_READER(bool)
QB_DECLARE_READER(Json)
#undef QB_DECLARE_READER
template <>
std::expected<Channel, std::string> Args::get<Channel>(std::string_view key) const;

// Required argument `key` of type T.
template <class T>
struct arg {
  using value_type = T;
  constexpr explicit arg(std::string_view k) : key(k) {}
  std::string_view key;
  std::expected<T, std::string> read(const Args& a) const { return a.get<T>(key); }
};

// Optional argument `key` of type T: absent or null is none.
template <class T>
struct opt {
  using value_type = std::optional<T>;
  constexpr explicit opt(std::string_view k) : key(k) {}
  std::string_view key;
  std::expected<std::optional<T>, std::string> read(const Args& a) const {
    return a.get_opt<T>(key);
  }
};

// What a body takes from the application rather than from the call: the state managed
// under T by default. An area whose functions take a view built from the application (the
// engine runtime) specialises this beside that view.
template <class T>
struct AppValue {
  static T& get(const AppHandle& app) { return app.state<T>(); }
};

// A body's parameter filled from the application, in table order with the readers:
//   command("download_cancel", Way::Async, download::cancel_download,
//           state<DownloadState>(), arg<std::string>("id")),
// It never rejects a call; a state that is not managed fails the body ("state not managed").
template <class T>
struct state {
  struct Tag {};
  using value_type = Tag;
  using param_type = decltype(AppValue<T>::get(std::declval<const AppHandle&>()));
  std::expected<Tag, std::string> read(const Args&) const { return Tag{}; }
  static param_type resolve(const AppHandle& app) { return AppValue<T>::get(app); }
};

// A prepared body: runs where the command's way says, answers a JSON value or an error.
using Task = std::move_only_function<Reply(const AppHandle&)>;
using Prepared = std::expected<Task, std::string>;
using Prepare = std::function<Prepared(const Args&)>;

struct CommandSpec {
  std::string_view name;
  Way way;
  Prepare prepare;  // reads the arguments in table order; an error rejects the call
  // The body answers through the call's responder itself (dialogs, later); its task's
  // return is not an answer.
  bool answers_itself = false;
};

// One plug-in operation: "plugin:<group>|<name>" runs when the context grants permission.
struct PluginOp {
  CommandSpec spec;
  std::string_view permission;
};

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What the body receives for a reader: its value, or for state<T> what the application holds.
template <class R>
struct param_of {
  using type = typename R::value_type;
};
template <class T>
struct param_of<state<T>> {
  using type = typename state<T>::param_type;
};
template <class R>
using param_t = typename param_of<R>::type;

// A read value goes on by move; a state reader's tag becomes what the application holds.
template <class R, class V>
decltype(auto) resolve(const AppHandle& app, V& v) {
  if constexpr (requires(const AppHandle& h) { R::resolve(h); })
    return R::resolve(app);
  else
    return std::move(v);
}

template <class R>
Reply to_reply(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_expected<T>::value) {
    if (!r) return std::unexpected(Error(std::move(r.error())));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);
    } else {
      return to_reply(std::move(*r));
    }
  } else if constexpr (is_optional<T>::value) {
    if (!r) return Json(nullptr);
    return to_reply(std::move(*r));
  } else if constexpr (std::is_constructible_v<Json, R>) {
    return Json(std::forward<R>(r));
  } else {
    // A record answers in its own JSON form, `Json to_json(const T&)` beside it.
    return to_json(std::as_const(r));
  }
}

// The body's answer made JSON by writer, through an expected or an optional around it.
template <class W, class R>
auto write_answer(const W& writer, R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_expected<T>::value) {
    using V = decltype(write_answer(writer, std::move(*r)));
    if (!r) return std::expected<V, typename T::error_type>(std::unexpect, std::move(r.error()));
    return std::expected<V, typename T::error_type>(write_answer(writer, std::move(*r)));
  } else if constexpr (is_optional<T>::value) {
    using V = decltype(write_answer(writer, std::move(*r)));
    if (!r) return std::optional<V>();
    return std::optional<V>(write_answer(writer, std::move(*r)));
  } else {
    return Json(std::invoke(writer, std::as_const(r)));
  }
}

template <class F, class W>
struct Answered {
  F fn;
  W writer;
  template <class... A>
  requires std::is_invocable_v<const F&, A...>
  auto operator()(A&&... a) const {
    return write_answer(writer, std::invoke(fn, std::forward<A>(a)...));
  }
};

// Calls fn with what it asks for before the read values, and makes its result a reply. A
// member function takes its object as the first value (a state, usually).
template <class F, class... V>
Reply call_body(F& fn, const AppHandle& app, const Responder& r, V&&... v) {
  auto run = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<F&, const AppHandle&, V...>)
      return std::invoke(fn, app, std::forward<V>(v)...);
    else if constexpr (std::is_invocable_v<F&, const Responder&, V...>)
      return std::invoke(fn, r, std::forward<V>(v)...);
    else
      return std::invoke(fn, std::forward<V>(v)...);
  };
  using R = decltype(run());
  if constexpr (std::is_void_v<R>) {
    run();
    return Json(nullptr);
  } else {
    return to_reply(run());
  }
}

}  // namespace detail

// A body whose record the module writes under a name of its own:
//   command("daemon_shutdown", Way::Async,
//           answer_with(engine::daemon_shutdown, daemon::write_stop_result), engine_rt),
template <class F, class W>
detail::Answered<F, W> answer_with(F fn, W writer) {
  return {std::move(fn), std::move(writer)};
}

// One line of a command table.
template <class F, class... R>
CommandSpec command(std::string_view name, Way way, F fn, R... readers) {
  constexpr bool answers_itself = std::is_invocable_v<F&, const Responder&, detail::param_t<R>...>;
  Prepare prepare = [fn, readers...]([[maybe_unused]] const Args& a) -> Prepared {
    [[maybe_unused]] bool failed = false;
    std::string error;
    [[maybe_unused]] auto read_one = [&](const auto& reader) {
      std::optional<typename std::remove_cvref_t<decltype(reader)>::value_type> out;
      if (failed) return out;
      auto v = reader.read(a);
      if (!v) {
        failed = true;
        error = std::move(v.error());
      } else {
        out.emplace(std::move(*v));
      }
      return out;
    };
    // Braced initialisation reads the arguments left to right, in table order.
    std::tuple<std::optional<typename R::value_type>...> values{read_one(readers)...};
    if (failed) return std::unexpected(std::move(error));
    return Task([fn, values = std::move(values),
                 responder = a.responder()](const AppHandle& app) mutable -> Reply {
      return std::apply(
          [&](auto&... v) {
            return detail::call_body(fn, app, responder, detail::resolve<R>(app, *v)...);
          },
          values);
    });
  };
  return CommandSpec{name, way, std::move(prepare), answers_itself};
}

// One line of a plug-in's table: the operation, the permission that grants it, its body.
template <class F, class... R>
PluginOp plugin_op(std::string_view op, std::string_view permission, F fn, R... readers) {
  return PluginOp{command(op, Way::Inline, std::move(fn), std::move(readers)...), permission};
}

// Runs a prepared task and answers the call with its result; what the body throws rejects
// this one call ("command `x` failed: ..."), the process goes on.
void run_and_answer(const CommandSpec& spec, Task& task, const AppHandle& app,
                    const Responder& responder);

// Reads the call's arguments for spec and runs the body where its way says.
void dispatch_spec(const CommandSpec& spec, Payload& payload, const ChannelFactory& channels,
                   const std::string& duplicate_key, const Responder& responder,
                   const AppHandle& app);

// The rejection text of a body that threw.
std::string body_failed_text(std::string_view command, std::string_view what);

}  // namespace qb::desktop
