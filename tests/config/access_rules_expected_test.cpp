// The manifests and the granted commands against a list written down apart from the code that
// builds them. The other access-rule tests derive their expectations from the built data, so a
// mistake made in both a manifest and the grant table passes them; it does not pass this one.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/grant_table.hpp"
#include "config/manifests.hpp"
#include "support/source_file.hpp"

namespace vemo::config {
namespace {

using Texts = std::vector<std::string>;

const nlohmann::json& expected() {
  static const nlohmann::json loaded =
      nlohmann::json::parse(test::source_file_text("tests/config/access_rules_expected.json"));
  return loaded;
}

std::string quoted(const Texts& texts) {
  std::string out = "[";
  for (const auto& t : texts)
    out += (out.size() > 1 ? ", \"" : "\"") + t + "\"";
  return out + "]";
}

// Names what is missing, what is extra and, when both hold the same texts, where the order
// first differs; one line per difference so a failure points at the entry.
void expect_same_sequence(const std::string& what, const Texts& want, const Texts& got) {
  if (want == got) return;
  const std::set<std::string> want_set(want.begin(), want.end());
  const std::set<std::string> got_set(got.begin(), got.end());
  bool named = false;
  for (const auto& t : want) {
    if (got_set.contains(t)) continue;
    ADD_FAILURE() << what << ": missing \"" << t << "\"";
    named = true;
  }
  for (const auto& t : got) {
    if (want_set.contains(t)) continue;
    ADD_FAILURE() << what << ": unexpected \"" << t << "\"";
    named = true;
  }
  if (named) return;
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    if (want[i] != got[i]) {
      ADD_FAILURE() << what << ": at position " << i << " expected \"" << want[i] << "\", got \""
                    << got[i] << "\"";
      return;
    }
  }
  ADD_FAILURE() << what << ": expected " << quoted(want) << ", got " << quoted(got);
}

TEST(AccessRulesAsWritten, ManifestsMatchEntryByEntry) {
  const auto& want = expected();
  ASSERT_TRUE(want.contains("manifests"));
  const auto built = build_manifests();

  Texts want_keys, got_keys;
  for (const auto& m : want["manifests"])
    want_keys.push_back(m["key"].get<std::string>());
  for (const auto& [key, m] : built)
    got_keys.push_back(key);
  EXPECT_EQ(want_keys.size(), 14u) << "the fixture itself is short";
  expect_same_sequence("manifest keys", want_keys, got_keys);

  for (const auto& w : want["manifests"]) {
    const auto key = w["key"].get<std::string>();
    const auto found = built.find(key);
    if (found == built.end()) continue;  // already named above
    const AccessManifest& m = found->second;

    const bool has_default = w["has_default_group"].get<bool>();
    EXPECT_EQ(m.default_group.has_value(), has_default) << key << ": default group present";
    if (has_default && m.default_group) {
      expect_same_sequence(key + " default group members", w["default_group_members"].get<Texts>(),
                           m.default_group->members);
    }

    Texts want_ids, got_ids;
    for (const auto& p : w["permissions"])
      want_ids.push_back(p["identifier"].get<std::string>());
    for (const auto& [id, entry] : m.permissions)
      got_ids.push_back(id);
    expect_same_sequence(key + " permission identifiers", want_ids, got_ids);

    for (const auto& p : w["permissions"]) {
      const auto id = p["identifier"].get<std::string>();
      const auto entry = m.permissions.find(id);
      if (entry == m.permissions.end()) continue;
      const auto where = key + " " + id;
      EXPECT_EQ(entry->second.identifier, id) << where << ": identifier differs from its key";
      expect_same_sequence(where + " allowed commands", p["allowed"].get<Texts>(),
                           entry->second.allowed_commands);
      expect_same_sequence(where + " denied commands", p["denied"].get<Texts>(),
                           entry->second.denied_commands);
    }
  }
}

TEST(AccessRulesAsWritten, GrantedCommandKeysMatchInOrder) {
  const auto& want = expected();
  ASSERT_TRUE(want.contains("granted_command_keys"));
  const auto keys = want["granted_command_keys"].get<Texts>();
  EXPECT_EQ(keys.size(), 105u) << "the fixture itself is short";

  expect_same_sequence("granted_command_keys()", keys, granted_command_keys());

  Texts table_keys;
  for (const auto& [key, grants] : build_grant_table().allowed)
    table_keys.push_back(key);
  expect_same_sequence("grant table keys", keys, table_keys);
}

}  // namespace
}  // namespace vemo::config
