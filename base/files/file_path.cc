/*
 * Splits, joins and edits path text, each operation returning a new value and leaving the object
 * unchanged. One helper decides where a path ends without trailing separators, the other where an
 * extension starts. Extension applies the second to BaseName, RemoveExtension cuts what Extension
 * reports, and ReplaceExtension chains removal and adding.
 */
#include "base/files/file_path.h"

#include <ostream>

#include "base/logging.h"

namespace base {

namespace {

// Length of |path| without its trailing separators, keeping a lone leading one.
size_t LengthWithoutTrailingSeparators(std::string_view path) {
  size_t len = path.size();
  while (len > 1 && path[len - 1] == FilePath::kSeparator) --len;
  return len;
}

// Position of the extension's dot in |name|, or npos. Dots at the start of the name
// belong to the name (".bashrc", "..").
size_t ExtensionPosition(std::string_view name) {
  const size_t first_non_dot = name.find_first_not_of(FilePath::kExtensionSeparator);
  if (first_non_dot == std::string_view::npos) return std::string_view::npos;
  const size_t dot = name.rfind(FilePath::kExtensionSeparator);
  // ".bashrc" has its first non-dot at 1 and its last dot at 0, so no extension; "..b.c" has 2 and
  // 3, so its extension starts at 3.
  if (dot == std::string_view::npos || dot < first_non_dot) return std::string_view::npos;
  return dot;
}

}  // namespace

FilePath FilePath::Append(std::string_view component) const {
  DCHECK(component.empty() || component[0] != kSeparator)
      << "Appending the absolute path " << component << " to " << path_;
  if (component.empty()) return *this;
  if (path_.empty() || path_ == kCurrentDirectory) return FilePath(component);
  // |path_| is not empty here and the helper keeps at least one character, so back() is valid.
  // "/a//" shrinks to "/a" and gains a separator; "/" gains none.
  std::string out(path_, 0, LengthWithoutTrailingSeparators(path_));
  if (out.back() != kSeparator) out.push_back(kSeparator);
  out.append(component);
  return FilePath(out);
}

FilePath FilePath::StripTrailingSeparators() const {
  return FilePath(std::string_view(path_).substr(0, LengthWithoutTrailingSeparators(path_)));
}

FilePath FilePath::DirName() const {
  std::string_view p(path_);
  p = p.substr(0, LengthWithoutTrailingSeparators(p));
  const size_t last = p.rfind(kSeparator);
  if (last == std::string_view::npos) return FilePath(kCurrentDirectory);
  if (p.size() == 1) return FilePath(p);  // "/".
  std::string_view dir = p.substr(0, last);
  // rfind finds the last separator of a run: "/a//b" is cut to "/a/" and needs trimming again.
  dir = dir.substr(0, LengthWithoutTrailingSeparators(dir));
  if (dir.empty()) return FilePath(std::string_view("/", 1));
  return FilePath(dir);
}

FilePath FilePath::BaseName() const {
  std::string_view p(path_);
  p = p.substr(0, LengthWithoutTrailingSeparators(p));
  // Without this case the root would give the empty text after its separator.
  if (p.size() == 1 && p[0] == kSeparator) return FilePath(p);
  const size_t last = p.rfind(kSeparator);
  return FilePath(last == std::string_view::npos ? p : p.substr(last + 1));
}

std::string FilePath::Extension() const {
  const std::string name = BaseName().value();
  const size_t dot = ExtensionPosition(name);
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  const std::string ext = Extension();
  if (ext.empty()) return *this;
  // BaseName ignored trailing separators, so they must go before the cut: "b.txt/" becomes
  // "b.txt", and 5 - 4 leaves "b".
  const FilePath stripped = StripTrailingSeparators();
  return FilePath(
      std::string_view(stripped.value()).substr(0, stripped.value().size() - ext.size()));
}

FilePath FilePath::AddExtension(std::string_view extension) const {
  if (extension.empty() || extension == std::string_view(&kExtensionSeparator, 1)) return *this;
  const std::string name = BaseName().value();
  if (name.empty() || name == kCurrentDirectory || name == kParentDirectory ||
      name == std::string(1, kSeparator)) {
    return FilePath();
  }
  std::string out = StripTrailingSeparators().value();
  // One dot must join the two: "b" + "pak" gains it, "b." + ".pak" loses one, and "b." + "pak"
  // fits as it is.
  if (extension[0] != kExtensionSeparator && out.back() != kExtensionSeparator) {
    out.push_back(kExtensionSeparator);
  } else if (extension[0] == kExtensionSeparator && out.back() == kExtensionSeparator) {
    extension.remove_prefix(1);
  }
  out.append(extension);
  return FilePath(out);
}

FilePath FilePath::ReplaceExtension(std::string_view extension) const {
  const FilePath without = RemoveExtension();
  return extension.empty() ? without : without.AddExtension(extension);
}

std::vector<std::string> FilePath::GetComponents() const {
  std::vector<std::string> parts;
  if (IsAbsolute()) parts.emplace_back(1, kSeparator);
  size_t start = 0;
  while (start < path_.size()) {
    size_t end = path_.find(kSeparator, start);
    if (end == std::string::npos) end = path_.size();
    // An empty stretch comes from a leading, doubled or trailing separator and is skipped. In
    // "/a//b/" the pieces start at 1 and 4.
    if (end > start) parts.push_back(path_.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool FilePath::ReferencesParent() const {
  for (const std::string& part : GetComponents()) {
    if (part == kParentDirectory) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) { return out << path.value(); }

}  // namespace base
