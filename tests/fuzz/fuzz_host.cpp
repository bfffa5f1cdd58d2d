// The designer's Host check: a DADARED_ALLOWED_HOSTS value, then a NUL byte
// and a Host field (the setting's first name and a fixed list of fields when
// none is given).
//
// Checked:
//  - a setting either is refused with a message naming an entry of it, or
//    gives names that are plain host names (letters, digits, "-", "_" and
//    dots between labels that are not empty);
//  - every name it gives is allowed as a Host, in any letter case, with a
//    port and with one trailing dot;
//  - a Host field is allowed or not the same way in any letter case, and a
//    field with a path, a scheme, a user or two ports is never allowed
//    (but under ".localhost");
//  - a field holding a byte that no host name, IP literal or port holds (a
//    NUL after an address, say) is never allowed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/designer_hosts.h"
#include "fuzz_check.h"

namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view setting, std::string_view detail) {
  fuzz::Fail("host", what, "setting: " + std::string(setting) + "\n  " + std::string(detail));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool UnderLocalhost(std::string_view field) {
  const std::string up = Upper(field);
  return up.ends_with("LOCALHOST") || up.find("LOCALHOST:") != std::string::npos ||
         up.find("LOCALHOST.") != std::string::npos;
}

bool PlainName(std::string_view n) {
  if (n.empty() || n.front() == '.' || n.back() == '.' || n.find("..") != std::string_view::npos) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// The bytes of host names, IP literals in brackets and ports.
bool FieldBytes(std::string_view f) {
  for (char c : f)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [setting, hostPart] = fuzz::SplitAtNul(in, {});
  const bool hostGiven = in.find('\0') != std::string_view::npos;

  auto names = core::DesignerHosts::ParseSetting(setting);
  if (!names) {
    const std::string msg = names.error().message();
    if (msg.find("DADARED_ALLOWED_HOSTS") == std::string::npos) Fail("refusal without the variable", setting, msg);
    if (fuzz::Debug()) fprintf(stderr, "refused: %s\n", msg.c_str());
    return 0;
  }
  const core::DesignerHosts hosts(*names, "");
  for (const auto& n : *names) {
    if (!PlainName(n)) Fail("a name that is no plain host name", setting, n);
    for (const std::string& field : {n, Upper(n), n + ":8080", n + ".", Upper(n) + ".:1"}) {
      if (!hosts.Allows(field)) Fail("a listed name not allowed", setting, field);
    }
  }

  std::vector<std::string> fields;
  if (hostGiven) fields.emplace_back(hostPart);
  else fields = {"localhost", "a.localhost:80", "[::1]:1", "127.0.0.1", "example.com", "example.com..", ""};
  if (!names->empty()) fields.push_back(names->front());
  for (const auto& f : fields) {
    const bool allowed = hosts.Allows(f);
    if (hosts.Allows(Upper(f)) != allowed) Fail("letter case decides", setting, f);
    if (allowed && !FieldBytes(f)) Fail("a field with a foreign byte allowed", setting, f);
    // (A name under ".localhost" is allowed whatever it holds: no DNS
    // answers for one.)
    for (const std::string& odd : {f + "/x", "http://" + f, "u@" + f, f + ":1:2"}) {
      if (f.empty() || odd == f || (UnderLocalhost(odd) && FieldBytes(odd))) continue;
      if (hosts.Allows(odd)) Fail("an odd Host field allowed", setting, odd);
    }
    if (fuzz::Debug()) fprintf(stderr, "host %s: %s\n", f.c_str(), allowed ? "allowed" : "refused");
  }
  return 0;
}
