#pragma once
// The process's one libcurl set-up and the easy handle every client of ours builds on: the
// shared HTTP client's requests and the engine daemon's proxy-free ones.
#include <curl/curl.h>

#include <array>
#include <string>

namespace qb::net {

// The library's global set-up is the process's own: once, before the first handle.
void curl_global_setup();

// One easy handle with what every request of ours sets: no signals (requests run on many
// threads) and an error buffer of its own. Neither copied nor moved: the library keeps the
// buffer's address. A handle kept for many requests is reset between them.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // Null when the library could not make one.
  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Back to a new handle's options and no headers, for the next request; the library keeps
  // its receive buffer and what it caches.
  void reset();

  // Appends a header line to the request's list; set_headers hands the list to the handle.
  void add_header(const std::string& line);
  void set_headers();

  // The library's own words for a failed transfer: the error buffer, else the code's text.
  std::string error_text(CURLcode code) const;

 private:
  void set_defaults();
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_{};
};

// Sends through `proxy`, or directly when it is null. Both options are always set, so the
// library never reads the proxy variables written for children.
void set_curl_proxy(CURL* h, const char* proxy);

}  // namespace qb::net
