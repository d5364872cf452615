/*
 * Builds the script that gives the page its calls, events and channels. invoke files a promise
 * under a fresh id and posts the call as JSON text; deliver later takes a batch and settles
 * promises by id, runs listeners by name or feeds channels by number. Answers and channel items
 * must carry this page load's random id, so those meant for an earlier load are skipped, while
 * events carry no such check.
 */
#include "desktop/bridge_shim.hpp"

namespace qb::desktop {
namespace {

// Channel.take holds a message until its turn: if seq 1 arrives before 0, it waits in pending,
// then 0 and 1 run in order. invoke registers the promise before posting, so the answer finds it,
// and arguments that fail to serialise reject without leaving an entry. hex adds 256 and drops the
// leading digit to keep two digits per byte: 5 becomes 105, then 05. emitLocal walks a copy, so
// handlers may add or remove listeners meanwhile.
constexpr std::string_view kShim = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__QB_IPC__) return;
  var KEY = "@@KEY@@";
  var post = window.webkit.messageHandlers.qb;
  var hex = function (n) {
    var a = new Uint8Array(n);
    crypto.getRandomValues(a);
    return Array.prototype.map.call(a, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  };
  var load = hex(8);
  var nextId = 1;
  var nextChannel = 1;
  var calls = new Map();
  var channels = new Map();
  var listeners = new Map();

  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    this.next = 0;
    this.pending = new Map();
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { "$qbChannel": this.id }; };
  Channel.prototype.take = function (seq, value) {
    this.pending.set(seq, value);
    while (this.pending.has(this.next)) {
      var v = this.pending.get(this.next);
      this.pending.delete(this.next);
      this.next++;
      try { this.onmessage(v); } catch (e) { console.error(e); }
    }
  };

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify({ v: 1, key: KEY, load: load, id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject });
      post.postMessage(text);
    });
  }

  function listen(name, handler) {
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = { h: handler };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function emitLocal(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (e) {
      try { e.h(payload); } catch (err) { console.error(err); }
    });
  }

  function deliver(batchText) {
    var batch = JSON.parse(batchText);
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m.t === "e") { emitLocal(m.name, m.p); continue; }
      if (m.load !== load) continue;
      if (m.t === "r") {
        var c = calls.get(m.id);
        if (!c) continue;
        calls.delete(m.id);
        if (m.ok) c.resolve(m.v); else c.reject(typeof m.v === "string" ? m.v : JSON.stringify(m.v));
      } else if (m.t === "c") {
        var ch = channels.get(m.ch);
        if (ch) ch.take(m.seq, m.v);
      }
    }
  }

  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target || !e.target.hasAttribute) return;
    if (!e.target.hasAttribute("data-qb-drag-region")) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging", {})
      .catch(function () {});
  }, true);

  Object.defineProperty(window, "__QB_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, Channel: Channel, deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

std::string bridge_shim_script(std::string_view key) {
  std::string out(kShim);
  const std::string_view mark = "@@KEY@@";
  auto at = out.find(mark);
  // Only the first mark is replaced, and the key lands unescaped inside a JavaScript string
  // literal, so it must hold no quote, backslash or line break; hex digits qualify.
  if (at != std::string::npos) out.replace(at, mark.size(), key);
  return out;
}

}  // namespace qb::desktop
