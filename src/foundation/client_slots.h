// client_slots.h -- the connections that each client holds, within a per-client limit, and when a
// refusal is due for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/refusal_report.h"
#include "platform/noncopyable.h"

// Counts the open connections of each client (ConnectionPeer::Key, or any
// key the listener chooses) so that one client cannot take every connection
// slot of a listener from the others. Only a client that holds a slot has
// an entry, so the table never holds more clients than the listener has
// connections, which the listener's own limit bounds; the refusals are
// counted in a RefusalReport, bounded by RefusalReport::kMaxClients, whose
// lines name clients within a ClientNameBudget. Safe from any thread.
class ClientSlots : private noncopyable {
 public:
  // The connections one client may hold on a listener unless configured
  // otherwise: room for a host's parallel downloads or management clients,
  // far below a listener's whole capacity.
  static constexpr int kDefaultPerClient = 64;
  // Places of a listener kept for root and the daemon's own user on this
  // machine (ConnectionPeer::IsRootOrOwnUser) unless configured otherwise:
  // a console on each port and a command-line client or two, which clients
  // holding every other place must not lock out.
  static constexpr int kDefaultReservedForRoot = 4;
  // `wanted` places kept for root on a listener of `places` places, within
  // its bounds: from none to half of them.
  static int ReservedForRoot(int wanted, int places);

  // What Take decided.
  struct Admission {
    bool taken = false;
    // When refused: the refusals of this client to log now, this one
    // included, when a line is due (see RefusalReport); none otherwise.
    RefusalReport::Due report;
  };

  // Writes the log line whose text (after the listener's name) is `text`,
  // such as RefusalText gives, about refusals that no later refusal of
  // their client carried (RefusalReport::LateLine).
  using LateText = std::function<void(const std::string& text)>;

  // `perClient`: most connections one client may hold at once; 0 or less
  // sets no limit (connections are still counted). `names`: the budget the
  // refusal lines draw from (it must outlive the object). `late`: writes
  // the lines about refusals that no later one carries; without it, they
  // wait for the next refusal of their client.
  explicit ClientSlots(int perClient, ClientNameBudget& names = ClientNameBudget::Shared(),
                       LateText late = {});

  // Takes a slot for `client`, refused when it holds perClient already.
  // `now` is the time for the refusal report (RefusalReport::Count).
  Admission Take(const std::string& client, int64_t now);
  Admission Take(const std::string& client) {
    return Take(client, RefusalReport::MonotonicSeconds());
  }
  // Gives back a slot taken for `client`.
  void Give(const std::string& client);
  // Slots `client` holds now.
  int Held(const std::string& client);
  // The limit per client; 0 for none.
  int PerClient() const { return perClient_; }
  // The clients that hold a slot now.
  size_t Tracked();
  // The text of the log line about the refusals `report` of the client
  // `described` (ConnectionPeer::Describe): "from 192.0.2.7 refused: it
  // holds 64 connections already (3 refused since the last report)", or the
  // same about the clients not named one by one.
  std::string RefusalText(const RefusalReport::Due& report, const std::string& described) const;

 private:
  const int perClient_;
  std::mutex lock_;                  // protects held_; taken alone (the report has its own)
  std::map<std::string, int> held_;  // only clients that hold a slot
  RefusalReport refusals_;
};
