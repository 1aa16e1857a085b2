#include "main/server_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "main/server_log.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

// Lines of a pipe, each with its line feed when it has one.
class LineReader {
 public:
  explicit LineReader(rt::OwnedFd fd) : fd_(std::move(fd)) {}

  // The next line; nothing at the end of the stream or at a read error.
  std::optional<std::string> next() {
    std::string line;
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
      const std::string_view rest(buffer_ + start_, filled_ - start_);
      const auto feed = rest.find('\n');
      const std::size_t take = feed == std::string_view::npos ? rest.size() : feed + 1;
      line.append(rest.substr(0, take));
      start_ += take;
      if (feed != std::string_view::npos) return line;
    }
    if (line.empty()) return std::nullopt;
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

  // One line and a line feed in a single write, so the two streams interleave by whole lines.
  void write_line(std::string_view text) const {
    if (fd_ < 0) return;
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write failures are not the server's problem
      done += static_cast<std::size_t>(n);
    }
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
  while (word.ends_with('/'))
    word.remove_suffix(1);
  return std::string(word);
}

void read_server_output(AnnouncementSender sender, const fs::path& log, rt::OwnedFd pipe) {
  const LogFile file(log);
  LineReader reader(std::move(pipe));
  while (auto line = reader.next()) {
    if (!is_valid_utf8(*line)) break;
    file.write_line(trim_end_white_space(*line));
    // Later announcements are sent too; nobody listens for them any more.
    if (auto address = parse_announcement(*line)) {
      sender.send({ServerMessage::Kind::kAddress, std::move(*address)});
    }
  }
  sender.send({ServerMessage::Kind::kError, std::string(kStoppedBeforeAnnouncing)});
}

void read_server_errors(const fs::path& log, rt::OwnedFd pipe) {
  const LogFile file(log);
  LineReader reader(std::move(pipe));
  while (auto line = reader.next()) {
    if (!is_valid_utf8(*line)) break;
    file.write_line(without_line_ending(*line));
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
