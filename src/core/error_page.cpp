/*
 * Builds a constant HTML document around one error text, which goes through the escaper before it
 * is inserted.
 */
#include "core/error_page.h"

namespace core {
namespace {

// Works byte by byte. No byte of a multi-byte UTF-8 character equals one of the five escaped here,
// so Chinese text passes through unchanged. The quotes are covered too, so the result also fits
// inside an attribute value.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string StartFailurePage(std::string_view errorText) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"zh-CN\">\n"
      "<head><meta charset=\"UTF-8\"><title>Dadared — 启动失败</title></head>\n"
      "<body style=\"font-family:sans-serif;padding:40px;\">\n"
      "<h1 style=\"color:#c00;\">Dadared 启动失败</h1>\n"
      "<p>服务未能正常启动，错误原因：</p>\n"
      "<pre style=\"background:#fff0f0;padding:16px;border-radius:8px;\">";
  page += escapeHTML(errorText);
  page +=
      "</pre>\n"
      "</body>\n"
      "</html>";
  return page;
}

}  // namespace core
