// CSimpleFile -- a small owner of a stdio file with line and byte I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/noncopyable.h"

// One open file (or none). Modes are those of fopen ("rt", "wt", "rb", "wb",
// "a+b", ...); "t" is accepted and means nothing on this system. The file is
// closed by Close or the destructor. Not thread-safe: one user at a time.
class CSimpleFile : private noncopyable {
 public:
  CSimpleFile() = default;
  // Opens at once; throws Exception as Open does.
  CSimpleFile(const std::string& path, const char* mode);
  ~CSimpleFile();

  // Opens `path` with `mode`, closing any file open before. Throws Exception
  // with the system's error text (and the path) when it cannot be opened.
  void Open(const std::string& path, const char* mode);

  bool IsOpen() const { return file_ != nullptr; }

  // Reads the next line into `line`. Without `keepLineEnd` the line end
  // ("\n", "\r\n") is removed; with it the line is delivered exactly as
  // stored. Returns false at the end of the file, when no file is open, and
  // on a read error (and then `line` is empty).
  bool ReadLine(std::string& line, bool keepLineEnd = false);

  // Writes `line` followed by "\n". Throws Exception on failure.
  void WriteLine(const std::string& line);

  // Reads up to `size` bytes into `buffer`; returns how many were read
  // (0 at the end of the file or when no file is open).
  size_t Read(void* buffer, size_t size);

  // Writes the bytes as given. Throws Exception on failure or when no file
  // is open.
  void Write(const void* data, size_t size);
  void Write(const std::string& data) { Write(data.data(), data.size()); }

  // Moves the position to the end of the file. Throws Exception on failure.
  void SetEndPos();

  // Flushes buffered writes. Throws Exception on failure.
  void Flush();

  // Closes the file; does nothing when none is open. Throws Exception when
  // buffered data could not be written (the file is closed all the same).
  void Close();

 private:
  FILE* file_ = nullptr;
  std::string path_;  // for error texts
};
