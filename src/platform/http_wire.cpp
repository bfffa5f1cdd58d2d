/*
 * Builds the heads of replies and checks header text. BuildHead clears the caller's string, then
 * appends the status line, the handler's fields that pass its filter, the transport's own lines
 * and the blank line; PlainReply formats a whole reply, body included, in one call.
 * CheckHeaderLineEnds carries its progress in its return value, so the only state kept between
 * calls is HttpDate's per-thread text.
 */
#include "platform/http_wire.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace platform::http_internal {

namespace {

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Appends a header value, with line breaks turned into blanks so that no
// value can end the header block or add a line of its own.
void AppendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

// The view points into this thread's buffer, which a call in a later second overwrites, so a
// caller that keeps the text must copy it.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {text, len};
}

std::string_view TrimBlanks(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // On the last item `comma` is npos, and substr(0, npos) takes all that is left.
    if (EqualFold(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::size_t CheckHeaderLineEnds(std::string_view header, std::size_t from) {
  // Steps over each CRLF as a pair. With "A: b\r\n\r\n" from 0, the CR at 4 has its LF, the search
  // goes on at 6, and the CR there follows an LF, so the result is kHeaderEnd.
  for (std::size_t i = header.find_first_of("\r\n", from); i != std::string_view::npos;
       i = header.find_first_of("\r\n", i + 2)) {
    if (header[i] == '\n') return kBadLineEnd;  // a CRLF's LF is passed over
    if (i + 1 == header.size()) return i;
    if (header[i + 1] != '\n') return kBadLineEnd;
    if (i == 0 || header[i - 1] == '\n') return kHeaderEnd;
  }
  return header.size();
}

// `extra_header` goes in as it stands: it must be empty or whole lines, each with its own CRLF.
std::string PlainReply(int status, std::string_view text, std::string_view extra_header) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n{}"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), extra_header, text.size(), text);
}

void BuildHead(const Response& resp, bool head_request, bool close, int version, std::string& out) {
  out.clear();
  const int status = resp.status;
  out += "HTTP/1.1 ";
  // One digit per place, so 404 gives '4', '0', '4' and the blank before the reason.
  char digits[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), ' '};
  out.append(digits, 4);
  std::string_view reason = StatusText(status);
  if (reason.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out += reason;
  }
  out += "\r\n";

  bool has_date = false;
  bool has_nosniff = false;
  for (const auto& field : resp.headers) {
    // A field with a bad name is dropped whole, while a bad value is only cleaned.
    if (!ValidHeaderName(field.name) || EqualFold(field.name, "Content-Length") ||
        EqualFold(field.name, "Transfer-Encoding") || EqualFold(field.name, "Connection")) {
      continue;
    }
    if (EqualFold(field.name, "Date")) has_date = true;
    if (EqualFold(field.name, "X-Content-Type-Options")) has_nosniff = true;
    out += field.name;
    out += ": ";
    AppendHeaderValue(out, field.value);
    out += "\r\n";
  }

  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  // A HEAD reply with an empty body gets no length, since a 0 would be announced as the size GET
  // would send.
  if (body_allowed && (!head_request || !resp.body.empty())) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  // No reply may be read as another type than the one it declares.
  if (!has_nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  if (close) {
    // HTTP/1.1 connections persist by default, so only 1.0 clients (version 10) need keep-alive
    // spelled out.
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace platform::http_internal
