#include "main/navigation_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vemo::shell {
namespace {

struct Case {
  std::string address;
  bool before_origin;
  bool with_origin;
};

// The origin the launch sequence stores for a server announced at http://127.0.0.1:8799.
constexpr const char* kOrigin = "http://127.0.0.1:8799/";

const std::vector<Case> kCases = {
    {"about:blank", true, true},
    {"about:srcdoc", true, true},
    {"https://example.com/account", true, true},
    {"HTTPS://Example.COM", true, true},  // normal form: lower-case scheme and host, path "/"
    {"http://127.0.0.1:8799/?t=0123456789abcdef0123456789abcdef", false, true},
    {"http://127.0.0.1:8799/api/books/12?x=1#top", false, true},
    {"http://127.0.0.1:8799", false, true},  // the parser adds the final slash
    {"HTTP://127.0.0.1:8799/", false, true},
    {"http://127.0.0.1:8800/", false, false},
    {"http://127.0.0.1:8799@evil.example/", false, false},  // user info, other host
    {"http://localhost:8799/", false, false},
    {"http://127.0.0.1/", false, false},
    {"http://example.com/", false, false},
    {"file:///etc/passwd", false, false},
    {"data:text/html,<p>hi</p>", false, false},
    {"javascript:alert(1)", false, false},
};

TEST(AllowNavigation, AdmitsTheServerOriginOnlyOnceStored) {
  const PageOriginLock lock;
  const PageOriginLock filter_copy = lock;  // the filter holds its own clone
  for (const auto& c : kCases) {
    const auto url = Url::parse(c.address);
    ASSERT_TRUE(url) << c.address << ": " << url.error();
    EXPECT_EQ(allow_navigation(filter_copy, *url), c.before_origin) << "before: " << c.address;
  }
  lock.store(kOrigin);
  for (const auto& c : kCases) {
    const auto url = Url::parse(c.address);
    EXPECT_EQ(allow_navigation(filter_copy, *url), c.with_origin) << "with origin: " << c.address;
  }
}

TEST(AllowNavigation, ALaterOriginReplacesTheEarlierOne) {
  const PageOriginLock lock;
  lock.store(kOrigin);
  lock.store("http://127.0.0.1:40123/");
  EXPECT_TRUE(allow_navigation(lock, *Url::parse("http://127.0.0.1:40123/?t=ab")));
  EXPECT_FALSE(allow_navigation(lock, *Url::parse("http://127.0.0.1:8799/?t=ab")));
}

}  // namespace
}  // namespace vemo::shell
