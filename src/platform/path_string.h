// CPathString and CURLString -- a file-system path text and a URL text with
// the joins and name splits the rest of the system needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A path text. Joins always put exactly one "/" between the parts; nothing is
// resolved or normalised otherwise (".." stays as written: callers that serve
// paths check for it themselves).
class CPathString {
 public:
  CPathString() = default;
  CPathString(const std::string& path) : path_(path) {}       // NOLINT: implicit by design
  CPathString(const char* path) : path_(path ? path : "") {}  // NOLINT

  // The text. The reference lives as long as this object is unchanged.
  const std::string& str() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  operator const std::string&() const { return path_; }  // NOLINT
  bool empty() const { return path_.empty(); }

  // Appends `name` with exactly one "/" between (no "/" is added to an empty
  // path); returns *this.
  CPathString& Extend(const std::string& name);

  // A copy of this path extended by `name` (see Extend).
  CPathString getExtend(const std::string& name) const;

  // The last path component ("c" of "/a/b/c" and of "/a/b/c/"); the whole
  // text when it holds no "/".
  std::string GetName() const;

  // The extension of the last component with its dot (".htm" of "x/a.htm"),
  // empty when the last component has no dot or only a leading one.
  std::string GetExt() const;

  // The path with exactly one "/" at its end, ready to have a relative name
  // appended ("/tmp" and "/tmp/" both give "/tmp/"); empty stays empty.
  std::string GetPrefixPath() const;

  // The directory part: "/a/b" of "/a/b/c" and of "/a/b/c/", "/" of "/c",
  // "." of "c" (SplitPath's parent).
  CPathString GetParent() const;

  bool operator==(const CPathString& other) const = default;

 private:
  std::string path_;
};

// A URL as text, not a libcurl type.
// A URL text (or the path part of one). Joins put exactly one "/" between
// the parts; an empty URL extended by "a/b" is "a/b".
class CURLString {
 public:
  CURLString() = default;
  CURLString(const std::string& url) : url_(url) {}      // NOLINT: implicit by design
  CURLString(const char* url) : url_(url ? url : "") {}  // NOLINT

  const std::string& str() const { return url_; }
  const char* c_str() const { return url_.c_str(); }
  operator const std::string&() const { return url_; }  // NOLINT
  bool empty() const { return url_.empty(); }

  // Appends `part` with exactly one "/" between; returns *this.
  CURLString& Extend(const std::string& part);

  bool operator==(const CURLString& other) const = default;

 private:
  std::string url_;
};

// A path as the folder that holds its last component, and that component.
struct PathSplit {
  std::string parent;
  std::string name;
};

// The one rule for a path's parent: {"/a/b", "c"} for "/a/b/c" and
// "/a/b/c/" (trailing "/"s are no component), {"/", "c"} for "/c", {".", "c"}
// for "c", {"/", "/"} for "/" and {".", ""} for "". Nothing is resolved:
// ".." stays a component as written.
PathSplit SplitPath(std::string_view path);

// The components of `path` between its "/"s, in order, empty ones left out
// ("/a//b/" gives "a", "b"); "." and ".." are kept as written.
std::vector<std::string> PathComponents(const std::string& path);
