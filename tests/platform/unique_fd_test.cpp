#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace vaskerel::platform {
namespace {

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> &&
              std::is_nothrow_move_assignable_v<UniqueFd>);

// A pipe whose writing end goes to the code under test. The reader sees the end of the
// data only once every descriptor of the writing end is closed, so a close is seen
// without asking about a descriptor number that may have been reused.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    if (!handedOut_) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The writing end, which the caller closes from now on.
  int handOut() {
    handedOut_ = true;
    return write_;
  }
  int writeEnd() const { return write_; }
  bool handedOut() const { return handedOut_; }
  bool writerOpen() const {
    char c;
    const ssize_t n = ::read(read_, &c, 1);
    if (n < 0 && errno == EAGAIN) return true;
    EXPECT_EQ(n, 0) << "nothing is ever written";
    return false;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  bool handedOut_ = false;
};

TEST(UniqueFd, EmptyHoldsNothing) {
  UniqueFd empty;
  EXPECT_EQ(empty.get(), -1);
  EXPECT_FALSE(empty);
  empty.reset();  // nothing to close
  EXPECT_FALSE(UniqueFd(-1));
}

// Every way the owner lets go of its descriptor closes it exactly then.
TEST(UniqueFd, ClosesWhenItLetsGo) {
  const struct {
    const char* what;
    std::function<void(std::optional<UniqueFd>& owner, Pipe& other)> letGo;
  } cases[] = {
      {"destroyed", [](auto& owner, Pipe&) { owner.reset(); }},
      {"reset()",
       [](auto& owner, Pipe&) {
         owner->reset();
         EXPECT_EQ(owner->get(), -1);
       }},
      {"reset to another",
       [](auto& owner, Pipe& other) {
         owner->reset(other.handOut());
         EXPECT_EQ(owner->get(), other.writeEnd());
       }},
      {"moved onto",
       [](auto& owner, Pipe& other) {
         UniqueFd source(other.handOut());
         *owner = std::move(source);
         EXPECT_EQ(owner->get(), other.writeEnd());
         EXPECT_EQ(source.get(), -1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    Pipe other;
    std::optional<UniqueFd> owner(std::in_place, pipe.handOut());
    EXPECT_TRUE(*owner);
    EXPECT_EQ(owner->get(), pipe.writeEnd());
    ASSERT_TRUE(pipe.writerOpen());
    c.letGo(owner, other);
    EXPECT_FALSE(pipe.writerOpen());
    if (other.handedOut()) {
      EXPECT_TRUE(other.writerOpen());
      owner.reset();
      EXPECT_FALSE(other.writerOpen());  // what it took over goes with it
    }
  }
}

// Moves and no-op resets keep the descriptor open, and only its last owner closes it.
TEST(UniqueFd, KeepsItOpenWhileItIsHeld) {
  const struct {
    const char* what;
    // Hands the descriptor that `first` holds on to the returned owner.
    std::function<UniqueFd(UniqueFd& first)> handOn;
  } cases[] = {
      {"move construction", [](UniqueFd& first) { return UniqueFd(std::move(first)); }},
      {"move assignment",
       [](UniqueFd& first) {
         UniqueFd second;
         second = std::move(first);
         return second;
       }},
      {"move assignment to itself",
       [](UniqueFd& first) {
         UniqueFd& alias = first;
         first = std::move(alias);
         return std::move(first);
       }},
      {"reset to the same descriptor",
       [](UniqueFd& first) {
         first.reset(first.get());
         return std::move(first);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    std::optional<UniqueFd> last;
    {
      UniqueFd first(pipe.handOut());
      last.emplace(c.handOn(first));
      EXPECT_EQ(first.get(), -1);
    }
    EXPECT_EQ(last->get(), pipe.writeEnd());
    EXPECT_TRUE(pipe.writerOpen());
    last.reset();
    EXPECT_FALSE(pipe.writerOpen());
  }
}

TEST(UniqueFd, ReleaseGivesItUpWithoutClosing) {
  Pipe pipe;
  int released = -1;
  {
    UniqueFd owner(pipe.handOut());
    released = owner.release();
    EXPECT_EQ(owner.get(), -1);
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(released, pipe.writeEnd());
  EXPECT_TRUE(pipe.writerOpen());
  ::close(released);
  EXPECT_FALSE(pipe.writerOpen());
}

}  // namespace
}  // namespace vaskerel::platform
