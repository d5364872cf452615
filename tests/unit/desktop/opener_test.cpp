/*
 * Runs two URL checks over fixed inputs: one decides whether an address is an https page of a
 * listed host, the other whether a link's scheme counts as external. Both take plain strings and
 * open nothing, so a new case needs no set-up.
 */
#include "desktop/opener.hpp"

#include <gtest/gtest.h>

namespace qb::desktop {
namespace {

TEST(OpenerScope, HttpsPagesOfTheTwoSitesOnly) {
  // The host must match whole, ignoring case: HuggingFace.co passes, but
  // huggingface.co.evil.example fails although it begins with a listed name. Port 443 is the https
  // default and passes, 8443 does not, and a user part is refused even before the right host.
  const std::vector<std::string> hosts = {"huggingface.co", "quillberg.dev"};
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://huggingface.co/org/model", true},
      {"https://huggingface.co/", true},
      {"https://quillberg.dev/releases", true},
      {"https://HuggingFace.co/x", true},
      {"https://huggingface.co:443/x", true},
      {"http://huggingface.co/x", false},
      {"https://huggingface.co.evil.example/x", false},
      {"https://evil.example/huggingface.co", false},
      {"https://huggingface.co@evil.example/", false},
      {"https://user@huggingface.co/", false},
      {"https://huggingface.co:8443/x", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url, hosts), c.ok) << c.url;
}

TEST(OpenerScope, ExternalLinkSchemes) {
  EXPECT_TRUE(is_external_link("https://example.com"));
  EXPECT_TRUE(is_external_link("HTTP://example.com"));
  EXPECT_TRUE(is_external_link("mailto:a@b.c"));
  EXPECT_TRUE(is_external_link("tel:+123"));
  EXPECT_FALSE(is_external_link("file:///tmp"));
  EXPECT_FALSE(is_external_link("quillberg://localhost/x"));
  EXPECT_FALSE(is_external_link("javascript:void(0)"));
}

}  // namespace
}  // namespace qb::desktop
