#include "platform/posix/linux/only.h"

#include "platform/confine.h"
#include "platform/posix/linux/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace fdi::platform {
namespace {

// The kernel's interface, spelled out here so that the build does not
// depend on how new the system's headers are.
constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kRemoveDir = 1ull << 4;
constexpr std::uint64_t kRemoveFile = 1ull << 5;
constexpr std::uint64_t kMakeChar = 1ull << 6;
constexpr std::uint64_t kMakeDir = 1ull << 7;
constexpr std::uint64_t kMakeReg = 1ull << 8;
constexpr std::uint64_t kMakeSock = 1ull << 9;
constexpr std::uint64_t kMakeFifo = 1ull << 10;
constexpr std::uint64_t kMakeBlock = 1ull << 11;
constexpr std::uint64_t kMakeSym = 1ull << 12;
constexpr std::uint64_t kRefer = 1ull << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;  // ABI 5

constexpr std::uint64_t kBindTcp = 1ull << 0;     // ABI 4
constexpr std::uint64_t kConnectTcp = 1ull << 1;  // ABI 4

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;              // ABI 6

constexpr int kNetworkAbi = 4;
constexpr int kIoctlAbi = 5;
constexpr int kScopeAbi = 6;

// Every right that changes the file system, as far as `abi` knows them.
// Reading and executing are left unhandled, so they stay allowed.
std::uint64_t write_rights(int abi) {
  std::uint64_t rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                         kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

// The rights that apply to a file rather than a folder.
std::uint64_t file_rights(int abi) { return kWriteFile | (abi >= 3 ? kTruncate : 0); }

// Every file right the ruleset handles: the writes, and ioctls on devices,
// so that no device outside the home (a terminal) can be driven.
std::uint64_t handled_rights(int abi) {
  return write_rights(abi) | (abi >= kIoctlAbi ? kIoctlDev : 0);
}

// The kernel's struct as far as ABI 6; an older kernel takes it whole as
// long as the fields it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// What the ruleset of `abi` refuses and what it leaves, in the hermetic
// note's words. Only rights whose meaning this program knows are used: a
// newer kernel's others stay unhandled and are named as not confined.
std::pair<std::string, std::string> rules_text(int abi) {
  std::string refused = "writes outside its home";
  std::string left = abi >= 3 ? "" : "truncating files outside";
  const auto add = [](std::string& list, std::string_view item) {
    if (!list.empty()) list += ", ";
    list += item;
  };
  add(abi >= kNetworkAbi ? refused : left, "TCP");
  add(abi >= kScopeAbi ? refused : left, "abstract sockets");
  add(abi >= kScopeAbi ? refused : left, "signals outside");
  add(abi >= kIoctlAbi ? refused : left, "device ioctls");
  // chmod, chown, utimes and extended attributes; connecting to a named
  // socket; datagrams.
  add(left, "metadata changes");
  add(left, "path sockets");
  add(left, "UDP");
  return {std::move(refused), std::move(left)};
}

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

long create_ruleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Allows `rights` beneath `path`; a path that is not there needs no rule.
Status allow(int ruleset, const char* path, std::uint64_t rights) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENXIO) return ok_status();
    return Error::from_os(errno, path);
  }
  const PathBeneathAttr rule{rights, fd};
  const long added = syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
  const int saved = errno;
  ::close(fd);
  if (added != 0) return Error::from_os(saved, path);
  return ok_status();
}

WriteConfinement find_confinement() {
  auto abi = landlock::abi_version();
  if (!abi) {
    const int code = abi.error().os_code;
    if (code == ENOSYS) return {false, "this kernel has no Landlock"};
    if (code == EOPNOTSUPP) return {false, "Landlock is turned off in this kernel"};
    return {false, "Landlock refused: " + os_message(code)};
  }
  // Version 1 refuses every rename or link between two folders, even inside
  // the home, which would fail a sound velm.
  if (abi.value() < 2)
    return {false, "this kernel's Landlock (ABI 1) cannot allow renames between folders"};
  auto [refused, left] = rules_text(abi.value());
  std::optional<std::string> shortfall;
  if (abi.value() < 3) shortfall = "this kernel's Landlock (ABI 2) cannot refuse truncating a file";
  return {true, std::move(shortfall), std::move(refused), std::move(left)};
}

}  // namespace

const WriteConfinement& write_confinement() {
  static const WriteConfinement confinement = find_confinement();
  return confinement;
}

namespace landlock {

Result<int> abi_version() {
  const long version = create_ruleset(nullptr, 0, kCreateRulesetVersion);
  if (version < 0) return Error::from_os(errno);
  return static_cast<int>(version);
}

Result<int> write_ruleset(const std::string& folder) {
  auto abi = abi_version();
  if (!abi) return abi.error();
  const int version = abi.value();
  const RulesetAttr attr{
      handled_rights(version),
      version >= kNetworkAbi ? kBindTcp | kConnectTcp : 0,
      version >= kScopeAbi ? kScopeAbstractUnixSocket | kScopeSignal : 0,
  };
  const long ruleset = create_ruleset(&attr, sizeof attr, 0);
  if (ruleset < 0) return Error::last_os_error();
  const int fd = static_cast<int>(ruleset);  // close-on-exec from the kernel
  for (const auto& [path, rights] :
       {std::pair{folder.c_str(), handled_rights(abi.value())},
        {"/dev/null", file_rights(abi.value())},
        {"/dev/tty", file_rights(abi.value())}}) {
    if (auto allowed = allow(fd, path, rights); !allowed) {
      ::close(fd);
      return allowed.error();
    }
  }
  return fd;
}

int restrict_self(int ruleset_fd) noexcept {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace landlock
}  // namespace fdi::platform
