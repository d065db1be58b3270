// The Windows side of the platform layer: the access control lists of what
// is made private, programs run to their end, and the console's answers
// when there is none.
#include "tarn/base/platform/console.hpp"
#include "tarn/base/platform/files.hpp"
#include "tarn/base/platform/program.hpp"
#include "tarn/base/platform/user_folders.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <set>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

struct Acl {
  std::set<std::wstring> allowed;  // SIDs of the allowing entries
  bool denies = false;
};

Acl acl_of(const fs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  Acl out;
  DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, DWORD(ERROR_SUCCESS)) << p;
  if (rc != ERROR_SUCCESS) return out;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      out.allowed.insert(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    } else {
      out.denies = true;
    }
  }
  ::LocalFree(sd);
  return out;
}

TEST(PlatformWindows, PrivateThingsAreTheUsersAlone) {
  TempDir dir("platform");
  auto folder = dir.path() / "a" / "tarn";
  ASSERT_TRUE(platform::make_private_directory(folder));
  const std::set<std::wstring> only{current_user_sid(), L"S-1-5-18" /* SYSTEM */,
                                    L"S-1-5-32-544" /* Administrators */};
  // The list read back is the one in force, inherited entries included:
  // the user's own entry, and no one else's but those that can read
  // anything. (Wine keeps no protected flag and no Administrators entry;
  // it shows Everyone on a folder made with the defaults, as the parent.)
  auto private_only = [&](const Acl& acl) {
    if (!acl.allowed.count(current_user_sid()) || acl.denies) return false;
    for (const auto& sid : acl.allowed) {
      if (!only.count(sid)) return false;
    }
    return true;
  };
  EXPECT_FALSE(private_only(acl_of(dir.path())))
      << "the test cannot tell a private folder from another";
  auto acl = acl_of(folder);
  EXPECT_TRUE(private_only(acl));

  ASSERT_TRUE(platform::replace_file(folder / "key", "secret", platform::Access::Owner));
  EXPECT_TRUE(private_only(acl_of(folder / "key")));
  ASSERT_TRUE(platform::replace_file(dir.path() / "unit", "text", platform::Access::Readable));
  EXPECT_FALSE(private_only(acl_of(dir.path() / "unit")));

  auto held = platform::HeldFile::take(folder / "NAME.state");
  ASSERT_TRUE(held && held->has_value());
  EXPECT_TRUE(private_only(acl_of(folder / "NAME.state")));
}

TEST(PlatformWindows, ProgramsRunToTheirEnd) {
  auto said = platform::run_program({"cmd", "/c", "echo", "out"});
  EXPECT_EQ(said.status, 0);
  EXPECT_EQ(said.out, "out\r\n");
  EXPECT_EQ(platform::run_program({"cmd", "/c", "exit", "3"}).status, 3);
  EXPECT_EQ(platform::run_program({"tarn-no-such-program"}).status, -1);
}

TEST(PlatformWindows, TheUsersFoldersAreKnown) {
  auto settings = platform::user_settings_folder();
  auto state = platform::user_state_folder();
  ASSERT_TRUE(settings && state);
  EXPECT_TRUE(settings->is_absolute() && fs::is_directory(*settings)) << settings->string();
  EXPECT_TRUE(state->is_absolute() && fs::is_directory(*state)) << state->string();
  EXPECT_NE(*settings, *state);
}

TEST(PlatformWindows, APipeIsNoTerminal) {
  // ctest reads the test's output through pipes.
  EXPECT_FALSE(platform::is_terminal(stdout));
  EXPECT_FALSE(platform::terminal_columns(stdout));
}

}  // namespace
}  // namespace tarn
