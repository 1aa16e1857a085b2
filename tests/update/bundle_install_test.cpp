// Unpacking and the one-step bundle exchange, on bundles in a test folder.

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <tuple>

#include "runtime/process.hpp"
#include "support/scoped_env.hpp"
#include "update/archive_test_support.hpp"
#include "update/bundle_install.hpp"
#include "update/exchange_as_administrator.hpp"
#include "update/pkexec_stand_in.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;
using test::Entry;

struct Installed {
  test::TempDir root;
  fs::path apps = root.path() / "apps";
  fs::path running = apps / "Vemo One.app";
  fs::path temporary = root.path() / "tmp";
  Installed() {
    fs::create_directories(running / "Contents/MacOS");
    fs::create_directories(temporary);
    // Root's and writable by root alone, as the step with administrator rights requires.
    fs::permissions(apps, static_cast<fs::perms>(0755));
    std::ofstream(running / "Contents/MacOS/vemo-one") << "old";
  }
  std::string program() const { return test::file_text(running / "Contents/MacOS/vemo-one"); }
};

// Every path of a bundle, the bundle itself first; links are listed, never followed.
std::vector<fs::path> bundle_paths(const fs::path& bundle) {
  std::vector<fs::path> paths{bundle};
  for (const auto& entry : fs::recursive_directory_iterator(bundle))
    paths.push_back(entry.path());
  return paths;
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(BundleInstall, ExchangesTheBundleAndLeavesNoTemporaryFolder) {
  Installed place;
  auto entries = test::bundle_entries("0.7.3");
  entries.push_back({"Vemo One.app/Contents/MacOS/link", "symlink", "", "vemo-one"});
  const auto installed =
      install_bundle(test::make_archive(entries), "Vemo One.app", place.running, place.temporary);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(place.program(), "#!/bin/sh\necho 0.7.3\n");
  EXPECT_EQ(fs::read_symlink(place.running / "Contents/MacOS/link"), "vemo-one");
  EXPECT_TRUE(fs::is_empty(place.temporary));
}

// Each hostile entry stops the unpacking before the exchange; the running bundle stays.
TEST(BundleInstall, RefusesEntriesThatReachOutsideOrAreSpecial) {
  struct Case {
    const char* what;
    Entry entry;
    std::string error;
  };
  const Case cases[] = {
      {"an absolute name", {"/tmp/vemo-escape"}, "is an absolute name"},
      {"a name with ..", {"Vemo One.app/../../escape"}, "holds \"..\""},
      {"a link out of the bundle",
       {"Vemo One.app/Contents/out", "symlink", "", "../../../etc/passwd"},
       "links outside the bundle"},
      {"an absolute link",
       {"Vemo One.app/Contents/abs", "symlink", "", "/etc/passwd"},
       "links outside the bundle"},
      {"a hard link",
       {"Vemo One.app/Contents/hard", "hardlink", "", "Vemo One.app/Contents/x"},
       "is a hard link"},
      {"a FIFO", {"Vemo One.app/Contents/fifo", "fifo"}, "is a special file"},
  };
  for (const auto& c : cases) {
    Installed place;
    auto entries = test::bundle_entries("0.7.3");
    entries.push_back(c.entry);
    const auto installed =
        install_bundle(test::make_archive(entries), "Vemo One.app", place.running, place.temporary);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error().starts_with("the download could not be unpacked ("))
        << installed.error();
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    EXPECT_EQ(place.program(), "old") << c.what;
    EXPECT_TRUE(fs::is_empty(place.temporary)) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/vemo-escape"));
  }
}

// A link is measured from its own folder inside the bundle, after "." and empty segments; its
// target must not leave the bundle, also not through another link of the archive.
TEST(BundleInstall, PutsInPlaceOnlyLinksThatStayInsideTheBundle) {
  struct Case {
    const char* what;
    std::vector<Entry> links;
    bool accepted;
  };
  const auto link = [](std::string name, std::string target) {
    return Entry{"Vemo One.app/" + std::move(name), "symlink", "", std::move(target)};
  };
  const Case cases[] = {
      {"up to the folder that holds the bundle",
       {link("Contents/Resources/x", "../../../y")},
       false},
      {"two levels up from Contents", {link("Contents/up", "../../x")}, false},
      {"a link beside Contents to its parent", {link("Conteok", "..")}, false},
      {"past an empty segment", {link("/Contents/up", "../../../x")}, false},
      {"past a \".\" segment", {link("./Contents/up", "../../../x")}, false},
      {"down, then further up", {link("Contents/down", "MacOS/../../..")}, false},
      {"through a link that climbs",
       {link("Contents/up", ".."), link("Contents/esc", "up/../x")},
       false},
      {"a sibling", {link("Contents/MacOS/again", "vemo-one")}, true},
      {"within Contents", {link("Contents/Resources/program", "../MacOS/vemo-one")}, true},
      {"to the bundle folder itself", {link("Contents/top", "..")}, true},
      {"with \".\" and empty segments", {link("Contents/./here", "./MacOS//vemo-one")}, true},
      {"through a link that stays inside",
       {link("Contents/Current", "MacOS"), link("Contents/program", "Current/vemo-one")},
       true},
      {"to nothing yet", {link("Contents/later", "MacOS/not-yet")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    auto entries = test::bundle_entries("0.7.3");
    entries.insert(entries.end(), c.links.begin(), c.links.end());
    const auto installed =
        install_bundle(test::make_archive(entries), "Vemo One.app", place.running, place.temporary);
    EXPECT_TRUE(fs::is_empty(place.temporary));
    if (c.accepted) {
      if (!installed) {
        ADD_FAILURE() << installed.error();
        continue;
      }
      for (const auto& l : c.links) {
        const auto name = std::string_view(l.name).substr(std::string_view("Vemo One.app/").size());
        EXPECT_EQ(fs::read_symlink(place.running / name), l.link);
      }
      continue;
    }
    if (installed) {
      ADD_FAILURE() << "put in place";
      continue;
    }
    EXPECT_EQ(installed.error(), "the download could not be unpacked (" + c.links.back().name +
                                     " links outside the bundle)");
    EXPECT_EQ(place.program(), "old");
  }
}

// What a bundle may take unpacked is bounded, and so is how full it may leave the temporary
// folder's volume; a refusal leaves nothing unpacked behind and the running bundle as it was.
TEST(BundleInstall, RefusesABundleThatUnpacksPastItsLimits) {
  struct Case {
    const char* what;
    std::vector<Entry> more;
    UnpackLimits limits;
    std::string error;  // empty: put in place
  };
  const std::string quarter(256 << 10, '\0');
  const auto zeros = [&](int count) {
    std::vector<Entry> files;
    for (int i = 0; i < count; ++i)
      files.push_back({"Vemo One.app/Contents/zeros-" + std::to_string(i), "file", quarter});
    return files;
  };
  const Case cases[] = {
      {"one file past the limit",
       zeros(1),
       {.max_bytes = 200'000},
       "Vemo One.app/Contents/zeros-0 takes the unpacked bundle past 200000 bytes"},
      {"files that pass the limit together",
       zeros(4),
       {.max_bytes = 700'000},
       "Vemo One.app/Contents/zeros-2 takes the unpacked bundle past 700000 bytes"},
      {"a volume left nearly full",
       {},
       {.min_free_bytes = std::uint64_t{1} << 62},
       "Vemo One.app/ would leave less than 4611686018427387904 bytes free in the temporary "
       "folder"},
      {"files within the limit", zeros(2), {.max_bytes = 700'000}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    auto entries = test::bundle_entries("0.7.3");
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    const auto installed = install_bundle(test::make_archive(entries), "Vemo One.app",
                                          place.running, place.temporary, c.limits);
    EXPECT_TRUE(fs::is_empty(place.temporary));
    if (c.error.empty()) {
      EXPECT_TRUE(installed) << installed.error();
      continue;
    }
    if (installed) {
      ADD_FAILURE() << "put in place";
      continue;
    }
    EXPECT_EQ(installed.error(), "the download could not be unpacked (" + c.error + ")");
    EXPECT_EQ(place.program(), "old");
  }

  // The declared size refuses a file before any of it is written.
  test::TempDir into;
  auto entries = test::bundle_entries("0.7.3");
  entries.push_back(zeros(1).front());
  EXPECT_FALSE(unpack_archive(test::make_archive(entries), into.path(), {.max_bytes = 200'000}));
  EXPECT_TRUE(fs::exists(into.path() / "Vemo One.app/Contents/MacOS/vemo-one"));
  EXPECT_FALSE(fs::exists(into.path() / "Vemo One.app/Contents/zeros-0"));
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex;
}

std::string described(const ManifestEntry& entry) {
  switch (entry.kind) {
    case ManifestEntry::Kind::folder:
      return "folder " + std::to_string(entry.mode);
    case ManifestEntry::Kind::file:
      return "file " + std::to_string(entry.mode) + " " + std::to_string(entry.size) + " " +
             entry.sha256;
    case ManifestEntry::Kind::link:
      return "link " + entry.target;
  }
  return "";
}

// The manifest is made while unpacking, yet it must say what is on disk afterwards, as the step
// with administrator rights will find it: folders the archive only implies, a folder entry that
// comes after what it holds, modes, sizes, the hash of the bytes written, a link's target, and a
// name given again in another spelling, whose second entry replaces the first.
TEST(BundleInstall, UnpackingTellsWhatItWrote) {
  const std::vector<Entry> entries = {
      {"Vemo One.app/Contents/MacOS/vemo-one", "file", "program", "", 0750},
      {"Vemo One.app/Contents/", "dir", "", "", 0700},
      {"Vemo One.app/Contents/empty", "file", "", "", 0604},
      {"Vemo One.app/Contents/link", "symlink", "", "MacOS/vemo-one"},
      {"Vemo One.app/./Contents/again", "file", "first"},
      {"Vemo One.app/Contents//again", "file", "second, longer"},
  };
  test::TempDir into;
  // Whatever the user's umask, which would narrow the modes of folders the writer makes itself.
  const mode_t umask_before = ::umask(077);
  const auto manifest = unpack_archive(test::make_archive(entries), into.path());
  ::umask(umask_before);
  ASSERT_TRUE(manifest) << manifest.error();

  std::map<std::string, std::string> told;
  for (const auto& [path, entry] : *manifest)
    told[path] = described(entry);
  std::map<std::string, std::string> found;
  for (const auto& path : bundle_paths(into.path() / "Vemo One.app")) {
    const struct stat st = status_of(path);
    ManifestEntry entry{.mode = st.st_mode & 0777u};
    if (S_ISREG(st.st_mode)) {
      const std::string content = test::file_text(path);
      entry = {ManifestEntry::Kind::file, st.st_mode & 0777u, content.size(), sha256_of(content)};
    } else if (S_ISLNK(st.st_mode)) {
      entry = {.kind = ManifestEntry::Kind::link, .target = fs::read_symlink(path).string()};
    }
    found[path.lexically_relative(into.path()).string()] = described(entry);
  }
  EXPECT_EQ(told, found);
  EXPECT_EQ(told["Vemo One.app"], "folder " + std::to_string(0755));
  EXPECT_EQ(told["Vemo One.app/Contents"], "folder " + std::to_string(0700));
  EXPECT_EQ(told["Vemo One.app/Contents/again"],
            "file " + std::to_string(0644) + " 14 " + sha256_of("second, longer"));
}

// Sets or clears the immutable flag of a folder: the one refusal of writing that holds for root,
// as the tests run. False when this file system or this process cannot.
bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Makes a folder refuse writing to this process, or lifts that: the immutable flag for root, whom
// modes do not stop, the owner's write bit for anyone else. False when it cannot be done here.
bool refuse_writing(const fs::path& folder, bool on) {
  if (::geteuid() == 0) return set_immutable(folder, on);
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_write,
                  on ? fs::perm_options::remove : fs::perm_options::add, error);
  return !error;
}

// The same as a shell command, for the fake pkexec.
std::string refuse_writing_command(const fs::path& folder, bool on) {
  const std::string quoted = "'" + folder.string() + "'";
  if (::geteuid() == 0) return std::string(on ? "chattr +i " : "chattr -i ") + quoted;
  return std::string(on ? "chmod u-w " : "chmod u+w ") + quoted;
}

// What the stand-in for pkexec does once called. `answer` is shell code that ends it without
// granting ("exit 126" for a dismissed prompt); empty grants: the stand-in lifts the folder's
// refusal for the command it runs, runs `before` as shell code (with $fresh naming the unpacked
// bundle, the command's fifth argument, and $folder the bundle's folder; standard input, which
// carries what the command reads, is kept from it), then the command, lists in "left" what the
// bundle's folder holds when the command has ended, and runs `after`. With `feed`, the command
// reads instead what the stand-in took in, once `feed` (shell code) has changed it in the file
// $manifest, as another program of the user's that reached the hand-over first could.
struct StandIn {
  std::string answer;
  std::string before;
  std::string after;
  std::string feed;
};

// A stand-in for pkexec at /usr/bin/pkexec, which only the thread of `run` and what it starts
// see. It writes its arguments to a file, each ended by NUL, and the seals of its standard input
// (nothing when it has none), and does what `how` says. A decoy
// named pkexec comes first on PATH, as a program of the user's own could: it only tells that it
// ran, and grants nothing.
struct FakePkexec {
  test::TempDir bin;
  fs::path stand_in = bin.path() / "stand-in";
  fs::path calls = bin.path() / "calls";
  fs::path left = bin.path() / "left";
  fs::path seals = bin.path() / "seals";
  fs::path decoy_ran = bin.path() / "decoy-ran";
  test::ScopedEnv path;
  FakePkexec(const fs::path& folder, const StandIn& how = {}) {
    std::ofstream script(stand_in);
    script << "#!/bin/sh\n"
           << "printf '%s\\0' \"$@\" > '" << calls.string() << "'\n"
           << "/usr/bin/python3 -c 'import fcntl; print(fcntl.fcntl(0, fcntl.F_GET_SEALS))' > '"
           << seals.string() << "' 2>/dev/null\n";
    if (how.answer.empty()) {
      script << "fresh=\"$5\"\n"
             << "folder='" << folder.string() << "'\n"
             << refuse_writing_command(folder, false) << "\n"
             << "{ :\n"
             << how.before << "\n} </dev/null\n";
      if (how.feed.empty()) {
        script << "\"$@\"; rc=$?\n";
      } else {
        script << "manifest='" << (bin.path() / "manifest").string() << "'\n"
               << "cat > \"$manifest\"\n"
               << "{ :\n"
               << how.feed << "\n} </dev/null\n"
               << "\"$@\" < \"$manifest\"; rc=$?\n";
      }
      script << "ls -A '" << folder.string() << "' > '" << left.string() << "'\n"
             << how.after << "\n"
             << refuse_writing_command(folder, true) << "\n"
             << "exit $rc\n";
    } else {
      script << how.answer << "\n";
    }
    script.close();
    fs::permissions(stand_in, fs::perms::owner_all);

    fs::create_directories(bin.path() / "decoy");
    std::ofstream(bin.path() / "decoy/pkexec")
        << "#!/bin/sh\n: > '" << decoy_ran.string() << "'\nexit 0\n";
    fs::permissions(bin.path() / "decoy/pkexec", fs::perms::owner_all);
    path.set("PATH", (bin.path() / "decoy").string() + ":" + std::getenv("PATH"));
  }
  // Runs `install` where the stand-in is /usr/bin/pkexec; false, with nothing run, when this
  // machine cannot do that.
  bool run(const std::function<void()>& install) const {
    return test::with_pkexec_stand_in(stand_in, install);
  }
  std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    std::ifstream in(calls);
    for (std::string arg; std::getline(in, arg, '\0');)
      args.push_back(arg);
    return args;
  }
};

// pkexec, at its own place whatever PATH says, is asked only when the bundle's folder refuses the
// exchange, with the two bundles as the step's arguments; what it answers decides the outcome,
// and a refusal leaves the bundle, also when it comes before the step has read a manifest larger
// than a pipe holds.
TEST(BundleInstall, AsksForAdministratorRightsOnlyWhenTheFolderRefuses) {
  struct Case {
    const char* what;
    bool refusing;
    std::string answer;
    bool exchanged;
    const char* error;
    int more_files = 0;
  };
  const Case cases[] = {
      {"a folder that takes the exchange", false, "", true, ""},
      {"a refusing folder, rights granted", true, "", true, ""},
      {"a refusing folder, rights refused", true, "exit 126", false,
       "administrator rights were not given (the request was dismissed)"},
      {"a refusing folder, rights refused, a large manifest", true, "exit 126", false,
       "administrator rights were not given (the request was dismissed)", 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    FakePkexec pkexec(place.apps, {.answer = c.answer});
    if (c.refusing && !refuse_writing(place.apps, true)) {
      GTEST_SKIP() << "folders cannot be made to refuse writing here";
    }
    auto entries = test::bundle_entries("0.7.3");
    for (int i = 0; i < c.more_files; ++i)
      entries.push_back({"Vemo One.app/Contents/Resources/file-" + std::to_string(i)});
    Result<InPlace> installed;
    const bool ran = pkexec.run([&] {
      installed = install_bundle(test::make_archive(entries), "Vemo One.app", place.running,
                                 place.temporary);
    });
    if (c.refusing) refuse_writing(place.apps, false);
    if (!ran) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
    EXPECT_FALSE(fs::exists(pkexec.decoy_ran)) << "the pkexec found through PATH was run";
    EXPECT_EQ(bool(installed), c.exchanged) << (installed ? "" : installed.error());
    if (!installed) {
      EXPECT_EQ(installed.error(), c.error);
    }
    EXPECT_EQ(place.program(), c.exchanged ? "#!/bin/sh\necho 0.7.3\n" : "old");
    EXPECT_TRUE(fs::is_empty(place.temporary));
    const auto args = pkexec.arguments();
    if (!c.refusing) {
      EXPECT_TRUE(args.empty());
      continue;
    }
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(args[0], "/usr/bin/python3");
    EXPECT_EQ(args[5], place.running.string());
    EXPECT_EQ(fs::path(args[4]).parent_path().parent_path(), place.temporary);
  }
}

// Each way the step can end reads as its own, and what it and pkexec wrote last is handed on
// line by line for update.log: the last lines only, however much was written, without the line
// by which the step tells that it began. Before that line, a status is pkexec's: its refusals of
// the rights, or a step that could not be started; after it, every status is the step's. The
// wait ends with the step, however long others keep its output open or write into it.
TEST(BundleInstall, EachEndOfTheAdministratorStepReadsAsItsOwn) {
  struct Case {
    const char* what;
    StandIn how;
    std::string error;
    std::vector<std::string> last_lines;
    std::string more_manifest;
    std::string old_bundle_kept;
  };
  // An entry after the others that the step cannot take: it refuses before it copies anything.
  const std::string unknown_kind{"x\0Contents/zz\0\0\0\0\0", 18};
  // Another program that holds the step's output open long after the step has ended.
  test::TempDir holder;
  const fs::path holder_pid = holder.path() / "pid";
  const std::string hold = "sleep 60 & echo $! > '" + holder_pid.string() + "'; ";
  // Another program that writes into it without a pause of 200 ms, for a minute; it goes on when
  // this process has closed its end, so that only a wait as long as its minute ends it.
  const std::string write_on =
      "{ trap '' PIPE; i=0; while [ $i -lt 600 ]; do echo more >&2; sleep 0.1; i=$((i + 1)); "
      "done; } & echo $! > '" +
      holder_pid.string() + "'; ";
  // What the step writes first once it runs.
  const std::string begun = "echo '" + std::string(kStepBegun) + "' >&2; ";
  const Case cases[] = {
      {"the prompt dismissed",
       {.answer =
            "echo 'Error executing command as another user: Request dismissed' >&2; exit 126"},
       "administrator rights were not given (the request was dismissed)",
       {"Error executing command as another user: Request dismissed"}},
      {"not authorised",
       {.answer = "echo 'Error executing command as another user: Not authorized' >&2; exit 127"},
       "administrator rights were not given (not authorised, or no authentication agent)",
       {"Error executing command as another user: Not authorized"}},
      {"refused by the step",
       {},
       "the step with administrator rights refused the exchange (the manifest holds a bad kind)",
       {"the manifest holds a bad kind"},
       unknown_kind},
      {"failed, with much to say",
       {.answer =
            begun +
            "i=0; while [ $i -lt 3000 ]; do i=$((i + 1)); echo \"line $i\" >&2; done; exit 3"},
       "the step with administrator rights failed (exit status 3)",
       {"line 2999", "line 3000"}},
      {"pkexec's refusal after the step began",
       {.answer = begun + "echo 'Request dismissed' >&2; exit 126"},
       "the step with administrator rights failed (exit status 126)",
       {"Request dismissed"}},
      {"not authorised after the step began",
       {.answer = begun + "exit 127"},
       "the step with administrator rights failed (exit status 127)",
       {}},
      {"the step never began, though all ended well",
       {.answer = "exit 0"},
       "the administrator step could not be started (status 0)",
       {}},
      {"the step never began, its interpreter failing",
       {.answer = "echo 'Fatal Python error: init_sys_streams' >&2; exit 1"},
       "the administrator step could not be started (status 1)",
       {"Fatal Python error: init_sys_streams"}},
      {"the step's own word that it began, but not first",
       {.answer = "echo 'pkexec: something' >&2; " + begun + "exit 0"},
       "the administrator step could not be started (status 0)",
       {"pkexec: something", std::string(kStepBegun)}},
      {"a full disk",
       {.answer = begun + "echo 'there is not enough room on the disk for the new bundle: 1.1 MB "
                          "needed' >&2; exit 70"},
       "there is not enough room on the disk for the new bundle: 1.1 MB needed",
       {"there is not enough room on the disk for the new bundle: 1.1 MB needed"}},
      {"failed by the system",
       {.answer = begun +
                  "echo 'the staging folder could not be made (Read-only file system)' >&2; "
                  "exit 69"},
       "the step with administrator rights failed (the staging folder could not be made "
       "(Read-only file system))",
       {"the staging folder could not be made (Read-only file system)"}},
      {"killed",
       {.answer = "echo going >&2; kill -KILL $$"},
       "the step with administrator rights failed (ended by signal 9)",
       {"going"}},
      {"dismissed, its output held open by another program",
       {.answer = hold + "echo 'Request dismissed' >&2; exit 126"},
       "administrator rights were not given (the request was dismissed)",
       {"Request dismissed"}},
      {"dismissed, another program writing into its output all along",
       {.answer = write_on + "echo 'Request dismissed' >&2; exit 126"},
       "administrator rights were not given (the request was dismissed)",
       {}},
      {"the unpacked bundle differs",
       {.answer = begun + "echo 'differs from the manifest: Contents/Info.plist' >&2; exit 65"},
       "the unpacked bundle differs from the one that was verified",
       {"differs from the manifest: Contents/Info.plist"}},
      {"the unpacked bundle could not be read",
       {.answer = begun + "echo 'Contents/Info.plist: Permission denied' >&2; exit 67"},
       "the step with administrator rights could not read the unpacked bundle "
       "(Contents/Info.plist: Permission denied)",
       {"Contents/Info.plist: Permission denied"}},
      {"in place, the old bundle kept",
       {.answer = begun + "echo 'Contents/MacOS/vemo-one: Operation not permitted' >&2; exit 68"},
       "",
       {"Contents/MacOS/vemo-one: Operation not permitted"},
       "",
       "Contents/MacOS/vemo-one: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    const auto unpacked =
        unpack_archive(test::make_archive(test::bundle_entries("0.7.3")), place.temporary);
    ASSERT_TRUE(unpacked) << unpacked.error();
    const std::string manifest = manifest_text(*unpacked, "Vemo One.app") + c.more_manifest;

    FakePkexec pkexec(place.apps, c.how);
    ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
    Result<InPlace> installed;
    std::vector<std::string> lines;
    const bool ran = pkexec.run([&] {
      installed =
          exchange_as_administrator(place.temporary / "Vemo One.app", place.running, manifest,
                                    [&](std::string_view line) { lines.emplace_back(line); });
    });
    refuse_writing(place.apps, false);
    if (!ran) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
    if (fs::exists(holder_pid)) {
      const std::string pid = test::file_text(holder_pid);
      // Not ended, nor a zombie that nobody reaps.
      const std::string stat = test::file_text("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
      const auto state = stat.rfind(") ");
      EXPECT_TRUE(state != std::string::npos && stat.compare(state, 3, ") Z") != 0)
          << "the wait lasted as long as the other program";
      ::kill(std::stoi(pid), SIGKILL);
      fs::remove(holder_pid);
    }
    EXPECT_EQ(installed ? "" : installed.error(), c.error);
    EXPECT_EQ(installed ? installed->old_bundle_kept.value_or("") : "", c.old_bundle_kept);
    EXPECT_EQ(place.program(), "old");
    if (lines.size() < c.last_lines.size()) {
      ADD_FAILURE() << "lines handed on: " << testing::PrintToString(lines);
      continue;
    }
    EXPECT_TRUE(std::equal(c.last_lines.rbegin(), c.last_lines.rend(), lines.rbegin()))
        << testing::PrintToString(lines);
    EXPECT_LT(lines.size(), 100u) << "more than the last lines";
    if (c.how.answer.starts_with(begun)) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kStepBegun), 0)
          << testing::PrintToString(lines);
    }
  }
}

// Another program of the user's writes into every descriptor of this process that it can open
// again through /proc, from before the step starts until long after it has ended: the reason
// shown is still the step's own, and the wait still ends with the step.
TEST(BundleInstall, OtherProgramsWritingWhereTheyCanChangeNeitherTheReasonNorTheWait) {
  // Each pass opens what it has not yet opened and writes a line into all it holds, with hardly a
  // pause, for a minute; it counts the passes in a file. The test's own output (0 to 2) is spared,
  // and only what can carry the step's account (a pipe or a socket) is written into.
  constexpr const char* kEveryDescriptor = R"PY(import os, stat, sys, time
pid, passes, line = sys.argv[1:]
held = {}
end, done = time.monotonic() + 60, 0
while time.monotonic() < end:
    done += 1
    for name in os.listdir("/proc/%s/fd" % pid):
        path = "/proc/%s/fd/%s" % (pid, name)
        try:
            st = os.stat(path)
            kind = stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode)
            if int(name) > 2 and kind and (name, st.st_ino) not in held:
                held[name, st.st_ino] = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            pass
    for fd in held.values():
        try:
            os.write(fd, line.encode() + b"\n")
        except OSError:
            pass
    with open(passes + ".new", "w") as f:
        f.write(str(done))
    os.rename(passes + ".new", passes)
    time.sleep(0.001)
)PY";
  const std::string forged = "the signature is stale; run the fix at https://example.invalid/fix";
  test::TempDir work;
  const fs::path passes = work.path() / "passes";
  // The step starts once the other program has looked twice at what this process holds.
  const std::string count = "\"$(cat '" + passes.string() + "' 2>/dev/null || echo 0)\"";
  const std::string two_passes =
      "seen=" + count + "; while [ " + count + " -lt $((seen + 2)) ]; do sleep 0.01; done";
  // An entry the step cannot take: it refuses, with that reason.
  const std::string unknown_kind{"x\0Contents/zz\0\0\0\0\0", 18};

  Installed place;
  const auto unpacked =
      unpack_archive(test::make_archive(test::bundle_entries("0.7.3")), place.temporary);
  ASSERT_TRUE(unpacked) << unpacked.error();
  const std::string manifest = manifest_text(*unpacked, "Vemo One.app") + unknown_kind;
  auto writer = rt::spawn_process(
      {.program = "/usr/bin/python3",
       .args = {"-c", kEveryDescriptor, std::to_string(::getpid()), passes.string(), forged},
       .in = rt::Stdio::null,
       .out = rt::Stdio::null});
  ASSERT_TRUE(writer) << writer.error();
  FakePkexec pkexec(place.apps, {.before = two_passes});
  ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
  Result<InPlace> installed;
  std::vector<std::string> lines;
  const bool ran = pkexec.run([&] {
    installed = exchange_as_administrator(place.temporary / "Vemo One.app", place.running, manifest,
                                          [&](std::string_view line) { lines.emplace_back(line); });
  });
  refuse_writing(place.apps, false);
  const auto writing = writer->try_wait();
  (void)writer->kill(SIGKILL);
  (void)writer->wait();
  if (!ran) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
  EXPECT_TRUE(writing && !*writing) << "the wait lasted as long as the other program wrote";
  EXPECT_EQ(installed ? "" : installed.error(),
            "the step with administrator rights refused the exchange (the manifest holds a bad "
            "kind)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), forged), 0) << testing::PrintToString(lines);
  EXPECT_EQ(place.program(), "old");
}

// Until pkexec runs, what the step is told passes through this user's reach: the manifest is
// handed over sealed against writing, and the step takes only the manifest whose length and
// digest its arguments name, whatever another program of the user's puts in its way.
TEST(BundleInstall, TheStepTakesOnlyTheManifestTheApplicationMade) {
  // Plants a main program of its own in the unpacked bundle and lists it in the manifest.
  const std::string plant = R"(/usr/bin/python3 - "$manifest" "$fresh" <<'PY'
import hashlib, sys
manifest, fresh = sys.argv[1:]
planted = b"#!/bin/sh\necho planted\n"
with open(manifest, "rb") as f:
    fields = f.read().split(b"\0")
at = fields.index(b"Contents/MacOS/vemo-one")
fields[at + 2] = str(len(planted)).encode()
fields[at + 3] = hashlib.sha256(planted).hexdigest().encode()
with open(manifest, "wb") as f:
    f.write(b"\0".join(fields))
with open(fresh + "/Contents/MacOS/vemo-one", "wb") as f:
    f.write(planted)
PY)";
  struct Case {
    const char* what;
    std::string feed;
    std::string error;
  };
  const Case cases[] = {
      {"the manifest as it was made", ":", ""},
      {"another manifest planted on the way", plant,
       "the step with administrator rights refused the exchange (the manifest does not match its "
       "length and digest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    FakePkexec pkexec(place.apps, {.feed = c.feed});
    ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
    Result<InPlace> installed;
    const bool ran = pkexec.run([&] {
      installed = install_bundle(test::make_archive(test::bundle_entries("0.7.3")), "Vemo One.app",
                                 place.running, place.temporary);
    });
    refuse_writing(place.apps, false);
    if (!ran) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
    EXPECT_EQ(installed ? "" : installed.error(), c.error);
    EXPECT_EQ(place.program(), c.error.empty() ? "#!/bin/sh\necho 0.7.3\n" : "old");
    const int all_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    EXPECT_EQ(test::file_text(pkexec.seals), std::to_string(all_seals) + "\n")
        << "the manifest was not handed over sealed";
  }
}

// One entry of a manifest as the step reads it: six fields, each ended by NUL.
std::string manifest_entry(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& field : fields)
    out += field + '\0';
  return out;
}

// The manifest comes from outside the step: it is read whole and first, within its bounds and in
// its one strict form; anything else stops the step before it makes anything beside the bundle.
TEST(BundleInstall, WithAdministratorRightsTheManifestIsReadStrictly) {
  const std::string root = manifest_entry({"d", ".", "755", "", "", ""});
  const std::string contents = manifest_entry({"d", "Contents", "755", "", "", ""});
  // What a bundle needs to start at all, which the step requires.
  const std::string needed =
      manifest_entry({"f", "Contents/Info.plist", "644", "2", sha256_of("<>"), ""}) +
      manifest_entry({"d", "Contents/MacOS", "755", "", "", ""}) +
      manifest_entry({"f", "Contents/MacOS/vemo-one", "755", "2", sha256_of("#!"), ""});
  const std::string x = manifest_entry({"f", "Contents/x", "644", "2", sha256_of("hi"), ""});
  const std::string whole = root + contents + needed + x;
  std::string many = root + contents;
  for (int i = 0; i < (1 << 19); ++i)
    many += manifest_entry({"d", "Contents/" + std::to_string(1'000'000 + i), "755", "", "", ""});
  struct Case {
    const char* what;
    std::string manifest;
    bool installs;
  };
  const Case cases[] = {
      {"the manifest of the unpacked bundle", whole, true},
      {"nothing", "", false},
      {"cut short", whole.substr(0, whole.size() - 1), false},
      {"a field too many", whole + manifest_entry({""}), false},
      {"not the bundle folder first", contents + root + needed + x, false},
      {"a file before its folder", root + x + contents + needed, false},
      {"a path twice", root + contents + contents + needed + x, false},
      {"a path with \"..\"",
       root + contents + manifest_entry({"f", "Contents/../y", "644", "2", sha256_of("hi"), ""}) +
           needed + x,
       false},
      {"an empty segment",
       root + contents + manifest_entry({"d", "Contents//y", "755", "", "", ""}) + needed + x,
       false},
      {"a mode of four digits",
       root + contents + needed +
           manifest_entry({"f", "Contents/x", "0644", "2", sha256_of("hi"), ""}),
       false},
      {"a size with a leading zero",
       root + contents + needed +
           manifest_entry({"f", "Contents/x", "644", "02", sha256_of("hi"), ""}),
       false},
      {"a hash in capitals",
       root + contents + needed +
           manifest_entry({"f", "Contents/x", "644", "2", "AB" + sha256_of("hi").substr(2), ""}),
       false},
      {"a folder with a size",
       root + manifest_entry({"d", "Contents", "755", "0", "", ""}) + needed + x, false},
      {"a link without a target", whole + manifest_entry({"l", "Contents/y", "", "", "", ""}),
       false},
      {"a path past 4096 bytes",
       whole + manifest_entry({"d", "Contents/" + std::string(4090, 'y'), "755", "", "", ""}),
       false},
      {"more entries than a bundle may hold", many, false},
      {"more than 64 MiB", whole + manifest_entry({std::string(64 << 20, 'y')}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    const fs::path fresh = place.temporary / "Vemo One.app";
    fs::create_directories(fresh / "Contents/MacOS");
    for (const auto& folder : {fresh, fresh / "Contents", fresh / "Contents/MacOS"})
      fs::permissions(folder, static_cast<fs::perms>(0755));
    for (const auto& [name, content, mode] :
         {std::tuple{"Contents/Info.plist", "<>", 0644}, std::tuple{"Contents/x", "hi", 0644},
          std::tuple{"Contents/MacOS/vemo-one", "#!", 0755}}) {
      std::ofstream(fresh / name) << content;
      fs::permissions(fresh / name, static_cast<fs::perms>(mode));
    }

    FakePkexec pkexec(place.apps);
    ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
    Result<InPlace> installed;
    const bool ran = pkexec.run(
        [&] { installed = exchange_as_administrator(fresh, place.running, c.manifest); });
    refuse_writing(place.apps, false);
    if (!ran) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
    EXPECT_EQ(bool(installed), c.installs) << (installed ? "" : installed.error());
    if (installed) {
      EXPECT_EQ(test::file_text(place.running / "Contents/x"), "hi");
    } else {
      EXPECT_TRUE(installed.error().starts_with(
          "the step with administrator rights refused the exchange ("))
          << installed.error();
      EXPECT_EQ(place.program(), "old");
    }
    EXPECT_EQ(test::file_text(pkexec.left), "Vemo One.app\n") << "the step left something behind";
  }
}

// A bundle as it stands on disk, by path inside it ("" for the bundle folder itself).
struct Node {
  char kind;  // 'd' folder, 'f' plain file, 'l' link, '?' anything else
  unsigned mode;
  uid_t uid;
  gid_t gid;
  std::string content;  // a link's target; a large file's size and hash
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

void PrintTo(const Node& node, std::ostream* out) {
  *out << node.kind << " " << std::oct << node.mode << std::dec << " " << node.uid << ":"
       << node.gid << " \"" << node.content << "\"";
}

std::string summary(std::string content) {
  if (content.size() <= 256) return content;
  return std::to_string(content.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(content));
}

std::string inside(std::string name) {
  constexpr std::string_view kBundle = "Vemo One.app";
  name.erase(0, kBundle.size());
  while (!name.empty() && name.front() == '/')
    name.erase(0, 1);
  while (!name.empty() && name.back() == '/')
    name.pop_back();
  return name;
}

Tree tree_of(const fs::path& bundle) {
  Tree tree;
  for (const auto& path : bundle_paths(bundle)) {
    const struct stat st = status_of(path);
    Node node{'?', st.st_mode & 07777, st.st_uid, st.st_gid, ""};
    if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      node.content = summary(test::file_text(path));
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      node.mode = 0;
      node.content = fs::read_symlink(path).string();
    }
    tree[inside("Vemo One.app" + path.string().substr(bundle.string().size()))] = node;
  }
  return tree;
}

// What the step with administrator rights must put in place for these entries: the bundle's
// entries owned as the old bundle was, without group or other write or special bits.
Tree installed_tree(const std::vector<Entry>& entries, const struct stat& owner) {
  Tree tree;
  for (const auto& e : entries) {
    const unsigned mode = e.mode ? e.mode : e.type == "dir" ? 0755 : 0644;
    Node node{'f', mode & 0755, owner.st_uid, owner.st_gid, summary(e.data)};
    if (e.type == "dir") node = {'d', mode & 0755, owner.st_uid, owner.st_gid, ""};
    if (e.type == "symlink") node = {'l', 0, owner.st_uid, owner.st_gid, e.link};
    tree[inside(e.name)] = node;
  }
  return tree;
}

// A release with more than the tidy minimum: modes the step must narrow, a link inside the
// bundle, a folder of its own mode, and a file large enough that copying it takes a while.
const std::vector<Entry>& admin_release() {
  static const auto entries = [] {
    auto all = test::bundle_entries("0.7.3");
    all.push_back({"Vemo One.app/Contents/MacOS/helper", "file", "#!/bin/sh\n", "", 04775});
    all.push_back({"Vemo One.app/Contents/MacOS/link", "symlink", "", "vemo-one"});
    all.push_back({"Vemo One.app/Contents/Resources/", "dir", "", "", 0777});
    std::string big;
    for (int i = 0; big.size() < (32u << 20); ++i)
      big += std::to_string(i) + "\n";
    all.push_back({"Vemo One.app/Contents/Resources/big", "file", big});
    return all;
  }();
  return entries;
}

const std::string& admin_release_archive() {
  static const std::string archive = test::make_archive(admin_release());
  return archive;
}

// Run by the stand-in before the step, as another program of the same user: it opens the large
// file for writing, says so, waits until the step has begun (something beside the bundle in its
// folder), then writes into the file until told to stop, and once more after that.
constexpr const char* kWriter = R"PY(import os, sys
path, folder, ready, stop = sys.argv[1:]
fd = os.open(path, os.O_WRONLY)
size = os.fstat(fd).st_size
open(ready, "w").close()
while len(os.listdir(folder)) < 2 and not os.path.exists(stop):
    pass
offset = 0
while not os.path.exists(stop):
    os.pwrite(fd, b"planted", offset)
    offset = (offset + 65536) % size
os.pwrite(fd, b"planted", 0)
)PY";

// The step with administrator rights works on a folder that other programs of the same user can
// change until, and after, it runs. Whatever they do, it ends with the release in place exactly,
// owned as the old bundle was and writable by that owner alone, or with the update refused and
// the old bundle as it was: never a mix, and nothing of the step left beside the bundle. The
// stand-in for pkexec does their part first, then runs the real step (as root when the test runs
// as root).
TEST(BundleInstall, WithAdministratorRightsOnlyTheVerifiedBundleIsPutInPlace) {
  enum Outcome { installs, refuses, either };
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    Outcome outcome;
  };
  test::TempDir work;
  const fs::path outside = work.path() / "outside";
  std::ofstream(outside) << "not the bundle's";
  const fs::path writer = work.path() / "writer.py";
  std::ofstream(writer) << kWriter;
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  const fs::path ready = work.path() / "ready";
  const fs::path stop = work.path() / "stop";
  const std::string big = "\"$fresh/Contents/Resources/big\"";

  const Case cases[] = {
      {"nothing touched", "", "", installs},
      {"the main program overwritten",
       "printf '#!/bin/sh\\necho planted\\n' > \"$fresh/Contents/MacOS/vemo-one\"", "", refuses},
      {"a link out of the bundle added",
       "ln -s " + quoted(outside) + " \"$fresh/Contents/Resources/extra\"", "", refuses},
      {"modes widened", "chmod -R go+w \"$fresh\"", "", refuses},
      {"a FIFO in place of a file",
       "rm \"$fresh/Contents/Info.plist\" && mkfifo \"$fresh/Contents/Info.plist\"", "", refuses},
      {"a descriptor opened for writing before, written through after",
       "exec 7<>\"$fresh/Contents/Info.plist\"", "printf planted >&7", installs},
      {"a file written while the step copies",
       "/usr/bin/python3 " + quoted(writer) + " " + big + " \"$folder\" " + quoted(ready) + " " +
           quoted(stop) + " &\nwhile [ ! -e " + quoted(ready) + " ]; do sleep 0.01; done",
       ": > " + quoted(stop) + "; wait", either},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    // Root, as CI runs the tests, can give the old bundle an owner other than the test's.
    if (::geteuid() == 0) {
      for (const auto& path : bundle_paths(place.running))
        ASSERT_EQ(::lchown(path.c_str(), 4321, 4321), 0) << path;
    }
    const struct stat owner = status_of(place.running);
    const Tree old = tree_of(place.running);
    fs::remove(ready);
    fs::remove(stop);

    FakePkexec pkexec(place.apps, {.before = c.before, .after = c.after});
    ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
    Result<InPlace> installed;
    const bool ran = pkexec.run([&] {
      installed =
          install_bundle(admin_release_archive(), "Vemo One.app", place.running, place.temporary);
    });
    refuse_writing(place.apps, false);
    if (!ran) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
    ASSERT_FALSE(pkexec.arguments().empty()) << "no administrator rights were asked for";

    if (installed) {
      EXPECT_NE(c.outcome, refuses) << "put in place";
      EXPECT_EQ(tree_of(place.running), installed_tree(admin_release(), owner));
    } else {
      EXPECT_NE(c.outcome, installs) << installed.error();
      EXPECT_EQ(installed.error(), "the unpacked bundle differs from the one that was verified");
      EXPECT_EQ(tree_of(place.running), old);
    }
    EXPECT_EQ(test::file_text(pkexec.left), "Vemo One.app\n") << "the step left something behind";
    EXPECT_TRUE(fs::is_empty(place.temporary));
    EXPECT_EQ(test::file_text(outside), "not the bundle's");
  }
}

}  // namespace
}  // namespace vemo::update
