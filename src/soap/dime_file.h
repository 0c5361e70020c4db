// dime_file.h -- streams a file as the DIME attachment of an answer (GetFile).
#pragma once

#include <string>

#include "platform/unique_fd.h"

struct soap;
class xsd__base64Binary;

// Opens the file at `path` (the caller has checked that it may be served)
// and makes `out` a DIME attachment of type "application/binary" whose bytes
// the runtime reads from the file while it sends the answer; switches the
// context's output to DIME. The file belongs to the context until the
// runtime closes it after sending, or ReleaseDimeFiles / the context's end
// closes it. Throws Exception (the system's text, code errno) when the file
// cannot be opened or is no regular file, and Exception (code EFBIG) for a
// file of 2 GiB or more, whose size does not fit the answer's int.
void AttachFileAsDime(struct soap* soap, const std::string& path, xsd__base64Binary& out);

// The same for the file already open at `file`, which the call takes over
// (closed also when it throws); `path` only names it in failures.
void AttachFileAsDime(struct soap* soap, UniqueFd file, const std::string& path,
                      xsd__base64Binary& out);

// Closes every file attached on this context that the runtime did not close
// (an answer that failed before its attachment was sent), removes the read
// callbacks and switches output back to plain XML. The listener calls it
// after every request. Safe on a context without attachments.
void ReleaseDimeFiles(struct soap* soap);

// Number of attached files still open on this context (for tests).
int OpenDimeFileCount(struct soap* soap);
