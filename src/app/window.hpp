#pragma once
#include <optional>

#include "common/json.hpp"
#include "desktop/app_handle.hpp"

namespace qb::app {

// Brings window "main" back: unminimise, show, focus; each failure ignored. Any thread.
void show_main_window(const desktop::AppHandle& app);

// Broadcasts one "accounting-receipt" event with its eleven keys in order, or nothing.
void emit_accounting_receipt(const desktop::AppHandle& app, const std::optional<Json>& receipt);
// The event's payload for a receipt record (missing keys as null or false).
Json accounting_receipt_payload(const Json& receipt);

}  // namespace qb::app
