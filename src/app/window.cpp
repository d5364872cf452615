/*
 * Raises the main window through the main thread and shapes receipt records into an event payload
 * with a fixed set of keys.
 */
#include "app/window.hpp"

namespace qb::app {

void show_main_window(const desktop::AppHandle& app) {
  app.run_on_main([app] {
    desktop::WindowPort* w = app.window("main");
    if (!w) return;
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  });
}

Json accounting_receipt_payload(const Json& receipt) {
  static constexpr const char* kNullable[] = {
      "receiptId", "createdAt",         "instanceId",
      "modelId",   "promptTokensTotal", "completionTokensTotal",
      "uptimeS"};
  static constexpr const char* kFlags[] = {"drainComplete", "degraded", "bestEffort"};
  Json out = Json::object();
  auto pick = [&](const char* k, Json fallback) {
    // The fallback covers an absent key or a receipt that is no object. A key that is present is
    // copied as it is, so {"degraded": null} gives null, not false.
    auto it = receipt.is_object() ? receipt.find(k) : receipt.end();
    out[k] = receipt.is_object() && it != receipt.end() ? *it : std::move(fallback);
  };
  for (const char* k : kNullable) pick(k, nullptr);
  for (const char* k : kFlags) pick(k, false);
  pick("reason", nullptr);
  return out;
}

void emit_accounting_receipt(const desktop::AppHandle& app, const std::optional<Json>& receipt) {
  if (!receipt) return;
  app.emit("accounting-receipt", accounting_receipt_payload(*receipt));
}

}  // namespace qb::app
