// UniqueFd -- the one owner of an open file descriptor: whoever holds it
// closes it, on every way out.
#pragma once

// Owns one descriptor (-1 = none) and closes it when destroyed or replaced.
// Movable, not copyable. Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (-1 for none).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Closes the descriptor held.
  ~UniqueFd() { reset(); }

  // The descriptor, -1 for none; it stays owned.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; -1 is held afterwards.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (unless it is `fd` itself) and takes `fd`.
  // A failing close is ignored: the number is released all the same.
  void reset(int fd = -1) noexcept;

  // Closes the descriptor held and reports the close: 0, or the errno value
  // when it failed (for a written file: data may be lost). -1 is held
  // afterwards either way. 0 when nothing was held.
  int Close() noexcept;

 private:
  int fd_ = -1;
};
