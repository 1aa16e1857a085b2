#include "main/server_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "main/server_log.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The byte length a lead byte announces; 1 for bytes that cannot start a character.
std::size_t sequence_length(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Where the bytes end if a character that the end cuts in two is left out.
std::size_t whole_characters(std::string_view bytes) {
  const std::size_t stop = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = bytes.size(); i > stop; --i) {
    if (is_continuation(bytes[i - 1])) continue;
    return i - 1 + sequence_length(bytes[i - 1]) > bytes.size() ? i - 1 : bytes.size();
  }
  return bytes.size();
}

// Whether bytes that arrive in pieces are UTF-8 as a whole, holding at most a character's worth.
class Utf8Check {
 public:
  void feed(std::string_view bytes) {
    if (!valid_) return;
    pending_.append(bytes);
    const std::size_t whole = whole_characters(pending_);
    valid_ = is_valid_utf8(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }
  bool valid_at_end() const { return valid_ && pending_.empty(); }

 private:
  std::string pending_;
  bool valid_ = true;
};

struct Line {
  std::string text;   // with its line feed, unless cut
  bool cut = false;   // only the first kServerLineByteLimit bytes, at a character boundary, kept
  bool valid = true;  // the whole line, the dropped part included, is UTF-8
};

// Lines of a pipe, each with its line feed when it has one.
class LineReader {
 public:
  explicit LineReader(rt::OwnedFd fd) : fd_(std::move(fd)) {}

  // The next line; nothing at the end of the stream or at a read error.
  std::optional<Line> next() {
    Line line;
    Utf8Check rest;  // fed once the line is cut
    bool any = false;
    for (;;) {
      if (start_ == filled_) {
        if (failed_ || ended_) break;
        const ssize_t n = ::read(fd_.get(), buffer_, kReadBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed_ = true;
          // A read error ends the stream here; what was read of the line is dropped.
          return std::nullopt;
        }
        if (n == 0) {
          ended_ = true;
          break;
        }
        start_ = 0;
        filled_ = static_cast<std::size_t>(n);
      }
      const std::string_view chunk(buffer_ + start_, filled_ - start_);
      const auto feed = chunk.find('\n');
      const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
      std::string_view piece = chunk.substr(0, take);
      start_ += take;
      any = true;
      if (!line.cut) {
        const std::size_t room = kServerLineByteLimit - line.text.size();
        line.text.append(piece.substr(0, room));
        if (piece.size() > room) {
          line.cut = true;
          rest.feed(line.text);
          piece.remove_prefix(room);
        }
      }
      if (line.cut) rest.feed(piece);
      if (feed != std::string_view::npos) break;
    }
    if (!any) return std::nullopt;
    if (line.cut) {
      line.valid = rest.valid_at_end();
      line.text.resize(whole_characters(line.text));
    } else {
      line.valid = is_valid_utf8(line.text);
    }
    return line;
  }

 private:
  rt::OwnedFd fd_;
  char buffer_[kReadBuffer];
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

class LogFile {
 public:
  explicit LogFile(const fs::path& path) : fd_(open_server_log(path)) {}
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write_line(std::string_view text) const { append_server_log_line(fd_, text); }
  void write_cut_line(std::string_view head) const {
    append_server_log_line(fd_, std::string(head) + std::string(kLineCutMark));
  }

 private:
  int fd_;
};

std::string_view without_line_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

}  // namespace

std::optional<std::string> parse_announcement(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (!trimmed.starts_with(kAnnouncementPrefix)) return std::nullopt;
  const auto words = split_white_space(trimmed.substr(kAnnouncementPrefix.size()));
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  if (word.size() < 7 || !word.starts_with("http://")) return std::nullopt;
  // "http://" or "http:////" names no server at all; a host that is there but cannot be read is
  // still the server's word, for the launch to refuse in its own words.
  if (const auto url = Url::parse(word); !url && url.error() == "empty host") return std::nullopt;
  while (word.ends_with('/'))
    word.remove_suffix(1);
  return std::string(word);
}

void read_server_output(AnnouncementSender sender, const fs::path& log, rt::OwnedFd pipe) {
  const LogFile file(log);
  LineReader reader(std::move(pipe));
  while (auto line = reader.next()) {
    if (!line->valid) break;
    if (line->cut) {
      file.write_cut_line(line->text);
    } else {
      file.write_line(trim_end_white_space(line->text));
    }
    // Later announcements are sent too; nobody listens for them any more.
    if (auto address = parse_announcement(line->text)) {
      sender.send({ServerMessage::Kind::kAddress, std::move(*address)});
    }
  }
  sender.send({ServerMessage::Kind::kError, std::string(kStoppedBeforeAnnouncing)});
}

void read_server_errors(const fs::path& log, rt::OwnedFd pipe) {
  const LogFile file(log);
  LineReader reader(std::move(pipe));
  while (auto line = reader.next()) {
    if (!line->valid) break;
    if (line->cut) {
      file.write_cut_line(line->text);
    } else {
      file.write_line(without_line_ending(line->text));
    }
  }
}

void start_output_readers(const fs::path& log, rt::OwnedFd stdout_pipe, rt::OwnedFd stderr_pipe,
                          AnnouncementSender sender) {
  // std::function needs a copyable body; the move-only pieces travel in shared boxes, so a
  // thread that is never created still closes its pipe.
  auto errors_pipe = std::make_shared<rt::OwnedFd>(std::move(stderr_pipe));
  auto errors =
      spawn_thread([log, errors_pipe] { read_server_errors(log, std::move(*errors_pipe)); });
  if (!errors) panic("failed to spawn thread: " + errors.error());
  auto output_pipe = std::make_shared<rt::OwnedFd>(std::move(stdout_pipe));
  auto box = std::make_shared<AnnouncementSender>(std::move(sender));
  auto output = spawn_thread([log, output_pipe, box] {
    read_server_output(std::move(*box), log, std::move(*output_pipe));
  });
  if (!output) panic("failed to spawn thread: " + output.error());
}

}  // namespace vemo::shell
