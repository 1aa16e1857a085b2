/*
 * Implements the dialog plugin and the blocking dialog functions. For a page call, the plugin
 * reads the arguments, moves the responder into a shared pointer captured by the backend's
 * callback, and returns at once, so the loop keeps running until the user answers. The native
 * functions instead go through wait_for_dialog, which blocks its caller. The injected script
 * redirects alert and confirm to the message command.
 */
#include "framework/dialog.hpp"

#include <future>

#include "framework/internal/app_core.hpp"
#include "framework/internal/family.hpp"

namespace vemo::fw {

namespace {

// Opens a dialog through `start` and waits for its answer: on the main thread by running the
// loop until it comes, elsewhere by waiting for the main thread. A dialog that cannot open
// answers T{}: false, or no path.
template <class T, class Start>
T wait_for_dialog(detail::AppCore& core, Start start) {
  // On the main thread the caller cannot block waiting for itself, so it runs the backend loop
  // nested until the callback has stored an answer.
  if (AppHandle::on_main_thread()) {
    // Once the application is exiting no dialog opens, and the default answer (false or no path)
    // returns.
    if (core.exiting()) return T{};
    // The answer slot is shared so the callback and this frame both reach it, whichever finishes
    // first.
    auto answer = std::make_shared<std::optional<T>>();
    start([answer](T value) { *answer = std::move(value); });
    core.backend().run_until([answer] { return answer->has_value(); });
    return std::move(**answer);
  }
  // The promise is held by a shared pointer because the callback must be copyable and a promise is
  // move-only.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Only the job holds the promise: a job dropped unrun breaks it, which wakes the caller.
  const bool posted = core.post([promise = std::move(promise), start = std::move(start)]() mutable {
    start([promise](T value) { promise->set_value(std::move(value)); });
  });
  // A job the loop refused gives the default answer at once.
  if (!posted) return T{};
  try {
    // Blocks without limit until the user answers, or until the dropped job breaks the promise.
    return future.get();
  } catch (const std::future_error&) {
    return T{};  // the loop went away before the dialog opened
  }
}

constexpr std::string_view kDialogScript = R"JS((function () {
  if (!window.__vemoIpc) return;
  var invoke = window.__vemoIpc.invoke;
  function text(value) { return value === undefined ? '' : String(value); }
  window.alert = function (message) {
    return invoke('plugin:dialog|message', { message: text(message) });
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|message',
                  { message: text(message), okLabel: 'OK', cancelLabel: 'Cancel' });
  };
})();
)JS";

// A missing kind means info; any text other than info, warning or error is refused, so "fatal"
// gives "unknown message kind fatal".
Result<MessageKind> message_kind(const std::optional<std::string>& kind) {
  if (!kind || *kind == "info") return MessageKind::info;
  if (*kind == "warning") return MessageKind::warning;
  if (*kind == "error") return MessageKind::error;
  return fail(subst("unknown message kind {}", *kind));
}

// A missing or null "filters" gives an empty list. Otherwise it must be an array of objects such
// as {"name":"Books","extensions":["epub"]}, and one bad entry refuses the whole argument.
Result<std::vector<FileFilter>> filters_of(const Invocation& call) {
  auto filters = read_arg<std::optional<nlohmann::json>>(call, "filters");
  if (!filters) return fail(filters.error());
  std::vector<FileFilter> out;
  if (!*filters) return out;
  const auto bad = [&] {
    return fail(
        subst("invalid args `filters` for command `{}`: expected a list of "
              "{name, extensions}",
              call.command));
  };
  if (!(*filters)->is_array()) return bad();
  for (const auto& f : **filters) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
        !f.contains("extensions") || !f["extensions"].is_array())
      return bad();
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& ext : f["extensions"]) {
      if (!ext.is_string()) return bad();
      filter.extensions.push_back(ext.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The settings the page's open and save share.
Result<FileDialog> file_dialog_of(const Invocation& call) {
  // All four arguments are read first; the first failure is reported in the order title,
  // defaultPath, canCreateDirectories, filters.
  FileDialog dialog;
  auto title = read_arg<std::optional<std::string>>(call, "title");
  auto start = read_arg<std::optional<std::string>>(call, "defaultPath");
  auto create = read_arg<std::optional<bool>>(call, "canCreateDirectories");
  auto filters = filters_of(call);
  if (!title) return fail(title.error());
  if (!start) return fail(start.error());
  if (!create) return fail(create.error());
  if (!filters) return fail(filters.error());
  dialog.title = title->value_or("");
  if (*start) dialog.starting_folder = **start;
  // Folder creation is allowed unless the page passes false.
  dialog.can_create_folders = create->value_or(true);
  dialog.filters = std::move(*filters);
  return dialog;
}

class DialogPlugin final : public Plugin {
 public:
  // The family name makes this plugin serve keys such as "plugin:dialog|open".
  std::string name() const override { return "dialog"; }
  std::vector<std::string> init_scripts() const override { return {std::string(kDialogScript)}; }

  // The page's dialogs open without blocking the loop; the answer comes when the user is done.
  bool handle(Invocation& call) override {
    // Any other command returns false with the responder untouched, so the dispatcher can answer
    // "Command {} not found".
    if (call.command == "message") {
      message(call);
    } else if (call.command == "open") {
      open(call);
    } else if (call.command == "save") {
      save(call);
    } else {
      return false;
    }
    return true;
  }

 private:
  // A missing title is the application's name.
  static void message(Invocation& call) {
    auto text = read_arg<std::string>(call, "message");
    auto title = read_arg<std::optional<std::string>>(call, "title");
    auto kind_name = read_arg<std::optional<std::string>>(call, "kind");
    auto ok = read_arg<std::optional<std::string>>(call, "okLabel");
    auto cancel = read_arg<std::optional<std::string>>(call, "cancelLabel");
    // Each rejection consumes the responder, so a failed argument ends the call there.
    const auto refuse = [&](const std::string& error) { std::move(call.responder).reject(error); };
    if (!text) return refuse(text.error());
    if (!title) return refuse(title.error());
    if (!kind_name) return refuse(kind_name.error());
    if (!ok) return refuse(ok.error());
    if (!cancel) return refuse(cancel.error());
    auto kind = message_kind(*kind_name);
    if (!kind) return refuse(kind.error());
    const MessageDialog dialog{*text, title->value_or(call.app.name()), *kind, ok->value_or("OK"),
                               *cancel};
    // The responder moves into a shared pointer so the callback that stores it can be copied.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    call.app.core().backend().show_message(
        dialog, [responder](bool accepted) { std::move(*responder).resolve(accepted); });
  }

  static void open(Invocation& call) {
    auto dialog = file_dialog_of(call);
    auto directory = read_arg<std::optional<bool>>(call, "directory");
    auto multiple = read_arg<std::optional<bool>>(call, "multiple");
    if (!dialog) return std::move(call.responder).reject(dialog.error());
    if (!directory) return std::move(call.responder).reject(directory.error());
    if (!multiple) return std::move(call.responder).reject(multiple.error());
    // directory true picks folders; both flags default to false.
    dialog->pick = directory->value_or(false) ? FileDialog::Pick::folders : FileDialog::Pick::files;
    dialog->multiple = multiple->value_or(false);
    const bool many = dialog->multiple;
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    call.app.core().backend().pick_paths(
        *dialog, [responder, many](std::optional<std::vector<std::filesystem::path>> paths) {
          // A cancelled picker resolves with null rather than rejecting.
          if (!paths) return std::move(*responder).resolve(nullptr);
          nlohmann::json chosen = nlohmann::json::array();
          for (const auto& path : *paths)
            chosen.push_back(path.string());
          // A single pick resolves with the first path as a string, or null when the list is
          // empty; multiple resolves with the whole array.
          if (!many) return std::move(*responder).resolve(chosen.empty() ? nullptr : chosen[0]);
          std::move(*responder).resolve(std::move(chosen));
        });
  }

  static void save(Invocation& call) {
    auto dialog = file_dialog_of(call);
    if (!dialog) return std::move(call.responder).reject(dialog.error());
    std::string name;
    // The page's text may be anything, a name too long for the system included: never throw.
    std::error_code ec;
    // A defaultPath that is not an existing directory is split into a folder and a name:
    // "/home/u/book.epub" opens "/home/u" with "book.epub" filled in. With the error code
    // overload, a failed check counts as not a directory instead of throwing.
    if (dialog->starting_folder && !std::filesystem::is_directory(*dialog->starting_folder, ec)) {
      name = dialog->starting_folder->filename().string();
      dialog->starting_folder = dialog->starting_folder->parent_path();
    }
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    call.app.core().backend().pick_save_path(
        *dialog, name, [responder](std::optional<std::filesystem::path> path) {
          // Cancel resolves with null; a chosen path resolves as its string.
          if (!path) return std::move(*responder).resolve(nullptr);
          std::move(*responder).resolve(path->string());
        });
  }
};

}  // namespace

std::shared_ptr<Plugin> dialog_plugin() {
  return std::make_shared<DialogPlugin>();
}

bool show_message(const AppHandle& app, const MessageDialog& dialog) {
  auto& core = app.core();
  // The dialog is captured by value so the start function owns its own copy when it runs later as
  // a posted job.
  return wait_for_dialog<bool>(core, [&core, dialog](std::function<void(bool)> done) {
    core.backend().show_message(dialog, std::move(done));
  });
}

std::optional<std::vector<std::filesystem::path>> pick_paths(const AppHandle& app,
                                                             const FileDialog& dialog) {
  using Paths = std::optional<std::vector<std::filesystem::path>>;
  auto& core = app.core();
  return wait_for_dialog<Paths>(core, [&core, dialog](std::function<void(Paths)> done) {
    core.backend().pick_paths(dialog, std::move(done));
  });
}

std::optional<std::filesystem::path> pick_save_path(const AppHandle& app, const FileDialog& dialog,
                                                    const std::string& default_name) {
  using Path = std::optional<std::filesystem::path>;
  auto& core = app.core();
  // default_name is copied into the start function for the same reason as the dialog.
  return wait_for_dialog<Path>(core, [&core, dialog, default_name](std::function<void(Path)> done) {
    core.backend().pick_save_path(dialog, default_name, std::move(done));
  });
}

}  // namespace vemo::fw
