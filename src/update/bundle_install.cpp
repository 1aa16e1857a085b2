#include "update/bundle_install.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/text.hpp"
#include "update/archive_reader.hpp"
#include "update/bundle_manifest.hpp"
#include "update/exchange_as_administrator.hpp"
#include "update/unpack_folder.hpp"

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

// The name's components without empty and "." ones: the first is the bundle folder.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    path += i > 0 ? "/" : "";
    path += parts[i];
  }
  return path;
}

// Folders the archive only implies are made here rather than by the writer, whose mode for them
// would follow the umask, so that the manifest can tell their mode. One that the manifest holds
// as something else is left to the writer, which refuses to write through it.
Result<void> make_implied_folders(const fs::path& destination,
                                  const std::vector<std::string_view>& parts,
                                  BundleManifest& manifest) {
  constexpr unsigned kMode = 0755;
  for (std::size_t count = 1; count < parts.size(); ++count) {
    const std::string path = joined(parts, count);
    if (manifest.contains(path)) continue;
    const fs::path folder = destination / path;
    if (::mkdir(folder.c_str(), kMode) != 0 || ::chmod(folder.c_str(), kMode) != 0) {
      return fail(subst("{} could not be made ({})", path, error_text(errno)));
    }
    manifest[path] = {.kind = ManifestEntry::Kind::folder, .mode = kMode};
  }
  return {};
}

// A link to check once everything is on disk: its place inside the bundle folder.
struct WrittenLink {
  std::string name;
  std::string bundle;
  std::string inside;
};

Result<void> check_entry(archive_entry* entry, const std::string& name,
                         std::vector<WrittenLink>& links) {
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
      // The target starts in the link's own folder, which lies below the bundle folder.
      const auto parts = components(name);
      if (parts.size() < 2 || to.empty() || to.front() == '/' ||
          !stays_inside(to, static_cast<int>(parts.size()) - 2)) {
        return fail(subst("{} links outside the bundle", name));
      }
      std::string inside;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        inside += i > 1 ? "/" : "";
        inside += parts[i];
      }
      links.push_back({name, std::string(parts.front()), std::move(inside)});
      return {};
    }
    default:
      return fail(subst("{} is a special file", name));
  }
}

// Counting segments cannot see a link that climbs through another link ("up -> ..", then
// "x -> up/../y"); the kernel resolves each link below its bundle folder and tells an escape.
Result<void> check_written_links(const fs::path& destination,
                                 const std::vector<WrittenLink>& links) {
  for (const auto& link : links) {
    const OwnedFd bundle(
        ::open((destination / link.bundle).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bundle) return fail(subst("{} could not be checked ({})", link.name, error_text(errno)));
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const OwnedFd resolved(static_cast<int>(
        ::syscall(SYS_openat2, bundle.get(), link.inside.c_str(), &how, sizeof how)));
    // A link to nothing yet, or a loop, leads nowhere; only an escape is refused.
    if (!resolved && errno == EXDEV) return fail(subst("{} links outside the bundle", link.name));
  }
  return {};
}

constexpr std::uint64_t kBlock = 4096;

// What content of this many bytes takes on disk at the least: whole blocks, and one for an
// entry without content (a folder or a link), so that millions of empty entries count too.
std::uint64_t in_blocks(std::uint64_t bytes) {
  return std::max<std::uint64_t>(1, bytes / kBlock + (bytes % kBlock != 0)) * kBlock;
}

// Whether `adding` more bytes after `used` stay within the limits.
Result<void> check_room(const fs::path& destination, const std::string& name, std::uint64_t used,
                        std::uint64_t adding, const UnpackLimits& limits) {
  if (adding > limits.max_bytes || used > limits.max_bytes - adding) {
    return fail(subst("{} takes the unpacked bundle past {} bytes", name, limits.max_bytes));
  }
  struct statvfs volume {};
  if (::statvfs(destination.c_str(), &volume) == 0) {
    const std::uint64_t free = std::uint64_t{volume.f_bavail} * volume.f_frsize;
    if (free < adding || free - adding < limits.min_free_bytes) {
      return fail(subst("{} would leave less than {} bytes free in the temporary folder", name,
                        limits.min_free_bytes));
    }
  }
  return {};
}

}  // namespace

Result<BundleManifest> unpack_archive(std::string_view bytes, const fs::path& destination,
                                      const UnpackLimits& limits) {
  ArchiveReader reader(bytes);
  struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, WriteFree> disk(archive_write_disk_new());
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::vector<WrittenLink> links;
  BundleManifest manifest;
  std::uint64_t used = 0;
  // Names are checked above and joined to the destination, which is itself absolute.
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    archive_entry* entry = *next;
    if (!entry) break;
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (auto checked = check_entry(entry, name, links); !checked) return fail(checked.error());
    // What the header declares is refused before anything of it is written.
    const bool regular = archive_entry_filetype(entry) == AE_IFREG;
    const std::uint64_t declared =
        regular && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
            ? static_cast<std::uint64_t>(archive_entry_size(entry))
            : 0;
    if (auto room = check_room(destination, name, used, in_blocks(declared), limits); !room) {
      return fail(room.error());
    }
    const auto parts = components(name);
    if (auto made = make_implied_folders(destination, parts, manifest); !made) {
      return fail(made.error());
    }
    archive_entry_set_pathname(entry, (destination / name).c_str());
    // No set-user or set-group bits reach the disk, whoever unpacks.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      return fail(archive_error_string(disk.get()) ? archive_error_string(disk.get())
                                                   : "could not write " + name);
    }
    ManifestEntry record{.kind = ManifestEntry::Kind::folder, .mode = archive_entry_perm(entry)};
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      record = {.kind = ManifestEntry::Kind::link, .target = archive_entry_symlink(entry)};
    }
    std::uint64_t written = 0;
    if (regular) {
      record.kind = ManifestEntry::Kind::file;
      // The bytes as the writer puts them: what the blocks hold, zeros in the holes between them.
      ContentHash hash;
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader.handle(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail(archive_error_string(reader.handle()));
        if (static_cast<std::uint64_t>(offset) < written) {
          return fail(subst("{} holds overlapping data", name));
        }
        hash.add_zeros(static_cast<std::uint64_t>(offset) - written);
        // Counted as written, whatever the header said.
        written = static_cast<std::uint64_t>(offset) + size;
        if (written > declared) {
          if (auto room = check_room(destination, name, used, in_blocks(written), limits); !room) {
            return fail(room.error());
          }
        }
        if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(archive_error_string(disk.get()));
        }
        hash.add(std::string_view(static_cast<const char*>(block), size));
      }
      // The writer gives the file its declared size, with zeros after the last block.
      record.size = std::max(declared, written);
      hash.add_zeros(record.size - written);
      record.sha256 = hash.hex();
    }
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      return fail(archive_error_string(disk.get()));
    }
    used += in_blocks(std::max(declared, written));
    // A name given again replaces what the first wrote, as on disk.
    manifest.insert_or_assign(joined(parts, parts.size()), std::move(record));
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) return fail(archive_error_string(disk.get()));
  if (auto checked = check_written_links(destination, links); !checked) {
    return fail(checked.error());
  }
  return manifest;
}

Result<InPlace> install_bundle(std::string_view bytes, const std::string& bundle_name,
                               const fs::path& running_bundle, const fs::path& temporary,
                               const UnpackLimits& limits, const StepLines& step_lines) {
  // Locked while in use, so that another copy's launch clean-up leaves it alone; removed with
  // whatever it holds at the end.
  auto unpacking = UnpackFolder::create(temporary);
  if (!unpacking) return fail(unpacking.error());
  const fs::path& folder = unpacking->path();

  const auto unpacked = unpack_archive(bytes, folder, limits);
  if (!unpacked) return fail(subst("the download could not be unpacked ({})", unpacked.error()));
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
    // The step with administrator rights puts in place what was unpacked as the manifest says,
    // and removes the old bundle itself.
    return exchange_as_administrator(fresh, running_bundle, manifest_text(*unpacked, bundle_name),
                                     step_lines);
  }
  // The old bundle now sits where the new one was unpacked and goes with the folder.
  return InPlace{};
}

}  // namespace vemo::update
