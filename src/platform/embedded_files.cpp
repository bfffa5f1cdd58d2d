/*
 * Looks up embedded directories and files by binary search. Open picks one directory's file list
 * out of the sorted root table, and Find and IsDir then search that list, so both levels rely on
 * bytewise path order.
 */
#include "platform/embedded_files.h"

#include <algorithm>
#include <string>

#include "platform/embedded_files_table.h"

namespace platform {

using embedded_internal::EmbeddedRoot;
using embedded_internal::kEmbeddedRoots;

EmbeddedDir EmbeddedDir::Open(std::string_view root) {
  EmbeddedDir dir;
  dir.root_ = root;
  const auto it = std::lower_bound(kEmbeddedRoots.begin(), kEmbeddedRoots.end(), root,
                                   [](const EmbeddedRoot& r, std::string_view p) { return r.path < p; });
  // An unlisted root leaves the file list empty, so later lookups simply miss.
  if (it != kEmbeddedRoots.end() && it->path == root) dir.files_ = it->files;
  return dir;
}

const EmbeddedFile* EmbeddedDir::Find(std::string_view path) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return &*it;
  return nullptr;
}

bool EmbeddedDir::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  // With the slash added, "app" cannot match "apple.js"; the first path not less than the prefix
  // lies in the directory if any does.
  const std::string prefix = std::string(path) + '/';
  const auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::string_view ContentTypeForPath(std::string_view path) { return embedded_internal::ContentTypeFor(path); }

}  // namespace platform
