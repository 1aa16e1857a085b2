#include "update/bundle_install.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.hpp"
#include "update/archive_reader.hpp"
#include "update/exchange_as_administrator.hpp"

namespace vemo::update {

namespace fs = std::filesystem;

namespace {

// Whether a name, split at "/", stays below its starting folder at every step.
bool stays_inside(std::string_view name, int depth) {
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

int depth_of_folder(std::string_view name) {
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '/') ++depth;
  }
  return depth;
}

Result<void> check_entry(archive_entry* entry, const std::string& name) {
  if (name.empty() || name.front() == '/') return fail(subst("{} is an absolute name", name));
  if (!stays_inside(name, 0) || name == ".." || name.starts_with("../") ||
      name.find("/../") != std::string::npos || name.ends_with("/..")) {
    return fail(subst("{} holds \"..\"", name));
  }
  if (archive_entry_hardlink(entry)) return fail(subst("{} is a hard link", name));
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      const std::string_view to = target ? target : "";
      // The link's folder is one level above the link; the target must stay below the top.
      if (to.empty() || to.front() == '/' || !stays_inside(to, depth_of_folder(name))) {
        return fail(subst("{} links outside the bundle", name));
      }
      return {};
    }
    default:
      return fail(subst("{} is a special file", name));
  }
}

}  // namespace

Result<void> unpack_archive(std::string_view bytes, const fs::path& destination) {
  ArchiveReader reader(bytes);
  struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, WriteFree> disk(archive_write_disk_new());
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Names are checked above and joined to the destination, which is itself absolute.
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    archive_entry* entry = *next;
    if (!entry) break;
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (auto checked = check_entry(entry, name); !checked) return checked;
    archive_entry_set_pathname(entry, (destination / name).c_str());
    // No set-user or set-group bits reach the disk, whoever unpacks.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      return fail(archive_error_string(disk.get()) ? archive_error_string(disk.get())
                                                   : "could not write " + name);
    }
    if (archive_entry_filetype(entry) == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader.handle(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail(archive_error_string(reader.handle()));
        if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(archive_error_string(disk.get()));
        }
      }
    }
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      return fail(archive_error_string(disk.get()));
    }
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) return fail(archive_error_string(disk.get()));
  return {};
}

Result<void> install_bundle(std::string_view bytes, const std::string& bundle_name,
                            const fs::path& running_bundle, const fs::path& temporary) {
  std::string folder_text = (temporary / "vemo-one-update-XXXXXX").string();
  if (!::mkdtemp(folder_text.data())) return fail(error_text(errno));
  const fs::path folder = folder_text;
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_after{folder};

  if (auto unpacked = unpack_archive(bytes, folder); !unpacked) {
    return fail(subst("the download could not be unpacked ({})", unpacked.error()));
  }
  const fs::path fresh = folder / bundle_name;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(fresh, error))) {
    return fail("the unpacked bundle is not a folder");
  }
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, running_bundle.c_str(),
                RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EACCES && e != EPERM)
      return fail(subst("the bundles could not be exchanged ({})", error_text(e)));
    if (auto exchanged = exchange_as_administrator(fresh, running_bundle); !exchanged) {
      return exchanged;
    }
  }
  // The old bundle now sits where the new one was unpacked and goes with the folder.
  return {};
}

}  // namespace vemo::update
