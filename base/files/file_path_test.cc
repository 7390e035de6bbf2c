/*
 * Checks the path arithmetic with tables of inputs and expected texts. Each test loops over its
 * rows and streams the input into the failure message, so a failing row names itself. The rows
 * lean towards the edges: the root, empty text, "." and "..", doubled and trailing separators, and
 * names with leading dots.
 */
#include "base/files/file_path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FilePathTest, DirNameAndBaseName) {
  // "//" is the row where trimming leaves a lone separator, so both parts must be the root and not
  // empty text.
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b", "/a", "b"},       {"/a/b/", "/a", "b"},     {"/a//b//", "/a", "b"},
      {"a/b", "a", "b"},         {"a", ".", "a"},          {"/a", "/", "a"},
      {"/", "/", "/"},           {"//", "/", "/"},         {"", ".", ""},
      {".", ".", "."},           {"../x", "..", "x"},      {"/a/b.txt", "/a", "b.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.path).DirName().value(), c.dir) << c.path;
    EXPECT_EQ(FilePath(c.path).BaseName().value(), c.base) << c.path;
  }
}

TEST(FilePathTest, Append) {
  // Joining does not resolve or tidy the component: "../b" stays in the result, and "b/" keeps its
  // trailing separator.
  struct Case {
    const char* path;
    const char* component;
    const char* result;
  } cases[] = {
      {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},     {"/a//", "b/c", "/a/b/c"},
      {"/", "b", "/b"},      {"", "b", "b"},           {".", "b", "b"},
      {"a", "", "a"},        {"a", "../b", "a/../b"},  {"a", "b/", "a/b/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.result)
        << c.path << " + " << c.component;
  }
  EXPECT_EQ(FilePath("/x").Append(FilePath("y")).value(), "/x/y");
}

TEST(FilePathTest, Extensions) {
  struct Case {
    const char* path;
    const char* extension;
    const char* without;
    // Empty for "..", "." and "", because AddExtension finds no name to extend there, although
    // RemoveExtension returns them unchanged.
    const char* replaced_with_pak;
  } cases[] = {
      {"a/b.txt", ".txt", "a/b", "a/b.pak"},
      {"a/b.tar.gz", ".gz", "a/b.tar", "a/b.tar.pak"},
      {"a/b", "", "a/b", "a/b.pak"},
      {"a.d/b", "", "a.d/b", "a.d/b.pak"},
      {".bashrc", "", ".bashrc", ".bashrc.pak"},
      {"a/..b.c", ".c", "a/..b", "a/..b.pak"},
      {"b.", ".", "b", "b.pak"},
      {"b.txt/", ".txt", "b", "b.pak"},
      {"..", "", "..", ""},
      {".", "", ".", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const FilePath path(c.path);
    EXPECT_EQ(path.Extension(), c.extension) << c.path;
    EXPECT_EQ(path.RemoveExtension().value(), c.without) << c.path;
    EXPECT_EQ(path.ReplaceExtension("pak").value(), c.replaced_with_pak) << c.path;
    // The leading dot is optional, so both spellings must agree on the whole table.
    EXPECT_EQ(path.ReplaceExtension(".pak").value(), c.replaced_with_pak) << c.path;
  }
  EXPECT_EQ(FilePath("a.txt").AddExtension("gz").value(), "a.txt.gz");
  EXPECT_EQ(FilePath("a.txt").AddExtension(".gz").value(), "a.txt.gz");
  EXPECT_EQ(FilePath("a.txt").AddExtension("").value(), "a.txt");
  EXPECT_EQ(FilePath("a.txt").ReplaceExtension("").value(), "a");
  // The root's base name is "/", which cannot take an extension, so the result is empty and not
  // "/.x".
  EXPECT_EQ(FilePath("/").AddExtension("x").value(), "");
}

TEST(FilePathTest, AbsoluteComponentsAndParentReferences) {
  // "..b", "c.." and "..." contain two dots in a row but are ordinary names; a search for ".." in
  // the text would wrongly report them as parent references.
  struct Case {
    const char* path;
    bool absolute;
    bool references_parent;
    std::vector<std::string> components;
  } cases[] = {
      {"/a/b", true, false, {"/", "a", "b"}},
      {"a//b/", false, false, {"a", "b"}},
      {"/a/../b", true, true, {"/", "a", "..", "b"}},
      {"..", false, true, {".."}},
      {"a/..b/c..", false, false, {"a", "..b", "c.."}},
      {"a/.../b", false, false, {"a", "...", "b"}},
      {"/", true, false, {"/"}},
      {"", false, false, {}},
  };
  for (const Case& c : cases) {
    const FilePath path(c.path);
    EXPECT_EQ(path.IsAbsolute(), c.absolute) << c.path;
    EXPECT_EQ(path.ReferencesParent(), c.references_parent) << c.path;
    EXPECT_EQ(path.GetComponents(), c.components) << c.path;
  }
  EXPECT_EQ(FilePath("/a//").StripTrailingSeparators().value(), "/a");
  // Trimming stops at length 1, or the root would turn into a relative, empty path.
  EXPECT_EQ(FilePath("/").StripTrailingSeparators().value(), "/");
}

}  // namespace
}  // namespace base
