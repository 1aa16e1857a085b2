/*
 * Wraps a libarchive read handle over bytes the caller owns, which must outlive the reader. The
 * constructor enables only the gzip filter and the tar format and records any open failure. next()
 * walks entry headers and refuses input that is not gzip-compressed. read_content() drains the
 * current entry's data.
 */
#include "update/archive_reader.hpp"

namespace vemo::update {

namespace {

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

}  // namespace

ArchiveReader::ArchiveReader(std::string_view bytes) : archive_(archive_read_new()) {
  archive_read_support_filter_gzip(archive_.get());
  archive_read_support_format_tar(archive_.get());
  if (archive_read_open_memory(archive_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    open_error_ = error_of(archive_.get());
  }
}

Result<archive_entry*> ArchiveReader::next() {
  // Every later call reports an open failure, so the constructor itself never fails.
  if (!open_error_.empty()) return fail(open_error_);
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(archive_.get(), &entry);
  // libarchive reads uncompressed data when no filter claims it; only gzip is a release.
  if (!checked_gzip_) {
    checked_gzip_ = true;
    if (archive_filter_code(archive_.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return fail("not gzip-compressed");
    }
  }
  // A gzip check that fails wins over end of archive, so an empty plain tar is still refused.
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc != ARCHIVE_OK) return fail(error_of(archive_.get()));
  return entry;
}

Result<std::string> ArchiveReader::read_content(std::size_t limit) {
  std::string out;
  char buffer[32768];
  // Stops quietly at limit, so a longer entry comes back cut short rather than as an error.
  while (out.size() < limit) {
    const auto want = std::min(sizeof buffer, limit - out.size());
    const la_ssize_t n = archive_read_data(archive_.get(), buffer, want);
    if (n < 0) return fail(error_of(archive_.get()));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vemo::update
