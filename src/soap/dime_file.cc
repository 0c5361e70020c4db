// dime_file.cc -- file-backed DIME attachments with a per-context record of open files.
#include "soap/dime_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <memory>

#include "platform/exception.h"
#include "platform/file_io.h"
#include "soap/context_record.h"
#include "soapH.h"

namespace {

constexpr char kRecordId[] = "qem-dime-files";

// One attached file; the runtime gets a pointer to it as the stream handle.
struct DimeFile {
  // Owns the descriptor, which is closed when the entry is reset or destroyed.
  UniqueFd fd;
};

// Files attached on one context. std::list keeps handles stable.
struct DimeFiles {
  std::list<DimeFile> files;
};

// A copied context starts without attachments.
using FilesRecord = ContextRecord<DimeFiles, kRecordId, true>;

// Creates the record only when `create` is set; otherwise a context that never attached a file
// gets null.
DimeFiles* Files(struct soap* soap, bool create) {
  DimeFiles* data = FilesRecord::Of(soap);
  if (data || !create) return data;
  if (!FilesRecord::Attach(soap, std::make_unique<DimeFiles>())) {
    throw Exception("Cannot register the attachment record", -1);
  }
  // Looked up again because Attach handed ownership of the object to the record.
  return FilesRecord::Of(soap);
}

void* DimeReadOpen(struct soap*, void* handle, const char*, const char*, const char*) {
  // The handle in __ptr is already the DimeFile, so nothing needs opening.
  return handle;
}

size_t DimeRead(struct soap*, void* handle, char* buf, size_t len) {
  auto* f = static_cast<DimeFile*>(handle);
  const ssize_t n = ReadSome(f->fd.get(), buf, len);
  return n >= 0 ? static_cast<size_t>(n) : 0;  // the runtime then fails the short record
}

void DimeReadClose(struct soap*, void* handle) {
  // Only the descriptor is closed; the entry stays in the list until ReleaseDimeFiles, so
  // OpenDimeFileCount no longer counts it.
  static_cast<DimeFile*>(handle)->fd.reset();
}

}  // namespace

void AttachFileAsDime(struct soap* soap, const std::string& path, xsd__base64Binary& out) {
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  const OpenFileStatus status = OpenFileForReading(path, file, size, error);
  if (error != 0) throw Exception("Cannot open " + path + ": " + std::strerror(error), error);
  // A path that opens but is not a regular file is refused with EINVAL.
  if (status != OpenFileStatus::kOpened) {
    throw Exception("Cannot send " + path + ": not a regular file", EINVAL);
  }
  AttachFileAsDime(soap, std::move(file), path, out);
}

void AttachFileAsDime(struct soap* soap, UniqueFd file, const std::string& path,
                      xsd__base64Binary& out) {
  // If a size check below throws, `file` still owns the descriptor and closes it, and the record
  // stays without the entry.
  DimeFiles* data = Files(soap, true);
  int64_t size = 0;
  int error = 0;
  if (!FileSizeOf(file.get(), size, error)) {
    throw Exception("Cannot read " + path + ": " + std::strerror(error), error);
  }
  if (size < 0) throw Exception("Cannot send " + path + ": not a regular file", EINVAL);
  // __size is an int, so 2147483648 bytes (2 GiB) or more cannot be represented and is refused
  // with EFBIG.
  if (size > INT_MAX) {
    throw Exception("Cannot send " + path + ": files of 2 GiB or more cannot be transferred",
                    EFBIG);
  }
  data->files.push_back(DimeFile{std::move(file)});
  soap->fdimereadopen = DimeReadOpen;
  soap->fdimeread = DimeRead;
  soap->fdimereadclose = DimeReadClose;
  // Without DIME output the runtime would encode the stream handle itself
  // as the data.
  soap_set_omode(soap, SOAP_ENC_DIME);
  // Points at the list element, which push_back never moves; the runtime passes it back to
  // DimeReadOpen as the handle.
  out.__ptr = reinterpret_cast<unsigned char*>(&data->files.back());
  out.__size = static_cast<int>(size);
  out.id = nullptr;
  out.type = soap_strdup(soap, "application/binary");
  out.options = soap_dime_option(soap, 0, "filename");
}

void ReleaseDimeFiles(struct soap* soap) {
  // Clearing the entries closes their descriptors; unhooking the callbacks and DIME mode keeps the
  // next message on this context from carrying attachments.
  if (DimeFiles* data = Files(soap, false)) data->files.clear();
  soap->fdimereadopen = nullptr;
  soap->fdimeread = nullptr;
  soap->fdimereadclose = nullptr;
  soap_clr_omode(soap, SOAP_ENC_DIME);
}

int OpenDimeFileCount(struct soap* soap) {
  DimeFiles* data = Files(soap, false);
  if (!data) return 0;
  int n = 0;
  // Counts only the entries whose descriptor is still open; those closed by DimeReadClose are left
  // out.
  for (const DimeFile& f : data->files) n += f.fd.valid() ? 1 : 0;
  return n;
}
