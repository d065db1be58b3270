#include "tarn/testing/private_files.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <set>

namespace tarn::testing {

namespace {
std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out(text);
  ::LocalFree(text);
  return out;
}

std::string user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  bool got = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  return got ? sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) : "?";
}
}  // namespace

std::string not_private_because(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "cannot read the access list of " + path.string();
  }
  // The list in force, inherited entries included: the user's own and
  // those of SYSTEM and the Administrators, who can read anything anyway.
  std::string why;
  if (dacl == nullptr) why = "no access list: everyone may read it";
  auto user = user_sid();
  bool users_own = false;
  const std::set<std::string> allowed{user, "S-1-5-18", "S-1-5-32-544"};
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto sid = sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (sid == user) users_own = true;
    if (!allowed.count(sid)) why = "it allows " + sid;
  }
  ::LocalFree(sd);
  if (why.empty() && !users_own) why = "the user has no entry of their own";
  return why;
}

}  // namespace tarn::testing
