/*
 * Wraps one libcurl easy handle with the header list and error buffer it points at. The
 * constructor runs the global set-up before making the handle, and lines gathered by add_header
 * take effect only once set_headers passes the list on.
 */
#include "net/curl_handle.hpp"

#include <mutex>

namespace qb::net {

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy::CurlEasy() {
  curl_global_setup();
  h_ = curl_easy_init();
  if (h_ != nullptr) set_defaults();
}

void CurlEasy::set_defaults() {
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_.data());
}

void CurlEasy::reset() {
  if (h_) {
    curl_easy_reset(h_);
    // The library's reset clears every option, the error buffer's address included, so the
    // defaults go in again.
    set_defaults();
  }
  // After the reset: until then the handle still points at the list.
  if (headers_) curl_slist_free_all(headers_);
  headers_ = nullptr;
  // error_text prefers this buffer, so an old message left here would describe the next failure.
  error_[0] = '\0';
}

CurlEasy::~CurlEasy() {
  if (headers_) curl_slist_free_all(headers_);
  if (h_) curl_easy_cleanup(h_);
}

void CurlEasy::add_header(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
}

void CurlEasy::set_headers() {
  if (headers_ && h_) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
}

std::string CurlEasy::error_text(CURLcode code) const {
  if (error_[0] != '\0') return std::string(error_.data());
  return curl_easy_strerror(code);
}

void set_curl_proxy(CURL* h, const char* proxy) {
  curl_easy_setopt(h, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy != nullptr ? "" : "*");
}

}  // namespace qb::net
