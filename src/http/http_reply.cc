// HttpReplyHeader -- the header of a file reply, the HTTP date, and the fixed refusals.
#include "http/http_reply.h"

#include <cstdio>

#include "platform/path_string.h"

namespace {

// The HTTP date format's English names: strftime would follow the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const std::string_view kHttpReply400 =
    "HTTP/1.1 400 Bad Request\r\nServer: Orvex Pexum\r\nConnection: close\r\n"
    "Accept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: 61\r\n\r\n"
    "<html><h1><body>HTTP/1.0 400 Bad Request</h1></body></html>\r\n";
const std::string_view kHttpReply404 =
    "HTTP/1.1 404 Object Not Found\r\nServer: Orvex Pexum\r\nConnection: close\r\n"
    "Accept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: 66\r\n\r\n"
    "<html><h1><body>HTTP/1.0 404 Object Not Found</h1></body></html>\r\n";
const std::string_view kHttpReply403 =
    "HTTP/1.1 403 Directory listing forbidden\r\nServer: Orvex Pexum\r\nConnection: close\r\n"
    "Accept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: 77\r\n\r\n"
    "<html><h1><body>HTTP/1.1 403 Directory listing forbidden</h1></body></html>\r\n";
// Not one of the classic four: a file that exists but cannot be opened
// (access refused, out of descriptors) is no "not found".
const std::string_view kHttpReply500 =
    "HTTP/1.1 500 Internal Server Error\r\nServer: Orvex Pexum\r\nConnection: close\r\n"
    "Accept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: 71\r\n\r\n"
    "<html><h1><body>HTTP/1.1 500 Internal Server Error</h1></body></html>\r\n";
const std::string_view kHttpReply501 =
    "HTTP/1.1 501 Request Not Implemented\r\nServer: Orvex Pexum\r\nConnection: close\r\n"
    "Accept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: 73\r\n\r\n"
    "<html><h1><body>HTTP/1.0 501 Request Not Implemented</h1></body></html>\r\n";

std::string FormatHttpDate(time_t time) {
  tm utc{};
  if (gmtime_r(&time, &utc) == nullptr) return "";
  if (utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) return "";
  char text[128];
  const int n = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                         kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                         utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return "";
  return std::string(text, static_cast<size_t>(n));
}

int IsBinaryPath(const std::string& path) {
  const std::string ext = CPathString(path).GetExt();
  return (ext == ".htm" || ext == ".html" || ext == ".txt") ? 0 : 1;
}

void HttpReplyHeader::Format(std::string& out) const {
  // One date text per second and thread: a busy session answers many
  // requests within the same second.
  thread_local time_t dateTime = -1;
  thread_local std::string dateText;
  if (time != dateTime) {
    dateText = FormatHttpDate(time);
    dateTime = time;
  }
  out.clear();
  out.reserve(1024);
  out += keep_alive ? "HTTP/1.1 200 OK\r\nServer: Orvex Pexum\r\nConnection: Keep-Alive\r\n"
                    : "HTTP/1.1 200 OK\r\nServer: Orvex Pexum\r\nConnection: close\r\n";
  out += binary ? "Content-Type: application/binary\r\n" : "Content-Type: text\r\n";
  out += "Date: ";
  out += dateText;
  out += "\r\nContent-Length: ";
  out += std::to_string(content_length);
  out += "\r\n\r\n";
}
