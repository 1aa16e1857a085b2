/*
 * Builds tar archives in memory with libarchive so update tests can feed crafted releases,
 * including odd names and entry types. make_archive writes each Entry as a header plus, for files,
 * its bytes into a std::string through a write callback. bundle_entries and info_plist describe a
 * small app bundle for a given version, ready to pass to make_archive.
 */
#pragma once
// Small crafted release archives, written by the test with libarchive.

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "update/test_signer.hpp"

namespace vemo::test {

// type is compared with "dir", "symlink", "hardlink" and "fifo"; any other value takes the
// regular-file branch. link is the target for symlinks and hardlinks.
struct Entry {
  std::string name;
  std::string type = "file";
  std::string data;
  std::string link;
  unsigned mode = 0;  // 0: 0755 for a folder, 0644 for anything else
};

// A GNU tar archive (long names as "L" records), gzip-compressed unless told otherwise. Names
// are written exactly as given.
inline std::string make_archive(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_gnutar(a);
  // A last block of 1 byte means the final block is not padded out to the full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive's write callback appends each buffer to the std::string passed as client data. It
  // returns the full size so every write counts as complete.
  const auto append = [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open failed");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A mode of 0 picks the defaults: 0755 for "dir", 0644 otherwise. A nonzero mode is used as
    // given.
    archive_entry_set_perm(entry, e.mode ? e.mode : e.type == "dir" ? 0755 : 0644);
    // A fixed modification time keeps the bytes identical for identical entries.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    if (e.type == "dir") {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.type == "symlink") {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
    } else if (e.type == "hardlink") {
      // A hardlink is written with the regular-file type and no size; its target comes from link.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else if (e.type == "fifo") {
      archive_entry_set_filetype(entry, AE_IFIFO);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(a));
    }
    // Bytes are written only for "file" entries with data; an empty file gets just its header.
    if (e.type == "file" && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream and the archive trailer into out before the handle is freed.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A minimal Info.plist holding only CFBundleShortVersionString.
inline std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// A tidy bundle of the given version: folder entry, Info.plist, the program.
inline std::vector<Entry> bundle_entries(const std::string& version,
                                         const std::string& name = "Vemo One.app") {
  // Folder names end in "/", and each folder comes before the entries inside it. The program is a
  // shell script that echoes the version.
  return {{name + "/", "dir"},
          {name + "/Contents/", "dir"},
          {name + "/Contents/Info.plist", "file", info_plist(version)},
          {name + "/Contents/MacOS/", "dir"},
          {name + "/Contents/MacOS/vemo-one", "file", "#!/bin/sh\necho " + version + "\n"}};
}

}  // namespace vemo::test
