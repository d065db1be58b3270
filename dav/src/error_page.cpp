#include "tarn/dav/error_page.hpp"

#include "handler_impl.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

namespace tarn::dav {

namespace {

constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    "body{max-width:40em;margin:3em auto;padding:0 1em}h1{font-size:1.3em;font-weight:500}"
    "p.why{overflow-wrap:anywhere}nav a{margin-right:1.2em}";

// The folder a target lies in, as the target spells it (percent escapes
// kept): "/Files/a%20b/x.txt" -> "/Files/a%20b/", "/Files/" -> "/".
std::string folder_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash + 1));
}

// The same, decoded, for the link's text; the escapes as they are where
// they do not decode to text.
std::string shown(std::string_view folder) {
  std::string out;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    int hi = i + 2 < folder.size() && folder[i] == '%' ? hex_digit(folder[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit(folder[i + 2]) : -1;
    if (lo >= 0 && hi * 16 + lo >= 0x20 && hi * 16 + lo != 0x7f) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += folder[i];
    }
  }
  return is_valid_utf8(out) ? out : std::string(folder);
}

}  // namespace

bool wants_error_page(std::string_view method, std::string_view accept) {
  return (method == "GET" || method == "HEAD") &&
         accept.find("text/html") != std::string_view::npos;
}

Task<http::Response> error_page_for(std::string_view method, std::string_view accept,
                                    std::string_view target, http::Response response) {
  if (response.status < 400 || !wants_error_page(method, accept)) co_return response;
  auto type = response.headers.get("content-type").value_or("text/plain");
  if (!type.starts_with("text/plain")) co_return response;
  std::string text = fmt::format("{} {}", response.status, http::reason_phrase(response.status));
  if (response.body) {
    auto body = co_await http::read_to_string(*response.body, kErrorPageText);
    if (body && !body->empty()) text = std::move(body).value();
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto up = folder_of(target);
  auto headline = fmt::format("{} {}", response.status, http::reason_phrase(response.status));
  // The text says more than the headline when it gives a reason.
  auto why = text == headline
                 ? std::string()
                 : fmt::format("<p class=\"why\">{}</p>\n", xml_escape(to_display(text)));
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{0}</title><style>{1}</style></head>\n<body><h1>{0}</h1>\n{2}"
      "<nav><a href=\"{3}\">Back to {4}</a>{5}</nav>\n</body></html>\n",
      xml_escape(headline), kStyle, why, xml_escape(up), xml_escape(shown(up)),
      up == "/" ? "" : "<a href=\"/\">The device's root</a>");
  http::Response out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.headers.set("Content-Type", "text/html; charset=utf-8");
  out.headers.remove("content-length");
  if (method != "HEAD") out.body = http::string_body(std::move(page));
  co_return out;
}

}  // namespace tarn::dav
