#include "main/app_menu.hpp"

#include <gtest/gtest.h>

#include "framework/events.hpp"
#include "framework/fake_backend.hpp"

namespace vemo::shell {
namespace {

using fw::Accelerator;
using fw::Predefined;

// One line per entry as the menu is meant to read: own items as "id|label|modifiers+key",
// predefined ones by kind, separators as "-".
std::string describe(const fw::MenuEntry& entry) {
  if (std::holds_alternative<fw::Separator>(entry)) return "-";
  if (const auto* own = std::get_if<fw::MenuItem>(&entry)) {
    std::string keys = "none";
    if (own->accelerator)
      keys = (own->accelerator->modifiers == Accelerator::kPrimary ? "Ctrl+" : "?+") +
             own->accelerator->key;
    return own->id + "|" + own->label + "|" + keys + (own->enabled ? "" : "|disabled");
  }
  const auto& predefined = std::get<fw::PredefinedItem>(entry);
  static const std::map<Predefined, std::string> kNames = {
      {Predefined::about, "about"},
      {Predefined::services, "services"},
      {Predefined::hide, "hide"},
      {Predefined::hide_others, "hide-others"},
      {Predefined::show_all, "show-all"},
      {Predefined::quit, "quit"},
      {Predefined::close_window, "close-window"},
      {Predefined::undo, "undo"},
      {Predefined::redo, "redo"},
      {Predefined::cut, "cut"},
      {Predefined::copy, "copy"},
      {Predefined::paste, "paste"},
      {Predefined::select_all, "select-all"},
      {Predefined::fullscreen, "fullscreen"}};
  std::string text = "[" + kNames.at(predefined.kind) + "]";
  if (predefined.label) text += " " + *predefined.label;
  if (predefined.about) text += " with metadata";
  return text;
}

TEST(AppMenu, HoldsTheSevenSubmenusWithTheirItemsIdsAndKeys) {
  fw::test::FakeApp app;
  const auto menu = build_app_menu(app.handle());
  ASSERT_TRUE(menu) << menu.error();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& submenu : menu->submenus) {
    std::vector<std::string> entries;
    for (const auto& entry : submenu.entries)
      entries.push_back(describe(entry));
    got.emplace_back(submenu.title, entries);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Vemo One",
       {"[about] About Vemo One", "-", "settings|Settings\u2026|Ctrl+,", "-", "[services]", "-",
        "[hide]", "[hide-others]", "[show-all]", "-", "[quit]"}},
      {"File", {"add-books|Add Books\u2026|Ctrl+o", "-", "[close-window]"}},
      {"Edit", {"[undo]", "[redo]", "-", "[cut]", "[copy]", "[paste]", "[select-all]"}},
      {"View",
       {"sidebar|Show Sidebar|Ctrl+\\", "-", "text-bigger|Bigger Text|Ctrl+=",
        "text-smaller|Smaller Text|Ctrl+-", "text-reset|Actual Size|Ctrl+0", "-", "[fullscreen]"}},
      {"Go",
       {"go-continue|Continue Reading|Ctrl+1", "go-library|Library|Ctrl+2",
        "go-search|Search|Ctrl+3", "go-notebook|Notebook|Ctrl+4", "-", "back|Back|Ctrl+[",
        "forward|Forward|Ctrl+]"}},
      {"Find", {"palette|Search Everything\u2026|Ctrl+k", "find|Find in Book\u2026|Ctrl+f"}},
      {"Help", {"report|Report a Problem\u2026|none", "print|Print\u2026|Ctrl+p"}},
  };
  EXPECT_EQ(got, want);
}

TEST(AppMenu, AClickReachesThePageAsTheIdInAJsonString) {
  fw::test::FakeApp app;
  std::vector<fw::Event> seen;
  fw::listen(app.handle(), kCommandEvent, [&](const fw::Event& e) { seen.push_back(e); });
  emit_command(app.handle(), {"add-books"});
  emit_command(app.handle(), {"say \"hi\"\n"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload.dump(), "\"add-books\"");
  EXPECT_EQ(seen[1].payload.dump(), "\"say \\\"hi\\\"\\n\"");
}

}  // namespace
}  // namespace vemo::shell
