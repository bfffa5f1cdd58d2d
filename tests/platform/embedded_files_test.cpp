// Tests of the embedded page-file trees, against the small fixture in
// src/platform/testdata/spa/ (hello.txt, sub/bytes.bin, sub/empty.js and a
// hidden file that must stay out).
#include "platform/embedded_files.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(EmbeddedDirTest, FilesAndDirectories) {
  const EmbeddedDir dir = EmbeddedDir::Open("platform/testdata/spa");
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> paths;
  for (const EmbeddedFile& f : dir.files()) paths.emplace_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"hello.txt", "sub/bytes.bin", "sub/empty.js"}));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));

  const EmbeddedFile* hello = dir.Find("hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->data, "hello, embedded\n");
  EXPECT_EQ(hello->content_type, "text/plain; charset=utf-8");

  const EmbeddedFile* bytes = dir.Find("sub/bytes.bin");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->data, std::string_view("\x00\x01\"\\?\?=\xff\xfe\n", 10));  // binary-safe
  EXPECT_EQ(bytes->content_type, "application/octet-stream");
  // An empty file is still found: a non-null entry with empty data, unlike a missing path, which
  // gives nullptr.
  ASSERT_NE(dir.Find("sub/empty.js"), nullptr);
  EXPECT_EQ(dir.Find("sub/empty.js")->data, "");

  // Find takes exact file paths relative to the root, so a directory name or a leading slash finds
  // nothing.
  EXPECT_EQ(dir.Find(".hidden"), nullptr);
  EXPECT_EQ(dir.Find("sub"), nullptr);
  EXPECT_EQ(dir.Find("/hello.txt"), nullptr);
  EXPECT_EQ(dir.Find("missing"), nullptr);

  EXPECT_TRUE(dir.IsDir(""));
  EXPECT_TRUE(dir.IsDir("sub"));
  // A directory must match up to a slash: "su" begins "sub/bytes.bin" but names no directory.
  EXPECT_FALSE(dir.IsDir("su"));
  EXPECT_FALSE(dir.IsDir("hello.txt"));
  EXPECT_FALSE(dir.IsDir("sub/empty.js"));
}

TEST(EmbeddedDirTest, SubdirectoryAndUnknownRoots) {
  // Opening a folder inside the tree makes its paths relative to that folder: "sub/bytes.bin"
  // becomes "bytes.bin".
  const EmbeddedDir sub = EmbeddedDir::Open("platform/testdata/spa/sub");
  ASSERT_EQ(sub.files().size(), 2u);
  EXPECT_EQ(sub.files()[0].path, "bytes.bin");
  EXPECT_EQ(sub.Find("empty.js")->content_type, "text/javascript; charset=utf-8");

  // The root must match exactly: the fixture's parent folder and the fixture's own path with a
  // trailing slash both give an empty tree, not an error.
  for (const char* root : {"platform/testdata", "platform/testdata/spa/", "nowhere/spa", ""}) {
    SCOPED_TRACE(root);
    const EmbeddedDir none = EmbeddedDir::Open(root);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.Find("hello.txt"), nullptr);
    // An empty tree lacks even the root directory that "" names in a filled one.
    EXPECT_FALSE(none.IsDir(""));
  }
}

// Only the last extension of the last path segment counts, in any case: "app.js.map" is JSON, and
// "dir.js/file" has no extension. A name that is all extension, ".js", still gets its type.
TEST(ContentTypeTest, ByExtension) {
  struct Case {
    const char* path;
    const char* want;
  } const cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/app.js", "text/javascript; charset=utf-8"},
      {"A/APP.JS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"readme.txt", "text/plain; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {".js", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentTypeForPath(c.path), c.want);
  }
}

}  // namespace
}  // namespace platform
