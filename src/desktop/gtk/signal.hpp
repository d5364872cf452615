#pragma once
// GTK signals through one typed helper: the handler is any callable of the signal's own
// signature (without the trailing user-data pointer), kept alive by the connection and
// disconnected when the connection goes, unless the object went first.
#include <glib-object.h>

#include <functional>
#include <utility>

namespace qb::desktop::gtk {

class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(GObject* object, gulong id) : object_(object), id_(id) {
    g_object_add_weak_pointer(object_, reinterpret_cast<gpointer*>(&object_));
  }
  SignalConnection(SignalConnection&& o) noexcept { *this = std::move(o); }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      if (o.object_) {
        g_object_remove_weak_pointer(o.object_, reinterpret_cast<gpointer*>(&o.object_));
        object_ = o.object_;
        id_ = o.id_;
        g_object_add_weak_pointer(object_, reinterpret_cast<gpointer*>(&object_));
      }
      o.object_ = nullptr;
      o.id_ = 0;
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  // Leaves the handler connected for the rest of the object's life (one-shot dialogs that
  // destroy themselves); it goes with the object.
  void release() {
    if (object_) g_object_remove_weak_pointer(object_, reinterpret_cast<gpointer*>(&object_));
    object_ = nullptr;
    id_ = 0;
  }

  void disconnect() {
    if (!object_) return;
    g_object_remove_weak_pointer(object_, reinterpret_cast<gpointer*>(&object_));
    if (id_ && g_signal_handler_is_connected(object_, id_))
      g_signal_handler_disconnect(object_, id_);
    object_ = nullptr;
    id_ = 0;
  }

 private:
  GObject* object_ = nullptr;
  gulong id_ = 0;
};

template <class Signature>
struct Signal;

// Signal<gboolean(GtkWidget*, GdkEvent*)>::connect(widget, "delete-event", handler)
template <class R, class... A>
struct Signal<R(A...)> {
  using Handler = std::function<R(A...)>;

  [[nodiscard]] static SignalConnection connect(gpointer object, const char* name, Handler fn) {
    auto* box = new Handler(std::move(fn));
    // The one place a handler becomes a GCallback: GLib calls it with exactly A..., data.
    const gulong id = g_signal_connect_data(object, name, G_CALLBACK(&trampoline), box, &destroy,
                                            GConnectFlags(0));
    return SignalConnection(G_OBJECT(object), id);
  }

 private:
  static R trampoline(A... a, gpointer data) { return (*static_cast<Handler*>(data))(a...); }
  static void destroy(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }
};

}  // namespace qb::desktop::gtk
