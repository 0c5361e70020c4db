// The command channel: a second invocation of the program hands a one-line
// command to the running daemon and waits for it to be carried out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/exception.h"
#include "platform/thread.h"

// The channel of key K in directory D is made of the machine-wide mutex K
// (one command at a time), the request event K+1 (its existence says that a
// consumer runs), the reply event K+2, the cancel event K+3 (a waiting
// producer asks the command it sent to stop), the command file D/"command.tmp" and
// the error file D/"error.tmp" ("code,text"). Both files are created with
// mode 0600 and never opened through a symbolic link.

// The key of the daemon's channel.
inline constexpr int kCommandChannelKey = 171396929;

// The text thrown when no daemon takes the command.
inline constexpr const char* kNoConsumerText = "No Consumer for command!";

// Thrown by CommandProducer::SendCommand when the consumer went away (its
// daemon died, say) after it was sent the command and before it answered:
// code -1 and the text of message 3426. What the command did is not known.
class ConsumerEnded : public Exception {
 public:
  ConsumerEnded();
};

// The invoking side; one object per command.
class CommandProducer {
 public:
  // `dir` holds the two files; nothing is opened here.
  CommandProducer(int key, const std::string& dir);

  // True while a consumer object of the key exists somewhere on the machine.
  bool ConsumerExists() const;

  // Sends `line` and returns when the consumer has replied. Throws
  // Exception(kNoConsumerText, -1) when no consumer exists, before anything
  // is locked or written, or when it is gone by the time this call has the
  // channel; ConsumerEnded when the consumer disappears (its daemon stops or
  // dies) while this call waits for the reply; Exception with the
  // consumer's code and text when the command failed there.
  // Serialised machine-wide with every other producer of the key.
  // `cancelAsked` (when given) is asked once the channel is this call's:
  // true then sends nothing and returns false. While the call waits for the
  // reply it is asked at each look; once it answered true the consumer is
  // asked, at every look until the reply comes, to cancel the command
  // (CommandConsumer::CancelCommand). Returns true when the command was sent.
  bool SendCommand(const std::string& line, const std::function<bool()>& cancelAsked = {});

  // How often a waiting SendCommand looks whether the consumer still exists.
  static constexpr uint32_t kLivenessCheckMs = 100;

 private:
  std::string dir_;
  int key_;
};

// The daemon's side: a thread that waits for requests and runs each through
// HandleCommand. From construction until its thread has ended (or the object
// is destroyed when never started) producers see a consumer; then the
// channel's files are removed.
class CommandConsumer : public Thread {
 public:
  // Makes the channel's events exist. Throws Exception when they cannot be
  // made.
  CommandConsumer(int key, const std::string& dir);
  // Stops the thread (no time limit) and releases the channel.
  ~CommandConsumer() override;

  int Run() override;
  // Asks the thread to stop and wakes its wait.
  void SignalStop() override;

  // Handles one request: reads the command file, runs HandleCommand, writes
  // the error file when that throws Exception, removes the command file.
  // Other exception types pass on (Run logs them).
  void ProcessCommandFile();

 protected:
  // Carries out one command line. Failures throw Exception; its code and
  // text reach the producer.
  virtual void HandleCommand(const std::string& line) = 0;
  // Called on a thread of its own while HandleCommand(line) runs on thread
  // `handler`, each time the producer asks to cancel it (it may ask more
  // than once). The default does nothing.
  virtual void CancelCommand(const std::string& /*line*/, std::thread::id /*handler*/) {}

 private:
  // Releases the events and removes the channel's files from the runtime
  // directory, those a producer holds just now excepted.
  void ReleaseChannel();

  std::string dir_;
  int key_;
  // Protects the three pointers below against SignalStop from another
  // thread while the loop ends (the wait itself runs without it).
  std::mutex eventsLock_;
  // All three are made by the constructor and released by the thread when
  // its loop ends, so that waiting producers see the consumer go away.
  std::unique_ptr<Event> request_;
  std::unique_ptr<Event> reply_;
  std::unique_ptr<Event> cancel_;
};

// Small file helpers of the channel, public for the tests.
namespace command_files {
// Replaces `path` with one line of text (plus "\n"), mode 0600, refusing a
// symbolic link. Throws Exception on failure.
void WriteLineFile(const std::string& path, const std::string& line);
// The first line of `path` without its line end. False when the file is
// missing, is a symbolic link or cannot be read.
bool ReadLineFile(const std::string& path, std::string& line);
}  // namespace command_files
