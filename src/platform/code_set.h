// CvtUtf8ToLocal -- converts texts between UTF-8 (the management interface's
// wire) and the daemon's local code set.
#pragma once

#include <string>

// The daemon keeps its texts in UTF-8 (configuration, state files, message
// texts and logs all are), so its local code set is UTF-8 and a conversion
// never loses a character:
//  - from UTF-8 (`toUtf8` false) the text passes unchanged;
//  - to UTF-8 (`toUtf8` true) well-formed text passes unchanged, and each
//    byte that is not part of a well-formed sequence (a file name written in
//    a legacy code set, say) is read as Latin-1, so that what goes on the
//    wire is always well-formed UTF-8.
// A null text converts to the empty text.
class CvtUtf8ToLocal {
 public:
  CvtUtf8ToLocal(const char* text, bool toUtf8);
  CvtUtf8ToLocal(const std::string& text, bool toUtf8) : CvtUtf8ToLocal(text.c_str(), toUtf8) {}

  // The converted text; lives as long as this object.
  operator const char*() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Short forms for the two directions.
inline std::string FromUtf8(const std::string& text) { return CvtUtf8ToLocal(text, false).str(); }
inline std::string ToUtf8(const std::string& text) { return CvtUtf8ToLocal(text, true).str(); }
