// msg_resource -- reader of the message-resource file: load, bounds-checked
// lookup and positional formatting with code-set conversion.
#include "foundation/msg_resource.h"

#include <iconv.h>
#include <strings.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/utf8.h"

namespace {

constexpr uint32_t kMagic = 0x52585100;  // "\0QXR" read little-endian
constexpr size_t kHeaderSize = 36;
constexpr uint64_t kIndexEntrySize = 16;
// Deflate never expands better than about 1032:1, so a header that claims a
// larger unpacked size is damaged; refusing it early keeps a bad file from
// asking for an absurd allocation.
constexpr uint64_t kMaxInflateRatio = 1032;

uint32_t ReadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocPtr = std::unique_ptr<unsigned char, FreeDeleter>;

// One argument of a format call, already turned into text.
struct Arg {
  bool supported = true;
  std::string text;
  uint64_t occurrences = 0;  // how often the position table names it
};

// A message located and checked inside the block: its text and its position
// table lie wholly inside, and the positions are ordered and within the text.
struct MessageView {
  const unsigned char* text = nullptr;
  uint32_t length = 0;
  const unsigned char* pairs = nullptr;  // first (argument, position) pair
  size_t pairCount = 0;
  uint32_t argCount = 0;                 // highest argument number named
};

bool HandleIsValid(const qxmres_handle* h) {
  return h != nullptr && h->kind == kQxmresHandleKind && h->block != nullptr;
}

int LocateMessage(const qxmres_handle* h, unsigned long id, MessageView* view) {
  if (id > h->highest) return kQxmresNoMessage;
  const uint64_t size = h->blockSize;
  const uint64_t entry = static_cast<uint64_t>(id) * kIndexEntrySize;
  if (entry + kIndexEntrySize > size) return kQxmresNoMessage;
  const uint64_t textOffset = ReadU32(h->block + entry);
  const uint64_t textLength = ReadU32(h->block + entry + 8);
  if (textOffset == 0) return kQxmresNoMessage;
  if (textOffset + textLength > size) return kQxmresNoMessage;

  uint64_t p = textOffset + textLength;
  uint32_t previous = 0;
  view->text = h->block + textOffset;
  view->length = static_cast<uint32_t>(textLength);
  view->pairs = h->block + p;
  view->pairCount = 0;
  view->argCount = 0;
  for (;;) {
    if (p + 4 > size) return kQxmresNoMessage;  // table runs off the block
    const uint32_t arg = ReadU32(h->block + p);
    if (arg == 0) break;
    if (p + 8 > size) return kQxmresNoMessage;
    const uint32_t position = ReadU32(h->block + p + 4);
    if (position < previous || position > textLength) return kQxmresNoMessage;
    previous = position;
    if (arg > view->argCount) view->argCount = arg;
    ++view->pairCount;
    p += 8;
  }
  return kQxmresOk;
}

// Copies stored text into the output, converting from UTF-8 to the handle's
// code set when it has one. The conversion is opened on first use and closed
// by the destructor, so each format call has its own state.
class TextCopier {
 public:
  TextCopier(const char* codeSet, char* out, size_t room)
      : codeSet_(codeSet),
        identity_(codeSet != nullptr && strcasecmp(codeSet, "UTF-8") == 0),
        out_(out),
        room_(room) {}
  ~TextCopier() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  TextCopier(const TextCopier&) = delete;
  TextCopier& operator=(const TextCopier&) = delete;

  // Stored text: converted. False when it cannot be converted or does not fit.
  bool CopyText(const unsigned char* src, size_t n) {
    if (n == 0) return true;
    if (codeSet_ == nullptr) return CopyRaw(reinterpret_cast<const char*>(src), n);
    // UTF-8 to UTF-8 only has to refuse what is not UTF-8; checking that here
    // spares a conversion descriptor per message, the costly part of a call.
    if (identity_) return IsUtf8(src, n) && CopyRaw(reinterpret_cast<const char*>(src), n);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      cd_ = iconv_open(codeSet_, "UTF-8");
      if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    }
    char* in = const_cast<char*>(reinterpret_cast<const char*>(src));
    size_t inLeft = n;
    if (iconv(cd_, &in, &inLeft, &out_, &room_) == static_cast<size_t>(-1)) return false;
    return inLeft == 0;
  }

  // Argument text: inserted as it is. False when it does not fit.
  bool CopyRaw(const char* src, size_t n) {
    if (n > room_) return false;
    std::memcpy(out_, src, n);
    out_ += n;
    room_ -= n;
    return true;
  }

  bool Terminate() {
    if (room_ == 0) return false;
    *out_ = '\0';
    return true;
  }

 private:
  const char* codeSet_;
  bool identity_;  // target is UTF-8 itself
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  char* out_;
  size_t room_;
};

// Turns one argument into text. Number rooms hold any 64-bit value.
bool FormatArg(int type, va_list* ap, Arg* arg) {
  char room[32];
  switch (type) {
    case kQxmresInt:
      std::snprintf(room, sizeof room, "%d", va_arg(*ap, int));
      break;
    case kQxmresLong:
      std::snprintf(room, sizeof room, "%ld", va_arg(*ap, long));
      break;
    case kQxmresUnsignedLong:
      std::snprintf(room, sizeof room, "%lu", va_arg(*ap, unsigned long));
      break;
    case kQxmresChar:
      room[0] = static_cast<char>(va_arg(*ap, int) & 0xff);
      room[1] = '\0';
      // A zero character formats as an empty text, as "%c" into a C string does.
      break;
    case kQxmresText: {
      const char* text = va_arg(*ap, const char*);
      arg->text = text != nullptr ? text : "";
      return true;
    }
    case kQxmresUnsignedInt:
      std::snprintf(room, sizeof room, "%u", va_arg(*ap, unsigned int));
      break;
    default:
      return false;  // no value word follows an unsupported type word
  }
  arg->text = room;
  return true;
}

// Walks the position table: stored text pieces (converted) with the
// arguments inserted between them. False when a piece cannot be converted or
// the output does not fit.
bool WriteText(const qxmres_handle* handle, const MessageView& view, const std::vector<Arg>& args,
               char* out, size_t size) {
  TextCopier copier(handle->codeSet, out, size);
  uint32_t copied = 0;
  for (size_t i = 0; i < view.pairCount; ++i) {
    const uint32_t arg = ReadU32(view.pairs + 8 * i);
    const uint32_t position = ReadU32(view.pairs + 8 * i + 4);
    if (!copier.CopyText(view.text + copied, position - copied)) return false;
    copied = position;
    if (arg <= args.size()) {
      const std::string& text = args[arg - 1].text;
      if (!copier.CopyRaw(text.data(), text.size())) return false;
    }
  }
  if (!copier.CopyText(view.text + copied, view.length - copied)) return false;
  return copier.Terminate();
}

int Format(qxmres_handle* handle, unsigned long id, std::vector<Arg>& args, char** buffer,
           unsigned size) {
  if (!HandleIsValid(handle)) return kQxmresBadHandle;
  MessageView view;
  int rc = LocateMessage(handle, id, &view);
  if (rc != kQxmresOk) return rc;
  const int result = view.argCount != args.size() ? kQxmresArgCount : kQxmresOk;

  for (size_t i = 0; i < view.pairCount; ++i) {
    const uint32_t arg = ReadU32(view.pairs + 8 * i);
    if (arg <= args.size()) ++args[arg - 1].occurrences;
  }
  uint64_t total = 0;
  for (const Arg& a : args) {
    if (!a.supported) return kQxmresBadArgument;
    total += a.text.size() * a.occurrences;
  }
  const uint64_t needed = total + view.length + 1;
  if (needed > static_cast<uint64_t>(INT_MAX) || needed > UINT_MAX) return kQxmresNoMemory;

  if (buffer == nullptr) return kQxmresNoMemory;
  if (size == 0) {
    *buffer = static_cast<char*>(std::malloc(needed));
    if (*buffer == nullptr) return kQxmresNoMemory;
    size = static_cast<unsigned>(needed);
  } else {
    if (*buffer == nullptr) return kQxmresNoMemory;
    if (size < needed) return static_cast<int>(needed);
  }

  if (!WriteText(handle, view, args, *buffer, size)) {
    // A half-converted text is never left unterminated for a careless caller.
    (*buffer)[0] = '\0';
    return kQxmresNoMemory;
  }
  return result;
}

}  // namespace

int qxmres_initA_mf(const char* path, qxmres_handle** handle) {
  if (path == nullptr) return kQxmresCannotOpen;
  if (handle == nullptr) return kQxmresNoMemory;
  UniqueFd file;
  int64_t fileSize = 0;
  int error = 0;
  const OpenFileStatus status = OpenFileForReading(path, file, fileSize, error);
  if (status == OpenFileStatus::kNotFound || status == OpenFileStatus::kFailed) {
    return kQxmresCannotOpen;
  }
  if (status != OpenFileStatus::kOpened) return kQxmresBadFile;  // a directory, FIFO or device

  unsigned char header[kHeaderSize];
  if (!ReadExactAt(file.get(), header, kHeaderSize, 0)) return kQxmresBadFile;
  if (ReadU32(header) != kMagic) return kQxmresBadFile;
  const uint32_t highest = ReadU32(header + 8);
  const uint64_t offset = ReadU32(header + 12);
  const uint64_t stored = ReadU32(header + 16);
  const uint64_t unpacked = ReadU32(header + 20);
  if (offset == 0) return kQxmresBadFile;

  if (stored == 0 || offset > static_cast<uint64_t>(fileSize) ||
      stored > static_cast<uint64_t>(fileSize) - offset) {
    return kQxmresBadFile;
  }
  if (unpacked > stored * kMaxInflateRatio) return kQxmresBadFile;

  MallocPtr packed(static_cast<unsigned char*>(std::malloc(stored)));
  MallocPtr block(static_cast<unsigned char*>(std::malloc(unpacked > 0 ? unpacked : 1)));
  if (!packed || !block) return kQxmresBadFile;
  if (!ReadExactAt(file.get(), packed.get(), stored, static_cast<int64_t>(offset))) {
    return kQxmresBadFile;
  }
  uLongf length = static_cast<uLongf>(unpacked);
  if (uncompress(block.get(), &length, packed.get(), static_cast<uLong>(stored)) != Z_OK ||
      length != unpacked) {
    return kQxmresBadFile;
  }
  packed.reset();
  file.reset();

  auto* h = new (std::nothrow) qxmres_handle{};
  if (h == nullptr) return kQxmresNoMemory;
  h->codeSet = strdup("UTF-8");
  if (h->codeSet == nullptr) {
    delete h;
    return kQxmresNoMemory;
  }
  h->kind = kQxmresHandleKind;
  h->block = block.release();
  h->blockSize = static_cast<size_t>(unpacked);
  h->highest = highest;
  *handle = h;
  return kQxmresOk;
}

int qxmres_getMessageA_mf(qxmres_handle* handle, unsigned long id, unsigned count, char** buffer,
                          unsigned size, ...) {
  // The argument list is read whole first, so the caller's pairs are consumed
  // the same way whatever the outcome.
  std::vector<Arg> args;
  va_list ap;
  va_start(ap, size);
  try {
    for (unsigned i = 0; i < count; ++i) {
      Arg arg;
      const int type = va_arg(ap, int);
      arg.supported = FormatArg(type, &ap, &arg);
      args.push_back(std::move(arg));
    }
  } catch (const std::bad_alloc&) {
    va_end(ap);
    return kQxmresBadArgument;
  }
  va_end(ap);
  try {
    return Format(handle, id, args, buffer, size);
  } catch (const std::bad_alloc&) {
    return kQxmresNoMemory;
  }
}

int qxmres_cleanupA_mf(qxmres_handle* handle) {
  if (!HandleIsValid(handle)) return kQxmresBadHandle;
  std::free(handle->block);
  std::free(handle->codeSet);
  handle->kind = 0;
  delete handle;
  return kQxmresOk;
}

void qxmres_free(const char* buffer) { std::free(const_cast<char*>(buffer)); }
