// The reader window's page for an address it could not load: where its link leads, how it names
// the address, and that the failed address and the failure's text never become markup.

#include "main/load_failure_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vemo::shell {
namespace {

// Where the page's link leads, and how the page names the address that failed.
TEST(LoadFailurePage, LeadsBackAndNamesTheAddressWithoutTheLaunchToken) {
  constexpr const char* kOrigin = "http://127.0.0.1:8799/";
  const std::string reader_page = std::string(kOrigin) + "?t=0123456789abcdef";
  struct Case {
    std::optional<std::string> origin;
    std::string failed;
    std::string way_back;
    std::string shown;
  };
  const Case cases[] = {
      // Another address failed: back to the reader page; it is named whole.
      {kOrigin, "https://example.com/a?q=1#b", kOrigin, "https://example.com/a?q=1#b"},
      // The reader page itself failed: try it again, token and all; its query is the token.
      {kOrigin, reader_page, reader_page, kOrigin},
      {kOrigin, "http://127.0.0.1:8799/books?t=0123456789abcdef#top",
       "http://127.0.0.1:8799/books?t=0123456789abcdef#top", "http://127.0.0.1:8799/books"},
      {kOrigin, "http://127.0.0.1:8799/#t=0123456789abcdef",
       "http://127.0.0.1:8799/#t=0123456789abcdef", kOrigin},
      // The same host on another port is not the reader page.
      {kOrigin, "http://127.0.0.1:8800/?t=1", kOrigin, "http://127.0.0.1:8800/?t=1"},
      // No origin yet: nothing but the failed address to go back to.
      {std::nullopt, "https://example.com/a?q=1", "https://example.com/a?q=1",
       "https://example.com/a?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    PageOriginLock lock;
    if (c.origin) lock.store(*c.origin);
    EXPECT_EQ(way_back(lock, c.failed), c.way_back);
    EXPECT_EQ(shown_address(lock, c.failed), c.shown);
  }
}

TEST(LoadFailurePage, NamesTheFailureWithEveryTextEscaped) {
  const std::string page = load_failure_page("https://h/?a=<b>&c=\"d\"", "<script>x('y')</script>",
                                             "http://127.0.0.1:8799/\"><script>");
  EXPECT_NE(
      page.find("<p id=\"vemo-failed-address\" style=\"font-size:13px;overflow-wrap:anywhere\">"
                "https://h/?a=&lt;b&gt;&amp;c=&quot;d&quot;</p>"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find(">&lt;script&gt;x(&#39;y&#39;)&lt;/script&gt;</p>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("href=\"http://127.0.0.1:8799/&quot;&gt;&lt;script&gt;\""), std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_NE(page.find(">Back to Vemo One</a>"), std::string::npos) << page;
}

}  // namespace
}  // namespace vemo::shell
