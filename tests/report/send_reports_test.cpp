/*
 * Runs send_pending_reports_to against a local TLS envelope receiver and checks what each pending
 * report file becomes. A readable .json file becomes one POST whose body is an envelope: a header
 * line with the event id, an item header with the byte length, then the file's text. The answer's
 * status decides whether the file is deleted, and a failed connection or bad address leaves it in
 * place. Each test gets a pending folder named after the project in the URL path, and run() cuts
 * one run's requests out of the receiver's shared log.
 */
#include "report/send_reports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "report/pending_reports.hpp"
#include "runtime/runtime.hpp"
#include "support/envelope_receiver.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::report {
namespace {

namespace fs = std::filesystem;

// One envelope receiver for the whole suite, trusted while the process runs; its answer is chosen
// by the project in the path.
test::EnvelopeReceiver& receiver() {
  // Function-local statics start the receiver on first use and keep it for the process; the
  // ScopedEnv is built after it, so ca_pem() already exists when CURL_CA_BUNDLE is pointed at it.
  static test::EnvelopeReceiver instance;
  static test::ScopedEnv trust("CURL_CA_BUNDLE", instance.ca_pem().string());
  return instance;
}

std::string write_file(const fs::path& path, const std::string& text) {
  // Binary mode writes the bytes exactly, so byte lengths can be compared; the temporary stream
  // flushes and closes at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
  return text;
}

class SendReports : public testing::Test {
 protected:
  // The project segment names both the receiver's reply (such as "429", "stall" or "hang") and the
  // subfolder of the temp dir, so cases within one test never share pending files. Another port
  // aims at nothing.
  ReportConfig config_for(const std::string& project, int port = receiver().port()) {
    ReportConfig config;
    config.envelope_url = "https://127.0.0.1:" + std::to_string(port) + "/api/" + project +
                          "/envelope/?sentry_key=abc123&sentry_version=7";
    config.pending_dir = temp_.path() / project;
    config.release = "vemo-one@0.7.2";
    config.environment = "production";
    fs::create_directories(config.pending_dir);
    return config;
  }

  // Runs one sending run and gives the requests it made.
  std::vector<nlohmann::json> run(const ReportConfig& config) {
    // The receiver's log holds every request of the suite, so the count before the run marks where
    // this run's requests begin.
    const std::size_t before = receiver().received().size();
    // block_on drives the sending task to its end on this thread, so run returns only after every
    // file has been tried.
    rt::block_on(send_pending_reports_to(config));
    auto all = receiver().received();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  test::TempDir temp_;
};

TEST_F(SendReports, PostsTheEnvelopeByteForByteAndDeletesATakenReport) {
  const auto config = config_for("201");
  save_pending_report_in(config, ReportKind::StartFailed, "Vemo One could not start: no reader");
  const auto files =
      std::vector<fs::directory_entry>(fs::directory_iterator(config.pending_dir), {});
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read_whole_file(files[0].path(), 64 << 20).value();
  // The file's stem is the event id that the envelope's first line must carry.
  const std::string id = files[0].path().stem();

  const auto requests = run(config);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request["path"], "/api/201/envelope/");
  EXPECT_EQ(request["query"], "sentry_key=abc123&sentry_version=7");
  EXPECT_EQ(request["headers"]["user-agent"], "VemoOne");
  EXPECT_EQ(request["headers"]["content-type"], "application/x-sentry-envelope");
  // No cookie goes out with a report.
  EXPECT_EQ(request["headers"].value("cookie", ""), "");
  // The header line with the id, the item header whose length is the file's byte size, and the
  // file's text unchanged, each ended by a newline.
  EXPECT_EQ(request["body"], "{\"event_id\":\"" + id +
                                 "\"}\n{\"length\":" + std::to_string(text.size()) +
                                 ",\"type\":\"event\"}\n" + text + "\n");
  EXPECT_FALSE(fs::exists(files[0].path()));
}

TEST_F(SendReports, StatusDecidesWhetherTheReportStays) {
  struct Case {
    const char* status;
    bool kept;
  };
  // Any 2xx and every 4xx listed except 429 delete the report, so it is not resent; 429 and 5xx
  // leave it for a later run.
  const Case cases[] = {
      {"200", false}, {"202", false}, {"204", false},   {"400", false}, {"401", false},
      {"403", false}, {"404", false}, {"413", false},   {"429", true},  {"500", true},
      {"502", true},  {"503", true},  {"stall", false},  // 200, then a body that never ends: the
                                                         // status alone decides
  };
  for (const auto& c : cases) {
    const auto config = config_for(c.status);
    const fs::path file = config.pending_dir / "0123456789abcdef0123456789abcdef.json";
    write_file(file, R"({"event_id":"0123456789abcdef0123456789abcdef"})");
    // Each case makes exactly one request whether the file stays or not, so a kept file is not
    // retried within the same run.
    EXPECT_EQ(run(config).size(), 1u) << c.status;
    EXPECT_EQ(fs::exists(file), c.kept) << c.status;
  }
}

TEST_F(SendReports, TextThatIsNotJsonGoesWithAnEmptyEventId) {
  const auto config = config_for("200");
  // Text that fails to parse is still sent as it stands; only the event id in the envelope header
  // is empty. The 10 bytes are 8 ASCII ones and 2 of one UTF-8 character.
  write_file(config.pending_dir / "garbage.json", "not json\xC3\xA9");  // 10 bytes
  const auto requests = run(config);
  ASSERT_EQ(requests.size(), 1u);
  // The receiver hands the body back as latin-1, so the two UTF-8 bytes of "é" come as two.
  EXPECT_EQ(
      requests[0]["body"],
      std::string(
          "{\"event_id\":\"\"}\n{\"length\":10,\"type\":\"event\"}\nnot json\xC3\x83\xC2\xA9\n"));
  EXPECT_FALSE(fs::exists(config.pending_dir / "garbage.json"));
}

TEST_F(SendReports, OnlyReadableUtf8JsonFilesAreSent) {
  const auto config = config_for("200");
  // A non-UTF-8 byte, an upper-case extension, another extension, a folder, a FIFO, a link to a
  // device, a link to a file elsewhere and a file past kPendingReportByteLimit are all skipped and
  // left in place.
  write_file(config.pending_dir / "bytes.json", "{\"event_id\":\"\xFF\"}");
  write_file(config.pending_dir / "upper.JSON", "{}");
  write_file(config.pending_dir / "notes.txt", "{}");
  fs::create_directory(config.pending_dir / "folder.json");
  // Special files, links and oversized files would hang the run or exhaust memory.
  ASSERT_EQ(::mkfifo((config.pending_dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", config.pending_dir / "zero.json");
  write_file(temp_.path() / "elsewhere.json", "{\"event_id\":\"elsewhere\"}");
  fs::create_symlink(temp_.path() / "elsewhere.json", config.pending_dir / "link.json");
  write_file(config.pending_dir / "huge.json",
             "{\"event_id\":\"huge\"}" + std::string(kPendingReportByteLimit, ' '));
  write_file(config.pending_dir / "a.json", "{\"event_id\":\"a\"}");
  write_file(config.pending_dir / "b.json", "{\"event_id\":\"b\"}");

  const auto requests = run(config);
  std::set<std::string> sent;
  for (const auto& r : requests)
    sent.insert(r["body"].get<std::string>().substr(0, 18));
  EXPECT_EQ(sent, (std::set<std::string>{"{\"event_id\":\"a\"}\n{", "{\"event_id\":\"b\"}\n{"}));
  for (const char* stays : {"bytes.json", "upper.JSON", "notes.txt", "folder.json", "fifo.json",
                            "zero.json", "link.json", "huge.json"}) {
    // symlink_status looks at the entry itself without following it, so a link counts as present
    // whatever it points at.
    EXPECT_TRUE(fs::symlink_status(config.pending_dir / stays).type() != fs::file_type::not_found)
        << stays;
  }
  EXPECT_FALSE(fs::exists(config.pending_dir / "a.json"));
  EXPECT_FALSE(fs::exists(config.pending_dir / "b.json"));
}

TEST_F(SendReports, SendsInTheOrderTheFolderListsThem) {
  const auto config = config_for("200");
  // Created out of name order, so neither creation order nor a sort by name matches by chance
  // whatever order this file system lists in.
  for (const char* id : {"m", "c", "x", "a", "q", "f", "t", "j"}) {
    write_file(config.pending_dir / (std::string(id) + ".json"),
               std::string("{\"event_id\":\"") + id + "\"}");
  }
  std::vector<std::string> listed;
  // The folder's own listing order is the expected one, whatever order this file system uses.
  for (const auto& entry : fs::directory_iterator(config.pending_dir))
    listed.push_back(entry.path().stem());

  std::vector<std::string> sent;
  for (const auto& request : run(config)) {
    const std::string body = request["body"];
    // The event id comes from the envelope's first line, which ends at the first newline.
    sent.push_back(nlohmann::json::parse(body.substr(0, body.find('\n')))["event_id"]);
  }
  EXPECT_EQ(sent, listed);
}

TEST_F(SendReports, NoAnswerKeepsTheReport) {
  // A port nobody listens on (the receiver's own, after it is taken down, is not needed):
  // connection refused.
  auto refused = config_for("200", 1);
  write_file(refused.pending_dir / "r.json", "{}");
  EXPECT_TRUE(run(refused).empty());
  EXPECT_TRUE(fs::exists(refused.pending_dir / "r.json"));

  // An address that does not parse.
  auto bad = config_for("200");
  // The unclosed bracket makes the URL unparseable; like a refused connection, this keeps the
  // file.
  bad.envelope_url = "https://[not an address/api/1/envelope/";
  write_file(bad.pending_dir / "b.json", "{}");
  rt::block_on(send_pending_reports_to(bad));
  EXPECT_TRUE(fs::exists(bad.pending_dir / "b.json"));
}

TEST_F(SendReports, AReceiverThatNeverAnswersTimesOutAfterFiveSeconds) {
  const auto config = config_for("hang");
  write_file(config.pending_dir / "h.json", "{}");
  const auto start = std::chrono::steady_clock::now();
  // A receiver that never answers still logs one request; the file stays because no status came
  // back.
  EXPECT_EQ(run(config).size(), 1u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(fs::exists(config.pending_dir / "h.json"));
  // Wide of the 5 seconds on both sides, yet far from any other time-out one might pick.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(SendReports, AMissingFolderEndsTheRunAtOnce) {
  auto config = config_for("200");
  // pending_dir is a folder config_for never made, and the run must not create it.
  config.pending_dir = temp_.path() / "never-made";
  EXPECT_TRUE(run(config).empty());
  EXPECT_FALSE(fs::exists(config.pending_dir));
}

}  // namespace
}  // namespace vemo::report
