// CSimpleFile over stdio.
#include "platform/simple_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/confined_tree.h"
#include "platform/exception.h"

namespace {

// A file this class creates is readable by all and writable by its owner
// only (less what the umask takes away), never more.
constexpr mode_t kCreateMode = 0644;

[[noreturn]] void ThrowFile(const std::string& what, const std::string& path, int err) {
  throw Exception(what + " \"" + path + "\": " + FileErrorText(err));
}

// The open(2) flags of an fopen mode ("r", "w+", "ab", ...).
int OpenFlags(const std::string& mode) {
  const bool update = mode.find('+') != std::string::npos;
  switch (mode.empty() ? 'r' : mode.front()) {
    case 'w':
      return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return update ? O_RDWR : O_RDONLY;
  }
}

}  // namespace

CSimpleFile::CSimpleFile(const std::string& path, const char* mode) { Open(path, mode); }

CSimpleFile::~CSimpleFile() {
  if (file_) fclose(file_);  // errors cannot be reported from here
}

void CSimpleFile::Open(const std::string& path, const char* mode) {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  // "t" means text mode elsewhere and nothing here. The descriptor is opened
  // by OpenPath (close-on-exec, confined trees kept free of links) and then
  // handed to stdio.
  std::string m;
  for (const char* p = mode ? mode : "r"; *p; ++p) {
    if (*p != 't' && *p != 'e') m += *p;
  }
  const int fd = OpenPath(path, OpenFlags(m), kCreateMode);
  if (fd < 0) ThrowFile("Cannot open the file", path, errno);
  FILE* f = fdopen(fd, m.empty() ? "r" : m.c_str());
  if (!f) {
    const int err = errno;
    close(fd);
    ThrowFile("Cannot open the file", path, err);
  }
  file_ = f;
  path_ = path;
}

bool CSimpleFile::ReadLine(std::string& line, bool keepLineEnd) {
  line.clear();
  if (!file_) return false;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&buffer, &capacity, file_);
  if (n < 0) {
    free(buffer);
    return false;
  }
  line.assign(buffer, static_cast<size_t>(n));
  free(buffer);
  if (!keepLineEnd) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return true;
}

void CSimpleFile::WriteLine(const std::string& line) {
  Write(line.data(), line.size());
  Write("\n", 1);
}

size_t CSimpleFile::Read(void* buffer, size_t size) {
  if (!file_ || size == 0) return 0;
  return fread(buffer, 1, size, file_);
}

void CSimpleFile::Write(const void* data, size_t size) {
  if (!file_) throw Exception("Cannot write: no file is open");
  if (size == 0) return;
  if (fwrite(data, 1, size, file_) != size) ThrowFile("Cannot write", path_, errno);
}

void CSimpleFile::SetEndPos() {
  if (!file_) throw Exception("Cannot seek: no file is open");
  if (fseeko(file_, 0, SEEK_END) != 0) ThrowFile("Cannot seek in", path_, errno);
}

void CSimpleFile::Flush() {
  if (!file_) return;
  if (fflush(file_) != 0) ThrowFile("Cannot write", path_, errno);
}

void CSimpleFile::Close() {
  if (!file_) return;
  FILE* f = file_;
  file_ = nullptr;
  if (fclose(f) != 0) ThrowFile("Cannot write", path_, errno);
}
