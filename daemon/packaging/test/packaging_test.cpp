// The device packaging: the property lists as launchd and the signing tools
// read them, and the packages scripts/package-device builds (from this
// build's tarn_server standing in for the iOS one).
#include "plist.hpp"

#include "tarn/testing/files.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tarn::packaging {
namespace {

namespace fs = std::filesystem;
using tarn::testing::read_file;
using tarn::testing::TempDir;
using testing::Sandbox;

const fs::path kSource = TARN_SOURCE_DIR;
const fs::path kPackaging = kSource / "daemon/packaging";
const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLabel = "local.tarn.daemon";

struct Output {
  int status;
  std::string text;  // standard output and standard error
};

// Runs a shell command of the host to its end.
Output shell(const std::string& command) {
  Output out{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
  int raw = ::pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// The launchd job as it leaves the source tree (the prefix still a
// placeholder) holds what launchd needs to run the daemon for good.
TEST(LaunchdJob, HoldsTheKeysLaunchdNeeds) {
  auto job = read_plist(kPackaging / "local.tarn.daemon.plist.in");
  ASSERT_NE(job, nullptr) << "does not parse";
  EXPECT_EQ(string_at(job.get(), "Label"), kLabel);
  auto args = strings_at(job.get(), "ProgramArguments");
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 1u) << "the daemon reads no command line";
  EXPECT_EQ(args->front(), "@PREFIX@/usr/libexec/tarn_server");
  EXPECT_EQ(bool_at(job.get(), "RunAtLoad"), true);
  EXPECT_EQ(bool_at(job.get(), "KeepAlive"), true);
  auto stderr_path = string_at(job.get(), "StandardErrorPath");
  ASSERT_TRUE(stderr_path);
  EXPECT_EQ(fs::path(*stderr_path).parent_path(), kStorage);
  EXPECT_TRUE(integer_at(job.get(), "Umask"));
}

// What the job's file-creation mask does to what the daemon creates: the
// control socket (bind asks for 0777), the files and folders WebDAV clients
// make (0644 and 0755), and the log files (0666).
TEST(LaunchdJob, TheMaskOpensTheSocketToMobileAndKeepsEverythingElseAsAsked) {
  auto job = read_plist(kPackaging / "local.tarn.daemon.plist.in");
  ASSERT_NE(job, nullptr);
  auto umask = integer_at(job.get(), "Umask");
  ASSERT_TRUE(umask);
  ASSERT_LE(*umask, 0777u);
  auto created = [&](unsigned asked) { return asked & ~static_cast<unsigned>(*umask); };
  // Mobile is neither the socket's owner (root) nor in its group, and needs
  // write permission to connect.
  EXPECT_TRUE(created(0777) & S_IWOTH);
  // The device's apps read what the computer puts on the device.
  EXPECT_EQ(created(0644), 0644u);
  EXPECT_EQ(created(0755), 0755u);
  // Nothing beyond that: the one bit left that breaks neither is masked.
  EXPECT_FALSE(created(0666) & S_IWGRP);
}

TEST(Entitlements, AreExactlyTheFourTheDaemonNeeds) {
  auto entitlements = read_plist(kPackaging / "entitlements.plist");
  ASSERT_NE(entitlements, nullptr) << "does not parse";
  std::vector<std::string> expected = {"com.apple.private.memorystatus",
                                       "com.apple.private.security.no-container",
                                       "com.apple.private.skip-library-validation",
                                       "platform-application"};
  auto keys = keys_of(entitlements.get());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, expected);
  for (const auto& key : expected) EXPECT_EQ(bool_at(entitlements.get(), key.c_str()), true) << key;
}

struct Layout {
  std::string name;
  std::string arch;
  std::string prefix;
};

// Test names show the layout's name, not its bytes.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

const Layout kLayouts[] = {
    {"rootful", "iphoneos-arm", ""},
    {"rootless", "iphoneos-arm64", "/var/jb"},
};

// Both packages, built once for all cases.
class Packages : public ::testing::TestWithParam<Layout> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("packaging");
    auto built = shell(quote(kSource / "scripts/package-device") + " " + quote(TARN_STAND_IN) +
                       " " + quote(dir_->path()));
    build_status_ = built.status;
    build_text_ = built.text;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(build_status_, 0) << build_text_; }

  fs::path deb() const {
    return dir_->path() /
           ("local.tarn.daemon_" + std::string(TARN_VERSION) + "_" + GetParam().arch + ".deb");
  }
  fs::path unpacked() const {
    fs::path out = dir_->path() / (GetParam().name + ".tree");
    if (!fs::exists(out)) {
      auto r = shell("dpkg-deb -x " + quote(deb()) + " " + quote(out));
      EXPECT_EQ(r.status, 0) << r.text;
    }
    return out;
  }
  fs::path control() const {
    fs::path out = dir_->path() / (GetParam().name + ".control");
    if (!fs::exists(out)) {
      auto r = shell("dpkg-deb -e " + quote(deb()) + " " + quote(out));
      EXPECT_EQ(r.status, 0) << r.text;
    }
    return out;
  }
  std::string plist_path() const {
    return GetParam().prefix + "/Library/LaunchDaemons/local.tarn.daemon.plist";
  }

  static TempDir* dir_;
  static int build_status_;
  static std::string build_text_;
};

TempDir* Packages::dir_ = nullptr;
int Packages::build_status_ = -1;
std::string Packages::build_text_;

TEST_P(Packages, DeclareThePackageAndItsArchitecture) {
  std::map<std::string, std::string> expected = {
      {"Package", kLabel}, {"Architecture", GetParam().arch}, {"Version", TARN_VERSION}};
  for (const auto& [field, value] : expected) {
    auto r = shell("dpkg-deb --field " + quote(deb()) + " " + field);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, value + "\n") << field;
  }
  auto info = shell("dpkg-deb --info " + quote(deb()));
  EXPECT_EQ(info.status, 0) << info.text;
  EXPECT_NE(info.text.find(" postinst "), std::string::npos) << info.text;
  EXPECT_NE(info.text.find(" prerm "), std::string::npos) << info.text;
}

// Every file under the layout's prefix, owned by root, launchd's job file
// writable by root alone.
TEST_P(Packages, PlaceTheFilesOfTheirLayout) {
  auto r = shell("dpkg-deb --contents " + quote(deb()));
  ASSERT_EQ(r.status, 0) << r.text;
  std::map<std::string, std::string> files;  // path -> mode and owner
  std::istringstream lines(r.text);
  std::string mode, owner, size, date, time, path;
  while (lines >> mode >> owner >> size >> date >> time >> path) {
    EXPECT_EQ(owner, "root/root") << path;
    if (mode.front() == '-') files[path.substr(1)] = mode;
    if (mode.front() == 'd') {
      // Only the prefix's own folders lie outside it.
      std::string dir = path.substr(1);
      EXPECT_TRUE(dir.starts_with(GetParam().prefix + "/") ||
                  (GetParam().prefix + "/").starts_with(dir))
          << dir;
    }
  }
  const std::string p = GetParam().prefix;
  std::map<std::string, std::string> expected = {
      {p + "/usr/libexec/tarn_server", "-rwxr-xr-x"},
      {plist_path(), "-rw-r--r--"},
  };
  EXPECT_EQ(files, expected);
}

TEST_P(Packages, CarryTheGivenBinaryAndAJobThatRunsIt) {
  fs::path tree = unpacked();
  EXPECT_EQ(
      read_file(tree / (GetParam().prefix.empty() ? "usr" : "var/jb/usr") / "libexec/tarn_server"),
      read_file(TARN_STAND_IN));
  auto job = read_plist(tree / fs::path(plist_path()).relative_path());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(string_at(job.get(), "Label"), kLabel);
  EXPECT_EQ(strings_at(job.get(), "ProgramArguments"),
            std::vector<std::string>{GetParam().prefix + "/usr/libexec/tarn_server"});
  auto source = read_plist(kPackaging / "local.tarn.daemon.plist.in");
  EXPECT_EQ(integer_at(job.get(), "Umask"), integer_at(source.get(), "Umask"));
}

TEST_P(Packages, MaintainerScriptsAreExecutableAndParse) {
  fs::path dir = control();
  for (const char* script : {"postinst", "prerm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    auto r = shell("sh -n " + quote(dir / script));
    EXPECT_EQ(r.status, 0) << script << ": " << r.text;
  }
}

// The maintainer scripts run as dpkg runs them, in a sandbox with a
// launchctl that only records its arguments.
class MaintainerScripts : public Packages {
 protected:
  void SetUp() override {
    Packages::SetUp();
    if (!sandbox_.can_switch_user()) GTEST_SKIP() << "needs root (the scripts chown)";
    fs::path dir = control();
    for (const char* script : {"postinst", "prerm"}) {
      sandbox_.write_file(std::string("/tmp/") + script, read_file(dir / script));
    }
    sandbox_.write_file("/tmp/fake/launchctl", "#!/bin/sh\necho \"$*\" >>/tmp/launchctl.log\n");
    fs::permissions(sandbox_.host("/tmp/fake/launchctl"), fs::perms(0755));
  }
  Sandbox::Output run(const std::string& script, const std::string& action) {
    return sandbox_.run(
        {"/bin/sh", "-c", "PATH=/tmp/fake:$PATH; sh /tmp/" + script + " " + action});
  }
  std::string launchctl_log() { return sandbox_.read_file("/tmp/launchctl.log").value_or(""); }
  struct stat stat_of(const std::string& inside) {
    struct stat st {};
    EXPECT_EQ(::lstat(sandbox_.host(inside).c_str(), &st), 0) << inside;
    return st;
  }

  Sandbox sandbox_;
};

TEST_P(MaintainerScripts, InstallPreparesTheStorageFolderAndLoadsTheJob) {
  // Left by someone who could write the folder before: must not lead the
  // daemon's root-owned writes elsewhere.
  sandbox_.make_dirs(kStorage);
  fs::create_symlink("/tmp/victim", sandbox_.host(kStorage + "/daemon.log"));
  sandbox_.write_file("/tmp/victim", "precious");

  auto r = run("postinst", "configure");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(launchctl_log(), "unload " + plist_path() + "\nload " + plist_path() + "\n");

  struct stat dir = stat_of(kStorage);
  EXPECT_EQ(dir.st_mode & 07777, 01775u);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_gid, 501u);
  for (const char* name : {"daemon.log", "crash.log", "stderr.log"}) {
    struct stat file = stat_of(kStorage + "/" + name);
    EXPECT_TRUE(S_ISREG(file.st_mode)) << name;
    EXPECT_EQ(file.st_mode & 07777, 0644u) << name;
    EXPECT_EQ(file.st_uid, 0u) << name;
  }
  EXPECT_EQ(sandbox_.read_file("/tmp/victim"), "precious");
}

TEST_P(MaintainerScripts, ReinstallKeepsWhatTheDaemonWrote) {
  ASSERT_EQ(run("postinst", "configure").status, 0);
  sandbox_.write_file(kStorage + "/daemon.log", "[INFO] listening on port 28988\n");
  ASSERT_EQ(run("postinst", "configure").status, 0);
  EXPECT_EQ(sandbox_.read_file(kStorage + "/daemon.log"), "[INFO] listening on port 28988\n");
}

TEST_P(MaintainerScripts, RemovalAndUpgradeUnloadTheJobFirst) {
  for (const char* action : {"remove", "upgrade 0.0.9"}) {
    std::filesystem::remove(sandbox_.host("/tmp/launchctl.log"));
    auto r = run("prerm", action);
    EXPECT_EQ(r.status, 0) << action << ": " << r.err;
    EXPECT_EQ(launchctl_log(), "unload " + plist_path() + "\n") << action;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Packages, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Layouts, MaintainerScripts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return info.param.name; });

TEST(PackageDevice, RefusesAMissingBinary) {
  TempDir out("packaging");
  auto r = shell(quote(kSource / "scripts/package-device") + " " + quote(out.path() / "nothing") +
                 " " + quote(out.path()));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.text.find("is not an executable file"), std::string::npos) << r.text;
  EXPECT_TRUE(fs::is_empty(out.path()));
}

}  // namespace
}  // namespace tarn::packaging
