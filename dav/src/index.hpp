// The HTML index of a collection: a small file browser. Folders first, then
// files, in natural order; sizes people read, with the exact figure on
// hover; dates in the viewer's time zone; breadcrumbs back to "/"; and,
// with a small inline script, sorting by a click on a column's heading,
// upload (button and drag-and-drop), new folder, rename and delete through
// the same WebDAV requests a client sends (only those the file system
// takes). Readable from 360 px up: below 40em the size and date columns
// narrow, dates wrap under themselves and a row's buttons come over its
// end. Without the script it is a plain page of links.
#pragma once

#include "handler_impl.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarn::dav {

// Whether `a` comes before `b` in a listing: case ignored (ASCII and the
// common Latin, Greek and Cyrillic letters), runs of digits compared by
// their value ("file2" before "file10"); names that tie so are ordered
// by their bytes, so the order is total.
bool natural_less(std::string_view a, std::string_view b);

// "0 bytes", "512 bytes", "1.5 KB", "23 KB", "4.7 GB": one decimal below
// ten, units of 1024.
std::string human_size(std::uint64_t bytes);
// "1,234,567": the exact figure, grouped.
std::string grouped(std::uint64_t n);

// The page for `path`, produced as the server pulls it. The listing is
// read whole first, to be sorted, within the handler's sort limit and
// budget; a listing that exceeds either is sent in the file system's
// order, and the page says so.
std::unique_ptr<http::Body> index_body(std::shared_ptr<Ctx> c, DavPath path,
                                       std::unique_ptr<DirStream> dir);

}  // namespace tarn::dav
