// Event -- an in-process event, or a machine-wide one addressed by an integer key.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sync_object.h"

enum class EventMode {
  kAutoReset,    // a successful Wait clears the event: one Set releases one waiter
  kManualReset,  // the event stays set until Reset; Set releases every waiter
};

// In-process events: Event(mode, initially_set).
//
// Keyed events: Event(key, create) and Event::CreateExclusive(key). They are
// visible to every process of the machine and work like this:
//  - Each key has a small file "event.<key>" in the runtime directory
//    (keyed_file::OpenRuntimeDir; files opened never through a link and
//    close-on-exec). Existence is a kernel lock on its first byte, never the
//    file's presence: Event(key, true) holds a shared lock, CreateExclusive an
//    exclusive one, and Event::Exists probes for any lock without taking one.
//    The kernel drops the lock when the holder closes it or dies, so a
//    crashed run never leaves a permanent "an update is running".
//  - The signal state is one 32-bit word in that file, mapped shared into each
//    process; Set stores 1 and wakes waiters through a shared futex on it, and
//    Wait sleeps on the futex until the word is 1 and then clears it (keyed
//    events reset themselves: one Set releases one waiter; a Set with nobody
//    waiting stays pending for the next Wait, as with any auto-reset event).
//    A waiter therefore wakes as soon as the peer sets, across processes.
//  - When the first existence holder appears (no other holder alive), the
//    state is cleared, so a signal left over by a process that died is never
//    seen by the next one.
//  - The file of a CreateExclusive object is removed with it, and
//    RemoveUnused removes one that nobody holds; a holder that finds its
//    file removed right after it locked it takes the file of the name anew
//    (keyed_file.h), so existence stays exact across removals.
//  - A waiter that must notice a dead peer waits with a time-out in a loop
//    and checks Event::Exists (or its own liveness test) between waits.
class Event : public CQXSyncObject {
 public:
  // An in-process event, auto-reset unless `mode` says otherwise.
  explicit Event(EventMode mode = EventMode::kAutoReset, bool initially_set = false);

  // The machine-wide event `key` (auto-reset). With `create` true this object
  // makes the event exist (Exists(key) is true) for as long as it lives;
  // several such objects, in one or many processes, may share a key. With
  // false it only opens the event to Set or Wait on it. Throws Exception
  // when the runtime directory or the file cannot be made or opened, or when
  // `create` is true and the key is held by CreateExclusive.
  Event(int key, bool create);

  // Releases the existence lock and the mapping; a CreateExclusive object
  // removes its file as well.
  ~Event() override;

  // Creates the machine-wide event `key` only when no object of that key
  // exists anywhere on the machine, in one atomic step: of two concurrent
  // calls at most one succeeds. Returns null when it already exists. The
  // event exists until the returned object is destroyed (or its process
  // dies). Throws Exception on a system failure.
  static std::unique_ptr<Event> CreateExclusive(int key);

  // True while some live process holds an existence lock on `key` (an
  // Event(key, true) or a CreateExclusive object). Takes no lock itself and
  // creates nothing.
  static bool Exists(int key);

  // Removes the file of `key` when no object of the key holds it anywhere
  // on the machine (an object that only sets or waits holds nothing: its
  // signals are lost). For the end of a channel whose owner has gone. True
  // when no file is left. Never throws.
  static bool RemoveUnused(int key);

  // Sets the event (wakes the waiter(s), see EventMode).
  void Set();

  // Clears the event.
  void Reset();

  // Waits up to `ms` (kInfinite = no limit) for the event to be set. True
  // when it was set (an auto-reset event is cleared again), false on
  // time-out.
  bool Wait(uint32_t ms = kInfinite) override;

  // Same as Set.
  void Release() override { Set(); }

  // Implementation detail of the keyed kind (event.cc).
  struct Keyed;

 private:
  EventMode mode_ = EventMode::kAutoReset;
  std::mutex mutex_;              // protects set_ of the in-process kind
  std::condition_variable cond_;  // signalled when set_ becomes true
  bool set_ = false;
  std::unique_ptr<Keyed> keyed_;  // null for the in-process kind
};
