// Outside JSON read within its limits: nothing deeper than the limit is ever built, so nothing
// that copies or writes out the value afterwards can overflow its stack.

#include "base/read_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace {

std::string nested(std::size_t levels, std::string_view inside = "1") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

TEST(ReadJson, RefusesWhatPassesItsLimitsAndReadsWhatStaysWithin) {
  constexpr JsonLimits kLimits{1000, 64};
  const std::string deep = nested(100'000);  // overflows any recursive copy
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    std::optional<JsonRefusal> refusal;
  };
  const Case cases[] = {
      {"as deep as allowed", nested(64), kLimits, std::nullopt},
      {"one level more", nested(65), kLimits, JsonRefusal::too_deep},
      {"an object counts as a level", R"({"a":)" + nested(63) + "}", kLimits, std::nullopt},
      {"one object level more", R"({"a":)" + nested(64) + "}", kLimits, JsonRefusal::too_deep},
      {"deep inside a member nobody reads",
       R"({"messages":[],"x":)" + deep + "}",
       {1'000'000, 64},
       JsonRefusal::too_deep},
      {"deep and large", deep, {1'000'000, 64}, JsonRefusal::too_deep},
      {"larger than allowed", deep, kLimits, JsonRefusal::too_large},
      {"exactly as large as allowed", std::string(998, ' ') + "[]", kLimits, std::nullopt},
      {"one byte more", std::string(999, ' ') + "[]", kLimits, JsonRefusal::too_large},
      {"white space around the value", " \n{\"a\":1}\t ", kLimits, std::nullopt},
      // The whole text is one value: nothing may follow it, a NUL least of all.
      {"NUL after the value", std::string(R"({"id":1,"path":"/api/books"})") + '\0' + "junk",
       kLimits, JsonRefusal::malformed},
      {"a second value", "{}{}", kLimits, JsonRefusal::malformed},
      {"not JSON", "{'a':1}", kLimits, JsonRefusal::malformed},
      {"empty", "", kLimits, JsonRefusal::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_json(c.text, c.limits);
    if (c.refusal) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.refusal);
    } else {
      ASSERT_TRUE(read);
      // Copying and writing out are what overflowed before: both must work on what was read.
      const nlohmann::json copy = *read;
      EXPECT_EQ(nlohmann::json::parse(copy.dump()), *read);
    }
  }
}

TEST(ReadJson, LeavingOutDeepValuesKeepsTheRestOfTheDocument) {
  const auto read = read_json_leaving_out_deep(
      R"({"cmd":"x","id":4,"deep":)" + nested(100'000) + R"(,"shallow":[1]})", {10'000'000, 64});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->left_out);
  EXPECT_EQ(read->value["cmd"], "x");
  EXPECT_EQ(read->value["id"], 4);
  EXPECT_EQ(read->value["shallow"], nlohmann::json::array({1}));
  // What is left of the deep member holds no more than the limit allows.
  EXPECT_LT(read->value["deep"].dump().size(), 200u);

  const auto whole = read_json_leaving_out_deep(R"({"a":[1]})", {100, 64});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->left_out);
  EXPECT_EQ(whole->value, nlohmann::json::parse(R"({"a":[1]})"));
}

}  // namespace
}  // namespace vemo
