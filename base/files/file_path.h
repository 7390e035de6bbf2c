// A POSIX file path held as text, with the usual path arithmetic. The operations work
// on the text alone and never touch the file system. A plain value; any thread.
//
// The separator is '/'. Runs of separators count as one, and trailing separators are
// ignored by DirName and BaseName ("/a/b/" has the base name "b").
#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FilePath {
 public:
  static constexpr char kSeparator = '/';
  static constexpr char kExtensionSeparator = '.';
  static constexpr const char* kCurrentDirectory = ".";
  static constexpr const char* kParentDirectory = "..";

  FilePath() = default;
  explicit FilePath(std::string_view path) : path_(path) {}

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  bool IsAbsolute() const { return !path_.empty() && path_[0] == kSeparator; }
  bool EndsWithSeparator() const { return !path_.empty() && path_.back() == kSeparator; }

  // The path with |component| added after one separator ("/a" + "b/c" = "/a/b/c").
  // Appending to "" or "." gives |component| itself; appending "" changes nothing.
  // |component| must be relative: appending an absolute path is a programming error.
  FilePath Append(std::string_view component) const;
  FilePath Append(const FilePath& component) const { return Append(component.value()); }

  // The directory part: "/a/b" -> "/a", "a" -> ".", "/" -> "/", "" -> ".".
  FilePath DirName() const;
  // The last component: "/a/b" -> "b", "/" -> "/", "" -> "".
  FilePath BaseName() const;

  // The last component's extension with its dot: "a/b.tar.gz" -> ".gz". Leading dots
  // of the name do not start an extension: ".bashrc" has none. "" when there is none.
  std::string Extension() const;
  // The path without Extension().
  FilePath RemoveExtension() const;
  // Adds |extension| (with or without its leading dot) after the whole name:
  // "a.txt" + "gz" = "a.txt.gz". An empty |extension| changes nothing. A path whose
  // base name is empty, "." or ".." has no name to extend and gives an empty path.
  FilePath AddExtension(std::string_view extension) const;
  // RemoveExtension, then AddExtension; an empty |extension| only removes.
  FilePath ReplaceExtension(std::string_view extension) const;

  // The components, the root "/" first for an absolute path: "/a//b/" -> "/", "a", "b".
  std::vector<std::string> GetComponents() const;
  // True when any component is "..".
  bool ReferencesParent() const;
  // The path without trailing separators (but "/" stays "/").
  FilePath StripTrailingSeparators() const;

  bool operator==(const FilePath& o) const { return path_ == o.path_; }
  bool operator!=(const FilePath& o) const { return path_ != o.path_; }
  bool operator<(const FilePath& o) const { return path_ < o.path_; }

 private:
  std::string path_;
};

std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
