// OSVersion -- description of the operating system the daemon runs on.
#pragma once

#include <string>

// Filled once at construction from os-release and uname; the getters never
// throw (a value that cannot be read is the empty text).
class OSVersion {
 public:
  // Reads `osReleasePath` (tests pass their own file) and uname.
  explicit OSVersion(const std::string& osReleasePath = "/etc/os-release");
  ~OSVersion() = default;

  // The distribution's name ("Debian GNU/Linux 12 (bookworm)"): PRETTY_NAME,
  // else NAME and VERSION, else "Linux".
  const std::string& GetName() const { return name_; }
  // The kernel: "<sysname> <release> <machine>" ("Linux 6.1.0-18-amd64 x86_64").
  const std::string& GetInfo() const { return info_; }
  // The country of the process locale ("US" of en_US.UTF-8); may be empty.
  const std::string& GetCountry() const { return country_; }
  // The language of the process locale ("en" of en_US.UTF-8); may be empty.
  const std::string& GetLanguageCode() const { return language_; }
  // The distribution's id and version ("debian", "12").
  const std::string& GetDistId() const { return distId_; }
  const std::string& GetDistVersion() const { return distVersion_; }
  // The platform word: 1 for Linux.
  unsigned int GetPlatformId() const { return platformId_; }

 private:
  unsigned int platformId_ = 1;
  std::string name_;
  std::string info_;
  std::string country_;
  std::string language_;
  std::string distId_;
  std::string distVersion_;
};

// Fills `text` with a one-line description: "<name>, <info>".
void GetOSVersion(std::string& text);
