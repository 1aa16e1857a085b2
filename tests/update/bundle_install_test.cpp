// Unpacking and the one-step bundle exchange, on bundles in a test folder.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "update/archive_test_support.hpp"
#include "update/bundle_install.hpp"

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
    std::ofstream(running / "Contents/MacOS/vemo-one") << "old";
  }
  std::string program() const { return test::file_text(running / "Contents/MacOS/vemo-one"); }
};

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

// A stand-in for pkexec, first on PATH: it writes its arguments to a file, one a line, then does
// what the case says: "grant" lifts the folder's refusal for the command it runs, "deny" ends as
// a dismissed prompt does. With "grant", `before` runs first (as shell code, with $fresh naming
// the unpacked bundle, the next-to-last argument), and "left" records whether anything was still
// at $fresh when the command ended.
struct FakePkexec {
  test::TempDir bin;
  fs::path calls = bin.path() / "calls";
  fs::path left = bin.path() / "left";
  test::ScopedEnv path;
  FakePkexec(const std::string& answer, const fs::path& folder, const std::string& before = "") {
    const fs::path program = bin.path() / "pkexec";
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$@\" > '" << calls.string() << "'\n";
    if (answer == "grant") {
      script << "eval fresh=\\\"\\${$(($# - 1))}\\\"\n"
             << refuse_writing_command(folder, false) << "\n"
             << before << "\n"
             << "\"$@\"; rc=$?\n"
             << "if [ -e \"$fresh\" ] || [ -L \"$fresh\" ]; then : > '" << left.string()
             << "'; fi\n"
             << refuse_writing_command(folder, true) << "\n"
             << "exit $rc\n";
    } else {
      script << "exit 126\n";
    }
    script.close();
    fs::permissions(program, fs::perms::owner_all);
    path.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  }
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
};

// pkexec is asked only when the bundle's folder refuses the exchange, with the two bundles as
// its last arguments; what it answers decides the outcome, and a refusal leaves the bundle.
TEST(BundleInstall, AsksForAdministratorRightsOnlyWhenTheFolderRefuses) {
  struct Case {
    const char* what;
    bool refusing;
    const char* answer;
    bool exchanged;
    const char* error;
  };
  const Case cases[] = {
      {"a folder that takes the exchange", false, "grant", true, ""},
      {"a refusing folder, rights granted", true, "grant", true, ""},
      {"a refusing folder, rights refused", true, "deny", false,
       "the exchange with administrator rights did not happen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed place;
    FakePkexec pkexec(c.answer, place.apps);
    if (c.refusing && !refuse_writing(place.apps, true)) {
      GTEST_SKIP() << "folders cannot be made to refuse writing here";
    }
    const auto installed = install_bundle(test::make_archive(test::bundle_entries("0.7.3")),
                                          "Vemo One.app", place.running, place.temporary);
    if (c.refusing) refuse_writing(place.apps, false);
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
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args.front(), "/usr/bin/python3");
    EXPECT_EQ(args.back(), place.running.string());
    EXPECT_EQ(fs::path(args[args.size() - 2]).parent_path().parent_path(), place.temporary);
  }
}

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

// A bundle in a folder of the system belongs to another owner; the user's unpacked bundle, even
// made writable by all and given a link out of it, must end in place owned as the old bundle was,
// writable by that owner alone, and the old bundle, which the user could not remove, must be gone
// by the time the step with administrator rights ends. The file behind the link stays untouched.
TEST(BundleInstall, WithAdministratorRightsTheNewBundleTakesTheOldOwnerAndTheOldOneGoes) {
  Installed place;
  // Root, as CI runs the tests, can give the old bundle an owner other than the test's.
  if (::geteuid() == 0) {
    for (const auto& path : bundle_paths(place.running))
      ASSERT_EQ(::lchown(path.c_str(), 4321, 4321), 0) << path;
  }
  const struct stat old = status_of(place.running);
  const fs::path outside = place.root.path() / "outside";
  std::ofstream(outside) << "not the bundle's";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::group_write | fs::perms::others_read |
                               fs::perms::others_write);
  const struct stat outside_before = status_of(outside);

  FakePkexec pkexec(
      "grant", place.apps,
      "chmod -R go+w \"$fresh\"\nln -s '" + outside.string() + "' \"$fresh/Contents/outside\"");
  ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
  const auto installed = install_bundle(test::make_archive(test::bundle_entries("0.7.3")),
                                        "Vemo One.app", place.running, place.temporary);
  refuse_writing(place.apps, false);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_FALSE(pkexec.arguments().empty()) << "no administrator rights were asked for";
  EXPECT_EQ(place.program(), "#!/bin/sh\necho 0.7.3\n");

  EXPECT_FALSE(fs::exists(pkexec.left)) << "the old bundle outlived the step";
  EXPECT_TRUE(fs::is_empty(place.temporary));
  for (const auto& path : bundle_paths(place.running)) {
    const struct stat st = status_of(path);
    EXPECT_EQ(st.st_uid, old.st_uid) << path;
    EXPECT_EQ(st.st_gid, old.st_gid) << path;
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07022, 0u) << path;
    }
  }
  const struct stat outside_after = status_of(outside);
  EXPECT_EQ(outside_after.st_uid, outside_before.st_uid);
  EXPECT_EQ(outside_after.st_mode, outside_before.st_mode);
}

// The step opens what it settles without blocking and settles only plain files, folders and
// links: a FIFO slipped into the unpacked bundle stops it before the exchange, and it takes the
// half-settled bundle away itself, since the user may no longer be able to.
TEST(BundleInstall, WithAdministratorRightsASpecialFileStopsTheStepBeforeTheExchange) {
  Installed place;
  FakePkexec pkexec("grant", place.apps, "mkfifo \"$fresh/Contents/fifo\"");
  ASSERT_TRUE(refuse_writing(place.apps, true)) << "the folder cannot be made to refuse writing";
  const auto installed = install_bundle(test::make_archive(test::bundle_entries("0.7.3")),
                                        "Vemo One.app", place.running, place.temporary);
  refuse_writing(place.apps, false);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the exchange with administrator rights did not happen");
  EXPECT_EQ(place.program(), "old");
  EXPECT_FALSE(fs::exists(pkexec.left)) << "the unpacked bundle outlived the step";
  EXPECT_TRUE(fs::is_empty(place.temporary));
}

}  // namespace
}  // namespace vemo::update
