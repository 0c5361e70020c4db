// client_slots.h -- the connections that each client address holds, within a per-address limit.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/noncopyable.h"

// Counts the open connections of each client address so that one host
// cannot take every connection slot of a listener from the others. Safe
// from any thread.
class ClientSlots : private noncopyable {
 public:
  // `perClient`: most connections one address may hold at once (at least 1).
  explicit ClientSlots(int perClient) : perClient_(perClient < 1 ? 1 : perClient) {}

  // Takes a slot for `address`; false when it holds perClient already.
  // `firstRefusal` is set on the first refusal since the address last held
  // fewer than its limit, so that a flood is logged once, not per attempt.
  bool Take(const std::string& address, bool& firstRefusal);
  // Gives back a slot taken for `address`.
  void Give(const std::string& address);
  // Slots `address` holds now.
  int Held(const std::string& address);

 private:
  struct Client {
    int held = 0;
    bool refusing = false;  // refused since it was last below the limit
  };

  const int perClient_;
  std::mutex lock_;  // protects clients_; taken alone
  std::map<std::string, Client> clients_;  // only addresses that hold a slot
};
