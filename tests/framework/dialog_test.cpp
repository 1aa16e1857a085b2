// The dialog plug-in: the page's message and save commands and the blocking show from a worker
// thread.

#include "framework/dialog.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/fake_backend.hpp"
#include "framework/internal/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace vemo::fw {
namespace {

using nlohmann::json;

using test::Answer;
using test::RecordingSink;

TEST(DialogPlugin, MessageCommandShowsTheDialogAndAnswersWithTheChoice) {
  test::FakeApp app({}, {dialog_plugin()});
  auto window = app.open("reader", "vemo://localhost/");
  // The answers outlive the call: a dialog answers when the user is done with it.
  const auto call = [&](const json& args, std::vector<Answer>& answers) {
    detail::dispatch(*app.core, window,
                     {"the-key", "plugin:dialog|message", args, 1, "vemo://localhost"},
                     std::make_shared<RecordingSink>(answers));
  };

  std::vector<Answer> confirm, alert;
  call({{"message", "Go on?"}, {"okLabel", "OK"}, {"cancelLabel", "Cancel"}}, confirm);
  call({{"message", "Done."}, {"title", ""}, {"kind", "warning"}}, alert);
  ASSERT_EQ(app.backend->shown.size(), 2u);
  const MessageDialog& first = app.backend->shown[0];
  EXPECT_EQ(first.message, "Go on?");
  EXPECT_EQ(first.title, "Vemo One");  // absent: the application's name
  EXPECT_EQ(first.accept_label, "OK");
  EXPECT_EQ(first.decline_label, std::optional<std::string>("Cancel"));
  const MessageDialog& second = app.backend->shown[1];
  EXPECT_EQ(second.title, "");  // given empty: stays empty
  EXPECT_EQ(second.kind, MessageKind::warning);
  EXPECT_EQ(second.decline_label, std::nullopt);
  EXPECT_TRUE(confirm.empty());  // answered only when the user is done

  app.backend->messages[0](false);
  app.backend->messages[1](true);
  EXPECT_EQ(confirm, (std::vector<Answer>{{true, false}}));
  EXPECT_EQ(alert, (std::vector<Answer>{{true, true}}));

  std::vector<Answer> bad_kind, no_message;
  call({{"message", "x"}, {"kind", "loud"}}, bad_kind);
  call({{"title", "x"}}, no_message);
  EXPECT_EQ(bad_kind.at(0).value, "unknown message kind loud");
  EXPECT_EQ(no_message.at(0).value,
            "invalid args `message` for command `message`: missing required key message");
  EXPECT_EQ(app.backend->shown.size(), 2u);  // refused calls show nothing
}

// The page's default path is looked at on disk: a folder to start in, or a folder and a name.
// Whatever the text, the system's refusal (a name too long) must not escape as an exception.
TEST(DialogPlugin, SaveSplitsTheDefaultPathWhateverThePageSends) {
  test::FakeApp app({}, {dialog_plugin()});
  auto window = app.open("reader", "vemo://localhost/");
  vemo::test::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string long_name(5000, 'a');
  const std::string long_component(300, 'b');
  std::string deep;
  for (int i = 0; i < 3000; ++i)
    deep += "d/";
  struct Case {
    std::string default_path, folder, name;
  };
  const Case cases[] = {
      {folder, folder, ""},
      {folder + "/book.epub", folder, "book.epub"},
      {"/" + long_name, "/", long_name},
      {folder + "/" + long_component + "/x", folder + "/" + long_component, "x"},
      {deep + "x", deep.substr(0, deep.size() - 1), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_path.substr(0, 80));
    std::vector<Answer> answers;
    app.backend->saves.clear();
    detail::dispatch(*app.core, window,
                     {"the-key", "plugin:dialog|save", json{{"defaultPath", c.default_path}}, 1,
                      "vemo://localhost"},
                     std::make_shared<RecordingSink>(answers));
    EXPECT_EQ(answers, (std::vector<Answer>{{true, nullptr}}));
    ASSERT_EQ(app.backend->saves.size(), 1u);
    EXPECT_EQ(app.backend->saves[0].first.starting_folder, std::filesystem::path(c.folder));
    EXPECT_EQ(app.backend->saves[0].second, c.name);
  }
}

TEST(DialogPlugin, BlockingShowFromAWorkerWaitsForTheMainThread) {
  test::FakeApp app;
  std::promise<bool> chose;
  std::thread worker([&, handle = app.handle()] {
    chose.set_value(show_message(
        handle, MessageDialog{"Share?", "Title", MessageKind::info, "Share", "Cancel"}));
  });
  // The main thread opens the dialog when it runs the posted job; the user then accepts.
  while (app.backend->messages.empty())
    app.core->run_posted_jobs();
  EXPECT_EQ(app.backend->shown.at(0).accept_label, "Share");
  app.backend->messages.front()(true);
  worker.join();
  EXPECT_TRUE(chose.get_future().get());

  // Once the loop is gone nothing is shown and the answer is no.
  app.core->finish(0);
  std::thread([&, handle = app.handle()] {
    EXPECT_FALSE(show_message(handle, MessageDialog{"Again?"}));
  }).join();
  EXPECT_EQ(app.backend->shown.size(), 1u);
}

}  // namespace
}  // namespace vemo::fw
