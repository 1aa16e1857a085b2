#include "update/replaceability.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"

namespace vemo::update {

namespace fs = std::filesystem;

namespace {

// Folders for every user's applications: a permission error there is the normal case, and the
// install asks for administrator rights instead. /opt is this platform's counterpart.
bool is_system_applications_folder(const fs::path& folder) {
  // Component by component: the same folder written with a trailing "/" matches too.
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text == "/Applications" || text == "/opt";
}

}  // namespace

Result<fs::path> running_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

std::optional<fs::path> running_app_bundle(const fs::path& executable) {
  fs::path folder = executable;
  for (int i = 0; i < 3; ++i) {
    if (!folder.has_relative_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
  if (folder.empty() || folder.filename().empty()) return std::nullopt;
  const std::string name = folder.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != "app") return std::nullopt;
  return folder;
}

int probe_folder_writable(const fs::path& folder) {
  const fs::path probe = folder / (".vemo-one-update-check-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

std::optional<std::string> check_replaceable() {
  return check_replaceable_at(running_executable());
}

std::optional<std::string> check_replaceable_at(const Result<fs::path>& executable) {
  if (!executable) return subst("this program's own place is unknown ({})", executable.error());
  const auto bundle = running_app_bundle(*executable);
  if (!bundle) return std::nullopt;
  const fs::path temporary = temporary_folder();

  // No system here translocates applications; a path that names the folder is still refused,
  // so a copy unpacked into such a place is not replaced behind the user's back.
  for (const auto& component : *bundle) {
    if (component == "AppTranslocation") {
      return "macOS runs this copy from App Translocation, a read-only copy of its own";
    }
  }

  if (!bundle->has_parent_path() || bundle->parent_path() == *bundle) return std::nullopt;
  const fs::path folder = bundle->parent_path();
  const int probe = probe_folder_writable(folder);
  if (probe == EROFS) return subst("its folder is on a read-only volume ({})", error_text(probe));
  if ((probe == EACCES || probe == EPERM) && !is_system_applications_folder(folder)) {
    return subst("its folder can't be written ({})", error_text(probe));
  }

  struct stat folder_stat {
  }, temporary_stat{};
  if (::stat(folder.c_str(), &folder_stat) != 0) return std::nullopt;
  if (::stat(temporary.c_str(), &temporary_stat) != 0) return std::nullopt;
  if (folder_stat.st_dev != temporary_stat.st_dev) {
    return "its folder is on another volume than the temporary folder the update is unpacked in";
  }
  return std::nullopt;
}

}  // namespace vemo::update
