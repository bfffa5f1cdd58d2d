// The tables behind EmbeddedDir, filled by the source that the build
// generates from the page files (cmake/embed_generate.cmake). Only
// embedded_files.cpp and that generated source include this header.
#pragma once

#include <span>
#include <string_view>

#include "platform/embedded_files.h"

namespace platform::embedded_internal {

// One directory at or below a "spa"/"spa_*" directory, with every file below
// it (paths relative to it), sorted by path.
struct EmbeddedRoot {
  std::string_view path;  // relative to src/
  std::span<const EmbeddedFile> files;
};

// Every embedded directory, sorted by path.
extern const std::span<const EmbeddedRoot> kEmbeddedRoots;

// ASCII case-insensitive suffix test.
constexpr bool HasExtension(std::string_view path, std::string_view ext) {
  if (path.size() < ext.size()) return false;
  const std::string_view tail = path.substr(path.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

constexpr std::string_view ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  // Only the last path element's extension counts.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot);
  for (const Type& t : kTypes) {
    if (ext.size() == t.ext.size() && HasExtension(ext, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace platform::embedded_internal
