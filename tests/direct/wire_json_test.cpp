// The JSON this subsystem writes to the account server and the browser, byte for byte.

#include "direct/wire_json.hpp"

#include <gtest/gtest.h>

namespace vemo::direct {
namespace {

TEST(WireJson, CompactKeysInByteOrderAndOnlyTheRequiredEscapes) {
  const struct {
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {{{"type", "answer"}, {"payload", {{"sdp", "v=0"}, {"id", nullptr}}}},
       R"({"payload":{"id":null,"sdp":"v=0"},"type":"answer"})"},
      // Byte order: upper case before lower case, "é" (C3 A9) after every ASCII key.
      {{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", true}},
       "{\"B\":2,\"a\":true,\"b\":1,\"\xC3\xA9\":3}"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
      // DEL and everything above U+007F stay as their bytes.
      {"\x7F\xC3\xA9\xE2\x80\xA8", "\"\x7F\xC3\xA9\xE2\x80\xA8\""},
      {nlohmann::json::array({1, "x", nlohmann::json::object()}), R"([1,"x",{}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_wire_json(c.value), c.want);
}

}  // namespace
}  // namespace vemo::direct
