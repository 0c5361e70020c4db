// BasicXmlConfig -- a BasicConfig loaded from and saved to one XML file, safe
// against crashes during a save and against a second process saving too.
#pragma once

#include <mutex>
#include <string>

#include "platform/basic_config.h"

// File layout:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <configuration>
//     <section name="qem.general">
//       <key name="testmode" value="false"/>
//     </section>
//   </configuration>
//
// Saving takes an exclusive lock on the file beside the configuration named
// as it with ".lock" added, re-reads the file, replays this object's own
// changes since its load or last save over what it finds, and writes the
// result to a temporary file that is flushed and renamed into place with
// mode 0600 (the file holds encoded passwords). So a save never drops keys
// that another process saved meanwhile, and a crash leaves the old or the
// new file whole. The in-memory values are not refreshed from the file.
class BasicXmlConfig : public BasicConfig {
 public:
  // An empty configuration that belongs to no file.
  BasicXmlConfig();

  // A configuration over `fileName`. With `load`, the file is read at once: a
  // missing file gives an empty configuration; a file that exists but cannot
  // be read or parsed throws Exception naming the file and the reason (the
  // file is left untouched, and later saves refuse to overwrite it).
  BasicXmlConfig(const std::string& fileName, bool load);

  BasicXmlConfig(const BasicXmlConfig&) = delete;
  BasicXmlConfig& operator=(const BasicXmlConfig&) = delete;
  ~BasicXmlConfig();

  // The file this configuration belongs to; empty when none.
  const std::string& getFileName() const { return fileName_; }

  // Writes the configuration to its file as described above. Throws
  // Exception when there is no file name, when the file on disk exists but
  // does not parse (it is never overwritten then), or when writing fails;
  // the old file then stays whole and the unsaved changes are kept for the
  // next save. Safe from any thread; saves of one object run one at a time.
  void saveToFile();

  // The sections of the configuration file at `path` (the layout above).
  // Throws Exception naming the file when it cannot be read or parsed.
  static std::vector<Section> ParseSections(const std::string& path);

 private:
  // Serialises the saves of this object; taken before the file lock, which
  // is taken before the store's own lock.
  std::mutex saveMutex_;
  std::string fileName_;
};
