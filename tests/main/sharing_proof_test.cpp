/*
 * Tests the sharing proof the shell hands to the page. The proof text is the seconds, a dot and a
 * hex HMAC over the account and the seconds, keyed with the characters of a 64-character key. The
 * sharing_proof command first checks that its arguments are strings, answers empty with no dialog
 * when there is no key or no account, otherwise asks for consent through a ConsentAsker with a
 * message dialog, and answers the proof only when the user accepts. The clock is passed in, so the
 * seconds are fixed.
 */
#include "main/sharing_proof.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "page_call.hpp"

namespace vemo::shell {
namespace {

using fw::test::FakeApp;
using nlohmann::json;

// A 64-character hex text, used by its characters rather than decoded into bytes.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Codes computed apart from this code, with Python's hmac over the key's 64 characters.
TEST(SharingProofText, IsTheSecondsAndTheHmacOfTheAccountAndSecondsKeyedWithTheKeysCharacters) {
  // The account is used untrimmed, spaces included, and the seconds text carries no padding, as
  // the 0 case shows.
  EXPECT_EQ(sharing_proof_text(kKey, " acct 7 ", 1700000000),
            "1700000000.5bf37814618d3f4f68db6dde94cc7bd953bd0b3843f0e9962acac03381bfed6d");
  EXPECT_EQ(sharing_proof_text(kKey, "r\u00e9a", 0),
            "0.8bc4b6875bea54f14aee000fa749cd2817453aa4809bec1efeff2ac8c548e097");
}

// Records every dialog it is asked to show and answers with accept, so tests can see both whether
// a dialog appeared and what it said.
struct Consent {
  std::vector<fw::MessageDialog> shown;
  bool accept = true;
  // The lambda captures this, so the Consent must outlive any call that uses the asker.
  ConsentAsker asker() {
    return [this](const fw::MessageDialog& dialog) {
      shown.push_back(dialog);
      return accept;
    };
  }
};

Result<json> proof(FakeApp& app, const json& args, std::string_view key, Consent& consent) {
  auto call = test::page_call(app, "sharing_proof", args);
  // The clock is fixed at 1700000000 seconds, so the answer can be compared with the known proof
  // text.
  return sharing_proof(call.call, key, consent.asker(), [] { return std::uint64_t{1700000000}; });
}

TEST(SharingProof, NoKeyOrNoAccountAnswersEmptyWithoutADialog) {
  FakeApp app;
  struct Case {
    const char* name;
    json args;
    std::string key;
  };
  // A missing, null or empty accountId all count as no account, and an empty key counts as no key;
  // each answers the empty string, not an error.
  const std::vector<Case> cases = {
      {"no key", {{"accountId", "acct"}}, ""},
      {"account missing", json::object(), kKey},
      {"account null", {{"accountId", nullptr}}, kKey},
      {"account empty", {{"accountId", ""}}, kKey},
  };
  for (const auto& c : cases) {
    Consent consent;
    const auto answer = proof(app, c.args, c.key, consent);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, json("")) << c.name;
    EXPECT_TRUE(consent.shown.empty()) << c.name;
  }
}

TEST(SharingProof, AnArgumentOfAnotherTypeFailsBeforeAnyDialog) {
  FakeApp app;
  for (const char* key : {"accountId", "title", "message", "confirm", "cancel"}) {
    Consent consent;
    json args = {{"accountId", "acct"}};
    // Each argument in turn is set to an object while accountId stays valid, so the type check
    // covers the dialog texts too and fails before any dialog is shown.
    args[key] = json::object();
    const auto answer = proof(app, args, kKey, consent);
    ASSERT_FALSE(answer) << key;
    // subst fills the argument's name into the braces of the error text.
    EXPECT_EQ(answer.error(),
              subst("invalid args `{}` for command `sharing_proof`: expected a string", key));
    EXPECT_TRUE(consent.shown.empty()) << key;
  }
}

TEST(SharingProof, DecliningAnswersEmpty) {
  FakeApp app;
  Consent consent;
  consent.accept = false;
  // Declining still gives a successful answer, only an empty one, after exactly one dialog.
  const auto answer = proof(app, {{"accountId", "acct"}}, kKey, consent);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json(""));
  EXPECT_EQ(consent.shown.size(), 1u);
}

TEST(SharingProof, TheDialogTakesDefaultsOnlyForAbsentTexts) {
  FakeApp app;
  Consent defaults;
  // A null title counts as absent and takes its default, like the texts that are left out
  // entirely.
  ASSERT_TRUE(proof(app, {{"accountId", "a"}, {"title", nullptr}}, kKey, defaults));
  ASSERT_EQ(defaults.shown.size(), 1u);
  const auto& d = defaults.shown[0];
  EXPECT_EQ(d.title, "Let your devices read this Mac's books?");
  EXPECT_EQ(d.message,
            "Your devices signed in to your Vemo One account will be able to read this Mac's "
            "books while Vemo One is open here. No book is copied to any server.");
  EXPECT_EQ(d.accept_label, "Share");
  EXPECT_EQ(d.decline_label, std::optional<std::string>("Cancel"));
  EXPECT_EQ(d.kind, fw::MessageKind::info);

  Consent given;
  // Texts present but empty stay empty rather than being replaced, so only an absent or null text
  // takes a default.
  ASSERT_TRUE(proof(
      app, {{"accountId", "a"}, {"title", ""}, {"message", "m"}, {"confirm", ""}, {"cancel", "No"}},
      kKey, given));
  ASSERT_EQ(given.shown.size(), 1u);
  EXPECT_EQ(given.shown[0].title, "");
  EXPECT_EQ(given.shown[0].message, "m");
  EXPECT_EQ(given.shown[0].accept_label, "");
  EXPECT_EQ(given.shown[0].decline_label, std::optional<std::string>("No"));
}

TEST(SharingProof, AcceptingAnswersTheProofOfTheUntrimmedAccountAtTheClocksSeconds) {
  FakeApp app;
  Consent consent;
  // The answer equals sharing_proof_text of the raw account at the fixed clock, the same text as
  // the first known proof above.
  const auto answer = proof(app, {{"accountId", " acct 7 "}}, kKey, consent);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            json("1700000000.5bf37814618d3f4f68db6dde94cc7bd953bd0b3843f0e9962acac03381bfed6d"));
}

}  // namespace
}  // namespace vemo::shell
