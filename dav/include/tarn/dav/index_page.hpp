// How the handler's HTML index of a collection says what it is.
//
// The index is a small file browser whose script sends WebDAV requests
// (upload, new folder, rename, delete) to the server it came from. The
// computer's gateway serves the device's files and this page from one
// origin, so it lets only this page act as a page of that origin and
// sandboxes every other body: a file's content could otherwise read,
// delete and move the other files. The handler sets this field on its
// index answers (GET and HEAD of a collection) and on nothing else; a
// file's content sets no fields, so no file can pass for an index.
#pragma once

#include <string_view>

namespace tarn::dav {

inline constexpr std::string_view kIndexPageField = "tarn-index-page";
inline constexpr std::string_view kIndexPageValue = "1";

}  // namespace tarn::dav
