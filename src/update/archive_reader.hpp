#pragma once
// A gzip-compressed tar archive read from memory with libarchive. Nothing else is accepted: a
// plain tar or another compression is an error.

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::update {

class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view bytes);
  // The next entry, nothing at the end, or the reader's error text.
  Result<archive_entry*> next();
  // Up to `limit` bytes of the current entry's content.
  Result<std::string> read_content(std::size_t limit);
  archive* handle() const { return archive_.get(); }

 private:
  struct Free {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, Free> archive_;
  std::string open_error_;
  bool checked_gzip_ = false;
};

}  // namespace vemo::update
