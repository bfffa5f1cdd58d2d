// Read-only file trees compiled into the executable: the page files of every
// plug-in (each plug-in's spa/ directory) and of the console.
//
// The build turns every file below src/ that lies in a directory named "spa"
// or "spa_*" into a string literal and lists them in tables sorted by path;
// the paths are relative to src/ ("core/webapiendexecutorplugin/spa/app.js").
// Files and directories whose names begin with "." are left out. Every
// directory at or below a "spa"/"spa_*" directory can be opened as a tree
// (see cmake/embed.cmake, which also takes further roots besides src/).
// Everything here is constant data: safe to use from any thread, also during
// static initialisation.
#pragma once

#include <span>
#include <string_view>

namespace platform {

struct EmbeddedFile {
  std::string_view path;          // relative to the tree's root, no leading "/"
  std::string_view data;          // the file's bytes
  std::string_view content_type;  // from the file name's extension
};

// A view of the embedded files below one directory.
class EmbeddedDir {
 public:
  // The tree rooted at `root` (relative to src/, no trailing "/"), which must
  // be a "spa"/"spa_*" directory or lie below one. Any other root gives an
  // empty tree.
  static EmbeddedDir Open(std::string_view root);

  // A tree over `files`, whose paths are relative to the tree's root and
  // sorted (e.g. a tree a test builds). The files must outlive the tree.
  explicit EmbeddedDir(std::span<const EmbeddedFile> files) : files_(files) {}
  EmbeddedDir() = default;  // an empty tree

  // The file at `path` (relative to the root, no leading "/"), or nullptr.
  const EmbeddedFile* Find(std::string_view path) const;

  // True when `path` names a directory of the tree ("" is the root, a
  // directory unless the tree is empty).
  bool IsDir(std::string_view path) const;

  // Every file of the tree, sorted by path.
  std::span<const EmbeddedFile> files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::span<const EmbeddedFile> files_;
  std::string_view root_;
};

// The content type served for a file name, by its extension (".js" is
// "text/javascript; charset=utf-8"; unknown ones "application/octet-stream").
std::string_view ContentTypeForPath(std::string_view path);

}  // namespace platform
