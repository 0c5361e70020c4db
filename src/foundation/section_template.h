// SectionTextFile -- a text file of named sections ("[NAME]" lines), read into
// a map from section name to section text; the mail template is one.
#pragma once

#include <map>
#include <string>

class SectionTextFile {
 public:
  // An empty map, then Load(path).
  explicit SectionTextFile(const std::string& path);
  ~SectionTextFile();

  // Clears the map and reads the file at `path`:
  //  - a line of at least 4 characters that starts with "[" and ends with "]"
  //    opens the section named by what lies between (case-sensitive);
  //  - other lines belong to the section opened last; lines before the first
  //    header are ignored; trailing "\r" and "\n" of each line are removed;
  //  - a section's text is its lines joined by "\r\n" with no break after the
  //    last, and empty lines at its start dropped;
  //  - of two sections with the same name the first counts.
  // A file that cannot be opened leaves the map empty (callers report the
  // missing section), and the failure is logged at level 3.
  void Load(const std::string& path);

  // When section `name` exists, copies its text into `out` and returns true;
  // otherwise returns false and leaves `out` unchanged.
  bool Get(const std::string& name, std::string& out) const;

 private:
  std::map<std::string, std::string> sections_;
};
