// TrustedDir -- the component walk that judges a folder's path and, when
// asked, makes its missing folders as it goes.
#include "platform/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "platform/confined_tree.h"
#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/path_string.h"
#include "platform/privileges.h"

namespace {

// As many links as the kernel follows in one resolution.
constexpr int kMostLinks = 40;

// The mode of every folder the walk makes, whatever the umask.
constexpr mode_t kMadeDirMode = 0755;

// One folder the walk stands in: open, examined, and its path for texts.
struct Level {
  UniqueFd fd;
  struct stat st {};
  std::string shown;
};

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw Exception(what + " \"" + path + "\": " + getErrorString(err));
}

bool WritableByOthers(const struct stat& st) { return (st.st_mode & 022) != 0; }

bool Sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string BelongsToOther(const std::string& shown, const struct stat& st) {
  return shown + " belongs to user " + std::to_string(st.st_uid);
}

std::string OpenToOthers(const std::string& shown, const struct stat& st) {
  return shown + " may be written by others (mode " + FileModeText(st) + ")";
}

// Appends the components of `path` to the front of `pending`, in order.
void PushFront(std::deque<std::string>& pending, const std::string& path) {
  const std::vector<std::string> parts = PathComponents(path);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string ReadLinkAt(int dirFd, const std::string& name, const std::string& shown) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) Fail("Cannot read the link", shown, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Level OpenRoot() {
  Level root;
  root.fd.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd.valid() || fstat(root.fd.get(), &root.st) != 0) Fail("Cannot open", "/", errno);
  root.shown = "/";
  return root;
}

// Makes the folder `name` in `parent` with `mode` exactly. One that exists
// already (someone else may have made it) is left for the caller to judge.
void MakeDir(const Level& parent, const std::string& name, const std::string& shown, mode_t mode) {
  const int err = MakeDirAt(parent.fd.get(), name, mode);
  if (err != 0 && err != EEXIST) Fail("Cannot create the directory", shown, err);
}

// How the walk treats the folder that the path names itself.
struct LastFolder {
  mode_t mode;     // given when the walk makes it
  bool mayBeLink;  // false: a symbolic link in its place is a problem
};

// The walk of CheckTrustedDir and CheckPrivateDir.
DirTrust Walk(const std::string& path, bool create, const LastFolder& named) {
  if (path.empty() || path.front() != '/') Fail("Cannot judge", path, EINVAL);
  DirTrust result;
  std::vector<Level> stack;
  stack.push_back(OpenRoot());
  if (!IsRootOrOwnUser(stack.front().st.st_uid)) {
    result.problem = BelongsToOther("/", stack.front().st);
    return result;
  }
  std::deque<std::string> pending;
  PushFront(pending, path);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const Level& here = stack.back();
    const std::string shown = Join(here.shown, part);
    // A folder others may write to lets them replace any entry, unless it is
    // sticky: then only entries that are not theirs are safe (below). Nothing
    // is made in it either way before it is judged.
    if (WritableByOthers(here.st) && !Sticky(here.st)) {
      result.problem = OpenToOthers(here.shown, here.st);
      return result;
    }
    struct stat st {};
    if (fstatat(here.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Fail("Cannot examine", shown, errno);
      // Without `create` nothing below can be judged yet; the daemon's own
      // start makes the rest and judges it then.
      if (!create) return result;
      MakeDir(here, part, shown, pending.empty() ? named.mode : kMadeDirMode);
      if (fstatat(here.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail("Cannot examine", shown, errno);
      }
    }
    if (WritableByOthers(here.st) && !IsRootOrOwnUser(st.st_uid)) {
      result.problem =
          BelongsToOther(shown, st) + " and lies in " + here.shown + ", which others may write to";
      return result;
    }
    if (S_ISLNK(st.st_mode)) {
      if (pending.empty() && !named.mayBeLink) {
        result.problem = shown + " is a symbolic link";
        return result;
      }
      if (++links > kMostLinks) Fail("Cannot resolve", path, ELOOP);
      const std::string target = ReadLinkAt(here.fd.get(), part, shown);
      if (!target.empty() && target.front() == '/') stack.resize(1);
      PushFront(pending, target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) Fail("Cannot open the directory", shown, ENOTDIR);
    Level next;
    next.fd.reset(OpenBeneath(here.fd.get(), part, O_PATH | O_DIRECTORY));
    if (!next.fd.valid() || fstat(next.fd.get(), &next.st) != 0) {
      Fail("Cannot open the directory", shown, errno);
    }
    if (next.st.st_dev != st.st_dev || next.st.st_ino != st.st_ino) {
      result.problem = shown + " changed while it was examined";
      return result;
    }
    if (!IsRootOrOwnUser(next.st.st_uid)) {
      result.problem = BelongsToOther(shown, next.st);
      return result;
    }
    next.shown = shown;
    stack.push_back(std::move(next));
  }
  Level& last = stack.back();
  if (WritableByOthers(last.st)) {
    result.problem = OpenToOthers(last.shown, last.st);
    return result;
  }
  result.dir = std::move(last.fd);
  return result;
}

}  // namespace

std::string FileModeText(const struct stat& st) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

DirTrust CheckTrustedDir(const std::string& path, bool create) {
  return Walk(path, create, LastFolder{kMadeDirMode, true});
}

DirTrust CheckPrivateDir(const std::string& path, bool create, mode_t mode) {
  return Walk(path, create, LastFolder{mode, false});
}

std::string CheckTrustedEntries(const DirTrust& trusted, const std::string& shown,
                                const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = Join(shown, name);
    struct stat st {};
    if (fstatat(trusted.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      Fail("Cannot examine", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) continue;
    if (!IsRootOrOwnUser(st.st_uid)) return BelongsToOther(path, st);
    if (WritableByOthers(st)) return OpenToOthers(path, st);
  }
  return "";
}
