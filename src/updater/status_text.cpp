/*
 * Turns an HTTP status code into the text a failure message shows. A fixed table supplies the
 * phrase, and the public function joins number and phrase, or gives the number alone when the
 * table has none.
 */
#include "updater/status_text.hpp"

#include <fmt/format.h>

#include <string_view>

namespace qb::updater {
namespace {

std::string_view reason(long s) {
  switch (s) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // The empty view marks a code without a phrase. No 2xx code is listed, so 200 comes out as
    // "200", just as 418 comes out as "418".
    default:
      return "";
  }
}

}  // namespace

// Accepts any number, since an unlisted one still prints; the emptiness test keeps a trailing
// space out of the result.
std::string status_text(long status) {
  auto r = reason(status);
  return r.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, r);
}

}  // namespace qb::updater
