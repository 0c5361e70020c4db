// The command channel between an invocation and the running daemon.
#include "service/command_communicator.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/file_io.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/mutex.h"
#include "platform/scope_exit.h"
#include "platform/string_util.h"

namespace {

std::string CommandPath(const std::string& dir) { return dir + "/command.tmp"; }
std::string ErrorPath(const std::string& dir) { return dir + "/error.tmp"; }

// Removes a file of the channel; a missing file is fine, and a link is
// removed itself, never followed. A file that cannot be removed shows up
// in the next read or write of the channel.
void Unlink(const std::string& path) {
  try {
    RemoveFile(path, true);
  } catch (const Exception& e) {
    // A leftover file is overwritten by the next command or error line.
    QEM_LOG(kLogDebug, e.twhat());
  }
}

// Splits an error line "code,text" into the exception it reports.
Exception ErrorFromLine(const std::string& line) {
  const size_t comma = line.find(',');
  if (comma == std::string::npos) return Exception(line, static_cast<int>(Str2Num(line)));
  return Exception(line.substr(comma + 1), static_cast<int>(Str2Num(line.substr(0, comma))));
}

}  // namespace

namespace command_files {

void WriteLineFile(const std::string& path, const std::string& line) {
  WritePrivateFile(path, line + "\n");
}

bool ReadLineFile(const std::string& path, std::string& line) {
  line.clear();
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  if (OpenFileForReading(path, file, size, error, FollowLinks::kNo) != OpenFileStatus::kOpened) {
    return false;
  }
  // One line is all the channel ever holds; a bound keeps a planted huge
  // file from costing memory.
  constexpr size_t kMaxLine = 64 * 1024;
  std::string data;
  char buffer[4096];
  while (data.size() < kMaxLine && data.find('\n') == std::string::npos) {
    const ssize_t n = ReadSome(file.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = data.find('\n');
  line = data.substr(0, end == std::string::npos ? std::min(data.size(), kMaxLine) : end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace command_files

ConsumerEnded::ConsumerEnded() : Exception(MessageText(kMsgServiceEndedDuringCommand), -1) {}

// ---------------------------------------------------------------------------
// CommandProducer

CommandProducer::CommandProducer(int key, const std::string& dir) : dir_(dir), key_(key) {}

bool CommandProducer::ConsumerExists() const { return Event::Exists(key_ + 1); }

bool CommandProducer::SendCommand(const std::string& line,
                                  const std::function<bool()>& cancelAsked) {
  if (!ConsumerExists()) throw Exception(kNoConsumerText, -1);

  Mutex mutex(key_);
  AutoLock lock(mutex);  // one command at a time, machine-wide
  // The daemon may have gone while an earlier command held the mutex.
  if (!ConsumerExists()) throw Exception(kNoConsumerText, -1);
  // Asked to stop while another command held the channel: nothing to send.
  if (cancelAsked && cancelAsked()) return false;

  Event request(key_ + 1, false);
  Event reply(key_ + 2, false);
  Event cancel(key_ + 3, false);
  // An error file left by a crash or by an earlier command belongs to no
  // command of ours; it must not be reported as this command's failure.
  Unlink(ErrorPath(dir_));
  command_files::WriteLineFile(CommandPath(dir_), line);
  reply.Reset();
  request.Set();

  // Wait for the reply, but notice a consumer that stops or dies meanwhile:
  // it never replies then. A cancel is asked for again at every look: the
  // consumer clears the event when it takes up the command, which may be
  // after the first ask.
  bool cancelling = false;
  while (!reply.Wait(kLivenessCheckMs)) {
    cancelling = cancelling || (cancelAsked && cancelAsked());
    if (cancelling) cancel.Set();
    if (!ConsumerExists()) {
      if (reply.Wait(0)) break;  // it replied just before it went
      Unlink(CommandPath(dir_));
      throw ConsumerEnded();
    }
  }

  std::string errorLine;
  if (command_files::ReadLineFile(ErrorPath(dir_), errorLine)) {
    Unlink(ErrorPath(dir_));
    throw ErrorFromLine(errorLine);
  }
  return true;
}

// ---------------------------------------------------------------------------
// CommandConsumer

CommandConsumer::CommandConsumer(int key, const std::string& dir)
    : Thread(""),
      dir_(dir),
      key_(key),
      request_(std::make_unique<Event>(key + 1, true)),
      reply_(std::make_unique<Event>(key + 2, true)),
      cancel_(std::make_unique<Event>(key + 3, true)) {}

CommandConsumer::~CommandConsumer() {
  Stop(-1);
  ReleaseChannel();
}

void CommandConsumer::ReleaseChannel() {
  {
    std::lock_guard<std::mutex> guard(eventsLock_);
    cancel_.reset();
    reply_.reset();
    request_.reset();
  }
  // The channel's files in the runtime directory go with the consumer; a
  // producer that holds one just now keeps it (and then fails for want of
  // a consumer).
  Event::RemoveUnused(key_ + 1);
  Event::RemoveUnused(key_ + 2);
  Event::RemoveUnused(key_ + 3);
  Mutex::RemoveUnused(key_);
}

int CommandConsumer::Run() {
  {
    std::lock_guard<std::mutex> guard(eventsLock_);
    if (!request_) {  // started again after an earlier round released them
      request_ = std::make_unique<Event>(key_ + 1, true);
      reply_ = std::make_unique<Event>(key_ + 2, true);
      cancel_ = std::make_unique<Event>(key_ + 3, true);
    }
  }
  while (!CheckStop()) {
    if (!request_->Wait(kInfinite) || CheckStop()) break;
    try {
      ProcessCommandFile();
    } catch (const std::exception& e) {
      QEM_LOG(kLogError, e.what());
    } catch (...) {
      QEM_LOG(kLogError, "Command failed with an unknown error");
    }
    reply_->Set();
  }
  // From here on producers see no consumer; one that waits ends at once.
  ReleaseChannel();
  return 0;
}

void CommandConsumer::SignalStop() {
  Thread::SignalStop();
  // Wake the wait through the very event it waits on.
  std::lock_guard<std::mutex> guard(eventsLock_);
  if (request_) request_->Set();
}

void CommandConsumer::ProcessCommandFile() {
  const std::string commandPath = CommandPath(dir_);
  const std::string errorPath = ErrorPath(dir_);
  std::string line;
  if (!command_files::ReadLineFile(commandPath, line)) return;
  Unlink(errorPath);  // only this command's failure may be answered
  // An ask left over from an earlier command is not meant for this one.
  cancel_->Reset();
  std::atomic<bool> handled{false};
  const std::thread::id handler = std::this_thread::get_id();
  std::thread watcher([this, &handled, &line, handler] {
    while (!handled.load()) {
      if (cancel_->Wait(CommandProducer::kLivenessCheckMs) && !handled.load()) {
        CancelCommand(line, handler);
      }
    }
  });
  const ScopeExit stopWatcher([this, &handled, &watcher] {
    handled.store(true);
    // Wakes the watcher at once: the reply waits for it to end. What it
    // leaves set is reset before the next command.
    cancel_->Set();
    watcher.join();
  });
  try {
    HandleCommand(line);
  } catch (const Exception& e) {
    command_files::WriteLineFile(errorPath, Num2Str(e.code()) + "," + e.twhat());
  } catch (const std::exception& e) {
    // Any other failure is still a failure for the invoking process.
    QEM_LOG(kLogError, e.what());
    command_files::WriteLineFile(errorPath, "-1," + std::string(e.what()));
  }
  Unlink(commandPath);
}
