#include "gateway_pages.hpp"

#include "tarn/client/tunnel_link.hpp"
#include "tarn/tunnel/tunnel_error.hpp"

#include <fmt/format.h>

namespace tarn::client::detail {

namespace {

// A browser asks for HTML first; WebDAV clients and scripts do not.
bool wants_html(std::string_view accept) {
  return accept.find("text/html") != std::string_view::npos;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kStyle =
    "body{font:16px/1.5 system-ui,sans-serif;max-width:44em;margin:3em auto;padding:0 "
    "1em;color:#222}"
    "h1{font-size:1.3em}pre{white-space:pre-wrap;background:#f4f4f4;padding:.8em;border-radius:4px}"
    ".why{color:#666}";

}  // namespace

OwnPage failure_page(const Error& error, std::string_view accept, const FailureHints& hints) {
  OwnPage page;
  std::string headline;
  std::string hint = hints.unreachable;
  switch (refusal_of(error)) {
    case DeviceRefusal::not_paired:
      page.status = 403;
      headline = "the device does not accept this computer: it is not paired with it";
      hint = hints.not_paired;
      break;
    case DeviceRefusal::busy:
      page.status = 503;
      headline = "the device is busy and turned the connection away; try again in a moment";
      hint.clear();
      page.headers.emplace_back("Retry-After", "5");
      break;
    case DeviceRefusal::other:
      page.status = 502;
      headline = "the device turned the connection away";
      hint.clear();
      break;
    case DeviceRefusal::none:
      page.status = is_silence(error) ? 504 : 502;
      headline = page.status == 504 ? "the device stopped answering" : "the device did not answer";
      if (auto code = error.outer_code(); code == tunnel::TunnelErrc::opening_refused ||
                                          code == tunnel::TunnelErrc::handshake_failed) {
        // It answered, but not as the device paired with: no waiting
        // brings it back.
        page.status = 502;
        headline =
            "the device's key is not the one this computer paired with (it may have changed)";
        hint = hints.key_changed;
      }
      break;
  }
  // Not kept: the next request may find the device back.
  page.headers.emplace_back("Cache-Control", "no-store");
  auto why = error.to_string();
  if (!wants_html(accept)) {
    page.content_type = "text/plain; charset=utf-8";
    page.body = fmt::format("tarn: {}: {}\n", headline, why);
    if (!hint.empty()) page.body += hint + "\n";
    return page;
  }
  page.content_type = "text/html; charset=utf-8";
  page.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>tarn: {0}</title><style>{1}</style></head>\n<body><h1>tarn: {0}</h1>\n"
      "<p class=\"why\">{2}</p>\n",
      escape(headline), kStyle, escape(why));
  if (!hint.empty()) page.body += fmt::format("<pre>{}</pre>\n", escape(hint));
  page.body += "</body></html>\n";
  return page;
}

}  // namespace tarn::client::detail
