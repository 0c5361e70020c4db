// client_slots.cc -- per-address connection counts under one lock.
#include "soap/client_slots.h"

bool ClientSlots::Take(const std::string& address, bool& firstRefusal) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new address gets an entry with zero held; since perClient_ is at least 1 it always takes its
  // slot, so the map keeps only holders.
  Client& client = clients_[address];
  firstRefusal = false;
  if (client.held >= perClient_) {
    firstRefusal = !client.refusing;
    client.refusing = true;
    return false;
  }
  ++client.held;
  return true;
}

void ClientSlots::Give(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(address);
  if (it == clients_.end()) return;
  it->second.refusing = false;
  // Any give clears refusing so that a later flood is logged again; e.g. with a limit of 2, three
  // Takes (the third refused) and one Give leave held at 1.
  if (--it->second.held <= 0) clients_.erase(it);
}

int ClientSlots::Held(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(address);
  return it == clients_.end() ? 0 : it->second.held;
}
