/*
 * Starts the reading server by trying the interpreter candidates in order. Each is spawned with
 * piped output, its log readers are started, and the shell waits on the announcement channel up to
 * the deadline. The first announced address wins, and a candidate that fails is terminated with
 * its error kept. spawn_reader_server adds a PythonFellBack report when a bundled start succeeded
 * only after an earlier candidate failed.
 */
#include "main/spawn_reader_server.hpp"

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "main/interpreter_candidates.hpp"
#include "main/server_output.hpp"
#include "main/shell_proof_key.hpp"
#include "main/terminate_server.hpp"
#include "report/pending_reports.hpp"
#include "report/send_reports.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

// This is how long the fallback report thread may spend sending pending reports.
constexpr std::chrono::seconds kFellBackFlush{5};

rt::ProcessSpec server_process(const ServerStart& start, const std::string& candidate) {
  rt::ProcessSpec spec;
  spec.program = candidate;
  spec.args = start.arguments;
  for (const auto& [name, value] : start.environment)
    spec.env.push_back({name, value});
  // Standard input is inherited, while both output streams are piped so start_output_readers can
  // copy them to the log.
  spec.in = rt::Stdio::inherit;
  spec.out = rt::Stdio::pipe;
  spec.err = rt::Stdio::pipe;
  return spec;
}

// One candidate: its server, or the error text that names it.
Result<StartedServer> try_candidate(const ServerStart& start, const std::string& candidate) {
  auto spawned = rt::spawn_process(server_process(start, candidate));
  if (!spawned) return fail(subst("could not start {}: {}", candidate, spawned.error()));
  rt::Child child = std::move(*spawned);

  auto [sender, receiver] = make_announcement_channel();
  start_output_readers(start.server_log, child.take_stdout(), child.take_stderr(),
                       std::move(sender));

  // The channel gives an address, the readers' stop message once standard output ends, or nothing
  // when the deadline passes.
  const auto message = receiver.receive_until(std::chrono::steady_clock::now() + start.deadline);
  if (message && message->kind == ServerMessage::Kind::kAddress) {
    return StartedServer{std::move(child), message->text};
  }
  // A child that did not announce is terminated before its error is returned and the next
  // candidate is tried.
  terminate_server(child);
  if (message) return fail(subst("{}: {}", candidate, message->text));
  return fail(
      subst("{} did not start the reader within {} seconds.\nThe server's own account is in:\n{}",
            candidate, start.deadline.count(), start.server_log));
}

}  // namespace

StartAttempt start_reader_server(const ServerStart& start) {
  // The list always holds the override or the usual places, so a failed start has an error.
  if (start.candidates.empty()) panic("the reading server has no interpreter candidates");
  const std::string& first = start.candidates.front();
  std::string last_error;
  for (const auto& candidate : start.candidates) {
    auto started = try_candidate(start, candidate);
    if (!started) {
      last_error = std::move(started.error());
      continue;
    }
    std::optional<std::string> fell_back;
    // For example, with bundled candidates A then B, where A fails and B announces, fell_back
    // holds A's error. Outside the bundle, or when A succeeds, it stays empty.
    if (start.from_resources && candidate != first) fell_back = last_error;
    return {std::move(started), std::move(fell_back)};
  }
  // When every candidate fails, last_error holds the final candidate's message.
  return {fail(last_error), std::nullopt};
}

Result<StartedServer> spawn_reader_server(const ReaderPaths& paths, std::uint16_t port,
                                          const fs::path& server_log, const std::string& token,
                                          const std::string& version) {
  ServerStart start;
  start.candidates = interpreter_candidates(paths);
  start.arguments = server_arguments(paths, port, token);
  start.environment = server_environment(paths, version, ShellProofKey::text());
  start.server_log = server_log;
  start.from_resources = paths.from_resources;
  auto attempt = start_reader_server(start);
  if (attempt.fell_back) {
    report::save_pending_report(report::ReportKind::PythonFellBack, *attempt.fell_back);
    auto flusher = spawn_thread([] { report::flush_pending_reports(kFellBackFlush); });
    if (!flusher) panic("failed to spawn thread: " + flusher.error());
  }
  return std::move(attempt.server);
}

}  // namespace vemo::shell
