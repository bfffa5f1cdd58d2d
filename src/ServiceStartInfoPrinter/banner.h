// The human-readable lines the server prints on standard output: the start-up
// banner with the listening port and the management link, one block per
// running service with the URL of each interface, and a line when a service
// stops. It knows nothing of applications: callers hand it plain names.
//
// URLs are written as terminal hyperlinks (OSC 8) where the terminal is known
// to support them; colours follow console_color.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ServiceStartInfoPrinter {

struct InterfaceInfo {
  std::string InterfaceCName;  // display name
  std::string InterfaceEName;  // English name, the last URL segment
};

struct ServiceRunInfo {
  std::string ServiceName;   // display name
  std::string ServiceEName;  // English name, the first URL segment
  std::vector<InterfaceInfo> InterfaceInfos;
};

// Prints the three banner lines (port, port hint, management link).
void PrintInfo(std::string_view addr, int64_t port, std::string_view modalName);
// Prints one service block: a header and one line per interface.
void PrintService(const ServiceRunInfo& info, std::string_view addr, int64_t port);
// Prints the line announcing that a service stopped.
void PrintServiceStopped(std::string_view serviceName, std::string_view serviceEName);

// The texts the three printers write, so that they can be checked without a
// terminal. `timeText` is the time shown in the banner's first line.
std::string FormatInfo(std::string_view addr, int64_t port, std::string_view modalName,
                       std::string_view timeText);
std::string FormatService(const ServiceRunInfo& info, std::string_view addr, int64_t port);
std::string FormatServiceStopped(std::string_view serviceName, std::string_view serviceEName);

// Whether URLs are wrapped as terminal hyperlinks; reads the environment
// (HYPERLINK, TERM_PROGRAM, TERM, VTE_VERSION, WT_SESSION) at every call.
bool supportsHyperlinks();
// The OSC 8 hyperlink of `url` showing `text`, or the bare URL when the
// terminal does not support hyperlinks.
std::string formatHyperlink(std::string_view url, std::string_view text);
// `addr` trimmed of white space, or "localhost" when that leaves nothing.
std::string normalizeHost(std::string_view addr);

// "http://" + host + ":" + port joined with the given path segments the way a
// URL path is joined: segments separated by "/", dot segments resolved,
// characters that may not stand in a path percent-encoded. Empty text when
// the host cannot stand in a URL or a segment holds a broken escape.
std::string JoinURL(std::string_view host, int64_t port, const std::vector<std::string_view>& segments);

}  // namespace ServiceStartInfoPrinter
