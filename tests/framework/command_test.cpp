// The argument reader of page commands and the accelerator texts of the menu.

#include "framework/command.hpp"

#include <gtest/gtest.h>

#include "framework/fake_backend.hpp"
#include "framework/menu.hpp"

namespace vemo::fw {
namespace {

using nlohmann::json;

// Builds an Invocation of the command "sharing_proof" with the given JSON as its arguments, bound
// to a fake "reader" window and a default Responder; read_arg only reads the arguments and the
// command name for its error texts.
class Arguments : public ::testing::Test {
 protected:
  Invocation with(json args) {
    return Invocation{"sharing_proof", std::move(args), app_.handle(), Window(window_),
                      Responder()};
  }
  test::FakeApp app_;
  // Members are initialised in declaration order, so app_ exists before open is called on it;
  // moving this above app_ would use an unconstructed app.
  std::shared_ptr<test::FakeWindow> window_ = app_.open("reader", "vemo://localhost/");
};

// An integer 3 reads both as int64 and as double. For optional<string>, an empty string is a
// value, while null and an absent key both give nullopt; reading as json returns the null itself.
TEST_F(Arguments, RequiredAndOptional) {
  const auto call = with({{"accountId", "acc"},
                          {"download", true},
                          {"count", 3},
                          {"none", nullptr},
                          {"list", {"a", "b"}},
                          {"title", ""}});
  EXPECT_EQ(read_arg<std::string>(call, "accountId").value(), "acc");
  EXPECT_EQ(read_arg<bool>(call, "download").value(), true);
  EXPECT_EQ(read_arg<std::int64_t>(call, "count").value(), 3);
  EXPECT_EQ(read_arg<double>(call, "count").value(), 3.0);
  EXPECT_EQ(read_arg<std::vector<std::string>>(call, "list").value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_arg<std::optional<std::string>>(call, "title").value(), std::string(""));
  EXPECT_EQ(read_arg<std::optional<std::string>>(call, "none").value(), std::nullopt);
  EXPECT_EQ(read_arg<std::optional<std::string>>(call, "absent").value(), std::nullopt);
  EXPECT_EQ(read_arg<json>(call, "none").value(), nullptr);
}

// Each refusal reads "invalid args `<key>` for command `<command>`: <reason>". A null under a
// required key counts as missing, 1.5 is no integer, and {1} is not an array of strings.
TEST_F(Arguments, RefusalTexts) {
  const auto call =
      with({{"accountId", 12}, {"download", "yes"}, {"none", nullptr}, {"list", {1}}});
  const std::string prefix = "invalid args ";
  EXPECT_EQ(read_arg<std::optional<std::string>>(call, "accountId").error(),
            "invalid args `accountId` for command `sharing_proof`: expected a string");
  EXPECT_EQ(read_arg<bool>(call, "download").error(),
            "invalid args `download` for command `sharing_proof`: expected a boolean");
  EXPECT_EQ(read_arg<bool>(call, "absent").error(),
            "invalid args `absent` for command `sharing_proof`: missing required key absent");
  EXPECT_EQ(read_arg<std::string>(call, "none").error(),
            "invalid args `none` for command `sharing_proof`: missing required key none");
  EXPECT_EQ(read_arg<std::vector<std::string>>(call, "list").error(),
            "invalid args `list` for command `sharing_proof`: expected an array of strings");
  EXPECT_EQ(read_arg<std::int64_t>(with({{"n", 1.5}}), "n").error(),
            "invalid args `n` for command `sharing_proof`: expected an integer");
  // Arguments that are not an object hold no keys.
  EXPECT_EQ(read_arg<std::optional<bool>>(with(nullptr), "x").value(), std::nullopt);
  // Arguments that are an array are not indexed by the key "0"; the required read fails, and the
  // result tests false.
  EXPECT_FALSE(read_arg<bool>(with(json::array({true})), "0"));
}

// "CmdOrCtrl" maps to kPrimary and modifiers combine as bit flags (kPrimary | kShift).
// Single-letter keys are lowercased ("O" becomes "o"), "Escape" becomes "escape", and F4 and F11
// keep their case. In "CmdOrCtrl++" the last plus is the key. Refused texts: empty, a trailing
// plus, only modifiers, an unknown or repeated modifier, a key of two letters, and F25.
TEST(Accelerators, Texts) {
  using A = Accelerator;
  struct Case {
    std::string text;
    std::optional<A> parsed;
  };
  const Case cases[] = {
      {"CmdOrCtrl+O", A{A::kPrimary, "o"}},
      {"CmdOrCtrl+,", A{A::kPrimary, ","}},
      {"CmdOrCtrl+\\", A{A::kPrimary, "\\"}},
      {"CmdOrCtrl+=", A{A::kPrimary, "="}},
      {"CmdOrCtrl+-", A{A::kPrimary, "-"}},
      {"CmdOrCtrl++", A{A::kPrimary, "+"}},
      {"CmdOrCtrl+[", A{A::kPrimary, "["}},
      {"Shift+CmdOrCtrl+K", A{A::kPrimary | A::kShift, "k"}},
      {"Alt+F4", A{A::kAlt, "F4"}},
      {"F11", A{0, "F11"}},
      {"Escape", A{0, "escape"}},
      {"", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"CmdOrCtrl+Shift", std::nullopt},
      {"Hyper+O", std::nullopt},
      {"Shift+Shift+O", std::nullopt},
      {"CmdOrCtrl+OO", std::nullopt},
      {"F25", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_accelerator(c.text), c.parsed) << c.text;
  // An accelerator text that does not parse leaves the item without an accelerator instead of
  // refusing the item; a valid one parses as parse_accelerator does.
  EXPECT_FALSE(menu_item("x", "X", true, "Nope+X").accelerator);
  EXPECT_EQ(menu_item("add-books", "Add Books…", true, "CmdOrCtrl+O").accelerator,
            (A{A::kPrimary, "o"}));
}

}  // namespace
}  // namespace vemo::fw
