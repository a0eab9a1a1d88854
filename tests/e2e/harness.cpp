// Env, Shell, processes and X helpers of the end-to-end harness.
#include "e2e/harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "page_texts.h"
#include "text/replace.h"

// Xlib defines macros (None, Bool, Status...) that clash with C++ headers:
// include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace lumora::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Small helpers

bool wait_until(const std::function<bool()>& predicate, Duration timeout, Duration interval) {
  // Polls `predicate` every `interval` until it holds or `timeout` has passed. After the deadline
  // it is checked once more, so a condition that turned true during the last sleep still counts.
  // Each sleep is capped at the time left, so the call never overshoots the deadline by a whole
  // interval.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (Clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - Clock::now()));
  }
}

// Returns an empty string when the file cannot be opened, so a missing file and an empty file look
// the same to callers.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates any missing parent folders and replaces earlier content. Throws only after the stream is
// closed, so a failed final flush is reported too.
void write_file(const std::string& path, std::string_view content) {
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Joins with a single '/', so `relative` should not start with one.
std::string source_path(std::string_view relative) {
  return std::string(LUMORA_SOURCE_DIR) + "/" + std::string(relative);
}

// Fills the page-text placeholders in `script` using the script syntax of `page_texts`.
std::string page_script(std::string_view script) {
  return page_texts::fill(std::string(script), page_texts::Syntax::Script);
}

std::string splash_gone() { return page_script("!document.querySelector(__SPLASH_ELEMENT__)"); }

// Counts entries of /proc/<pid>/<folder>, for example "fd" or "task". An unreadable folder or a
// process that has gone gives 0. An error part-way through stops the count at what was seen.
std::size_t proc_entries(pid_t pid, const char* folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Counts entries whose file name ends with `suffix`. A folder that cannot be read counts as 0.
std::size_t files_ending(const std::string& dir, std::string_view suffix) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(suffix)) ++n;
  return n;
}

// Breadth-first walk of the process tree. `tree` grows while it is being iterated, so children
// found under one pid are visited in later rounds. A child is taken from the "children" file of
// every thread of its parent. Only descendants are tested against `prefix`, never `root` itself.
// The kernel's comm name is short and ends with a newline, so `prefix` matches only its start.
std::vector<pid_t> descendants_named(pid_t root, std::string_view prefix) {
  std::vector<pid_t> tree{root}, named;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::filesystem::path task = "/proc/" + std::to_string(tree[i]) + "/task";
    std::error_code ec;
    for (const auto& thread : std::filesystem::directory_iterator(task, ec)) {
      std::istringstream children(read_file(thread.path() / "children"));
      for (pid_t child; children >> child;) {
        tree.push_back(child);
        if (read_file("/proc/" + std::to_string(child) + "/comm").starts_with(prefix)) named.push_back(child);
      }
    }
  }
  return named;
}

namespace {

// Reads errno when called, so it must be built before any other call can change errno.
std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// Processes

struct SpawnSpec {
  // Program name (searched on PATH as execvp does) followed by its arguments. It must not be
  // empty, because spawn() uses the first entry as the file to run.
  std::vector<std::string> argv;
  // The child gets exactly these variables. Nothing is inherited unless make_envp() copied it in.
  std::vector<std::string> envp;  // "NAME=value"
  std::string cwd;
  std::string stdout_path;  // empty: /dev/null
  std::string stderr_path;  // empty: /dev/null
  // dup2 onto fd 3 clears close-on-exec on the copy, so even a descriptor opened with O_CLOEXEC
  // reaches the child.
  int pass_fd = -1;         // handed to the child as fd 3
};

// Starts a program in a process group of its own.
pid_t spawn(const SpawnSpec& spec) {
  // The char* arrays point into `spec`'s strings, so `spec` must outlive the posix_spawnp call
  // below.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin always reads from /dev/null, so a child that reads input sees end of file at once
  // instead of blocking.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto out = spec.stdout_path.empty() ? std::string("/dev/null") : spec.stdout_path;
  const auto err = spec.stderr_path.empty() ? std::string("/dev/null") : spec.stderr_path;
  // Output is appended rather than truncated, so several writers, or restarts, can share one log
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (spec.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.pass_fd, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with an empty signal mask, and these signals are reset to their default
  // action. Any handler or ignore set up in the test process therefore does not carry into the
  // child.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Process group 0 makes the child lead a new group whose id equals its pid. This lets
  // stop_group() and Shell::kill() signal the child and everything it starts through -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp reports failure in its return value, not in errno. Copying the value into errno
  // lets sys_error() put the right reason in the message.
  if (rc != 0) {
    errno = rc;
    throw sys_error("cannot start " + spec.argv.front());
  }
  return pid;
}

// Shell-style encoding: the exit code itself, or 128 plus the signal number. A SIGKILL therefore
// gives 128 + 9 = 137. Any other state gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` if it has exited; waits up to `timeout`.
std::optional<int> reap(pid_t pid, Duration timeout) {
  // Polls with WNOHANG every 5 ms. A timeout of 0 checks exactly once. On timeout it returns
  // nullopt. When waitpid fails for any reason other than EINTR it returns -1 wrapped in the
  // optional, which callers treat as "already exited".
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;  // not our child (any more)
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Ends a process group: `first` to the group, SIGKILL after `grace`.
void stop_group(pid_t pid, int first, Duration grace) {
  // A pid of 0 or below is the "never started" marker (-1). Signalling -0 or 1 would reach the
  // caller's own group or every process, so the function returns early.
  if (pid <= 0) return;
  ::kill(-pid, first);
  // When the leader has not exited within `grace`, the whole group is killed and the leader is
  // reaped, waiting up to 5 s more.
  if (!reap(pid, grace)) {
    ::kill(-pid, SIGKILL);
    reap(pid, 5s);
  }
  ::kill(-pid, SIGKILL);  // whatever else of the group is left
}

// Starts from the test process's own environment and applies `set` on top, then `unset`. A name in
// both lists is therefore removed. The std::map sorts the result by name, and entries in `environ`
// without '=' are dropped.
std::vector<std::string> make_envp(const std::map<std::string, std::string>& set,
                                   const std::vector<std::string>& unset) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : set) vars[k] = v;
  for (const auto& k : unset) vars.erase(k);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Reads one line (without the line end) from `fd` within `timeout`.
std::optional<std::string> read_line(int fd, Duration timeout) {
  // Reads one byte per read() so that nothing after the newline is taken from the pipe. The
  // remaining time is recomputed on every pass. Text that was read before a timeout or end of file
  // is discarded.
  std::string line;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // With nothing to read, poll waits at most the remaining milliseconds. A result of 0 means the
    // deadline passed.
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the writer went away
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string temp_base() {
  // Unix socket paths are short (108 bytes); keep the root near the top.
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR, or one of 48 characters or more, falls back to /tmp. The bus socket path made
  // under this root must fit in sockaddr_un's sun_path.
  if (t && *t && std::strlen(t) < 48) return t;
  return "/tmp";
}

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700. For
  // example, prefix "lumora-cmd-" gives something like /tmp/lumora-cmd-a1B2c3.
  std::string tmpl = temp_base() + "/" + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) throw sys_error("cannot create a temporary folder");
  return tmpl;
}

}  // namespace

// ---------------------------------------------------------------------------
// Network isolation
//
// The test build's origin has a fixed port. So that test runs of several
// build trees on one machine do not meet on it, each test process moves into
// a network namespace of its own (with only a loopback device) before main:
// every thread and child started later shares it. Where that is not allowed
// (without root), the port is shared, and a lock file makes the tests of all
// processes that use it take turns.

namespace {

// Set in the environment once this process is inside its own namespace. Children inherit it, so a
// test process they start skips enter() and stays in the same namespace.
constexpr const char* kPrivateNetworkVar = "LUMORA_E2E_PRIVATE_NETWORK";
// One fixed path that every build tree on the machine shares. This is what makes the processes of
// different trees queue on one lock.
constexpr const char* kPortLockPath = "/tmp/lumora-e2e-port.lock";

bool bring_up_loopback() {
  // A datagram socket is needed only as a handle for the interface ioctls.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first so that setting UP and RUNNING keeps every other flag of "lo".
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

// Moves the calling thread into a new network namespace with loopback up.
// Needs CAP_SYS_ADMIN: a user namespace would be the way without it, but the
// web engine's libraries start a thread before main, and a process with
// threads cannot enter one.
bool unshare_network() { return ::unshare(CLONE_NEWNET) == 0 && bring_up_loopback(); }

// Returns true when this process is now, or already was, in a private network namespace, and false
// when the shared port must be used.
bool enter() {
  if (std::getenv(kPrivateNetworkVar)) return true;  // started by a test process: already inside
  // Try in a child first: a half-done attempt cannot be undone.
  const pid_t probe = ::fork();
  if (probe < 0) return false;
  // The child only tries unshare and reports the result through its exit code. The parent's own
  // namespace is left untouched either way.
  if (probe == 0) ::_exit(unshare_network() ? 0 : 1);
  int status = 0;
  // Retries only on EINTR. Any other waitpid error leaves `status` at 0, which reads as a normal
  // exit with code 0.
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  // The real move happens only after the probe child succeeded, and it can still fail here, in
  // which case false is returned.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !unshare_network()) return false;
  ::setenv(kPrivateNetworkVar, "1", 1);
  return true;
}


// Set before main by enter_private_network(), in the programs that call it.
bool private_network = false;

// `port_lock_mu` guards the lock file descriptor and the count of Envs in this process that
// currently hold the port. Only the first holder opens the file and takes the lock, and only the
// last one releases it.
std::mutex port_lock_mu;
int port_lock_fd = -1;
int port_lock_users = 0;

}  // namespace

namespace detail {

// Stores the result so that acquire_port() and release_port() become no-ops inside a private
// namespace.
bool enter_private_network() {
  private_network = enter();
  return private_network;
}

void acquire_port() {
  // Inside a private namespace the port cannot collide with other processes, so no lock is taken.
  if (private_network) return;
  std::lock_guard lock(port_lock_mu);
  // Only the 0 to 1 transition takes the lock. Nested Envs in the same process just count up.
  if (port_lock_users++ > 0) return;
  // flock works on a descriptor opened read-only, so the file only needs to exist. O_CREAT makes
  // the first process to run create it.
  port_lock_fd = ::open(kPortLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  // The count stays raised, so the matching release_port() still balances it, and finds no
  // descriptor to close.
  if (port_lock_fd < 0) return;  // no lock to take: go ahead
  const auto deadline = Clock::now() + 15min;
  // Non-blocking attempts every 50 ms let the wait give up after 15 minutes instead of hanging
  // forever on a lock that is never freed.
  while (::flock(port_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= deadline) {
      ::close(port_lock_fd);
      // Undoes this call's effects before throwing, since the caller (Env's constructor) will not
      // call release_port() after a failed acquire.
      port_lock_fd = -1;
      --port_lock_users;
      throw std::runtime_error(std::string("another test process holds ") + kPortLockPath);
    }
    std::this_thread::sleep_for(50ms);
  }
}

void release_port() {
  if (private_network) return;
  std::lock_guard lock(port_lock_mu);
  // Closes the lock only when the count reaches 0 and a descriptor was actually opened.
  if (--port_lock_users > 0 || port_lock_fd < 0) return;
  ::close(port_lock_fd);  // releases the lock
  port_lock_fd = -1;
}

}  // namespace detail

// Runs `argv` with the current environment plus `env`, capturing stdout and stderr through files
// in a fresh temporary folder. The folder is removed before returning.
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          Duration timeout) {
  if (argv.empty()) throw std::invalid_argument("run_command: no program");
  const std::string dir = make_temp_dir("lumora-cmd-");
  // The captured files are named "out" and "err" in that folder, and no descriptor is passed.
  SpawnSpec spec{argv, make_envp(env, {}), {}, dir + "/out", dir + "/err", -1};
  CommandResult result;
  try {
    const pid_t pid = spawn(spec);
    // A timed-out command is killed with its whole group at once, with no grace period, and
    // reports status -1.
    if (auto status = reap(pid, timeout)) {
      result.status = *status;
    } else {
      stop_group(pid, SIGKILL, 0ms);
      result.status = -1;
    }
  } catch (const std::exception& e) {
    result.err = e.what();
    fs::remove_all(dir);
    return result;
  }
  result.out = read_file(dir + "/out");
  result.err = read_file(dir + "/err");
  fs::remove_all(dir);
  return result;
}

// ---------------------------------------------------------------------------
// Audio clips

std::size_t AudioClip::frames() const {
  // Bytes per frame are channels times whole bytes per sample, for example 2 × (16 / 8) = 4. A
  // missing or zero format gives 0 frames instead of a division by zero.
  const int frame_bytes = channels * (bits / 8);
  // A trailing partial frame is dropped: 4410 bytes of 16-bit stereo give 1102 frames.
  return frame_bytes > 0 ? data.size() / static_cast<std::size_t>(frame_bytes) : 0;
}

double AudioClip::seconds() const {
  // For example, 88200 bytes of 16-bit stereo at 44100 Hz are 22050 frames, or 0.5 s.
  return rate > 0 ? static_cast<double>(frames()) / rate : 0.0;
}

std::vector<std::int16_t> AudioClip::samples_s16() const {
  // Format tag 1 is plain integer PCM in WAV. Any other tag or sample width is refused.
  if (format_tag != 1 || bits != 16) throw std::runtime_error("not a 16-bit PCM clip: " + path);
  // Samples are returned interleaved, channel after channel, not grouped per frame. An odd
  // trailing byte is ignored.
  std::vector<std::int16_t> out(data.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(data[2 * i]);
    const auto hi = static_cast<std::uint8_t>(data[2 * i + 1]);
    // Little-endian pair to signed value: bytes 0x00, 0x80 give 0x8000, which is -32768.
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// Largest absolute sample value, scaled so that full scale is 1.0. It walks the data in steps of
// one sample, ignoring channels. Empty data, or a sample width under 8 bits, gives 0.
double AudioClip::peak() const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  double peak = 0;
  const int bytes = bits / 8;
  if (bytes <= 0) return 0;
  for (std::size_t i = 0; i + bytes <= data.size(); i += bytes) {
    double v = 0;
    // Tag 3 with 32 bits is IEEE float, already on a ±1.0 scale. The bytes are copied rather than
    // cast to avoid misaligned access.
    if (format_tag == 3 && bits == 32) {
      float f;
      std::memcpy(&f, p + i, 4);
      v = f;
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned around 128, so 0 maps to -1.0 and 255 to about 0.99.
      v = (static_cast<int>(p[i]) - 128) / 128.0;
    } else {
      std::int64_t s = 0;
      // Integer samples of 16, 24 or 32 bits are assembled little-endian, then sign-extended. For
      // 24 bits, the bytes FF FF FF give 0xFFFFFF; with sign = 0x800000 it becomes 0xFFFFFF -
      // 0x1000000 = -1, that is -1 / 8388608.
      for (int b = 0; b < bytes; ++b) s |= static_cast<std::int64_t>(p[i + b]) << (8 * b);
      const std::int64_t sign = std::int64_t{1} << (bits - 1);
      if (s & sign) s -= sign << 1;
      v = static_cast<double>(s) / static_cast<double>(sign);
    }
    peak = std::max(peak, std::abs(v));
  }
  return peak;
}

namespace {

// Little-endian readers. They do no bounds check: callers must ensure 4 or 2 bytes exist at `at`.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

// Parses a WAV file as ALSA's file plugin writes it through a pipe: the
// length fields may be 0, so the data chunk runs to the end of the file.
std::optional<AudioClip> parse_wav(const std::string& path) {
  const std::string s = read_file(path);
  // A RIFF header is 12 bytes: "RIFF", a total size that is ignored, then "WAVE". Chunks follow
  // from offset 12.
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return std::nullopt;
  AudioClip clip;
  clip.path = path;
  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= s.size()) {
    const std::string id = s.substr(at, 4);
    std::uint32_t size = le32(s, at + 4);
    const std::size_t body = at + 8;
    // In the fmt chunk, the format tag is at offset 0, channels at 2, the sample rate at 4 and
    // bits per sample at 14.
    if (id == "fmt " && body + 16 <= s.size()) {
      clip.format_tag = le16(s, body);
      clip.channels = le16(s, body + 2);
      clip.rate = static_cast<int>(le32(s, body + 4));
      clip.bits = le16(s, body + 14);
      // Tag 0xFFFE is WAVE_FORMAT_EXTENSIBLE. The real tag is the first two bytes of the
      // sub-format GUID at offset 24, for example 1 for PCM or 3 for float.
      if (clip.format_tag == 0xFFFE && body + 26 <= s.size()) clip.format_tag = le16(s, body + 24);
      have_fmt = true;
    } else if (id == "data") {
      // A data size of 0, or one that runs past the file, means the writer could not fill it in.
      // The chunk is then taken to run to the end of the file.
      if (size == 0 || body + size > s.size()) size = static_cast<std::uint32_t>(s.size() - body);
      clip.data = s.substr(body, size);
      // A data chunk that comes before any fmt chunk yields no clip, since the sample layout is
      // unknown.
      return have_fmt ? std::optional(clip) : std::nullopt;
    }
    // RIFF chunks are padded to an even size, so an odd size skips one extra byte.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// X helpers

namespace {

// Xlib's default error handler ends the process. Windows can vanish between listing and describing
// them, and the BadWindow errors that follow are ignored so the queries simply fail.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// A copy of a window property, decoded by item size. `count` is the number of items, not bytes.
struct XProperty {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::vector<unsigned char> bytes;  // for format 8
  std::vector<unsigned long> items;  // for formats 16 and 32
};

std::optional<XProperty> get_property(Display* d, Window w, const char* name) {
  const Atom atom = XInternAtom(d, name, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length argument counts 32-bit units, so at most 1<<16 of them (256 KiB) are read. Anything
  // longer is cut off, since `after` is not checked. A `type` of None means the window has no such
  // property.
  if (XGetWindowProperty(d, w, atom, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  XProperty p;
  p.type = type;
  p.format = format;
  p.count = count;
  if (format == 8) {
    p.bytes.assign(data, data + count);
  } else if (format == 16) {
    // Xlib stores format-16 items as shorts. They are widened without sign extension.
    auto* v = reinterpret_cast<short*>(data);
    for (unsigned long i = 0; i < count; ++i) p.items.push_back(static_cast<unsigned short>(v[i]));
  } else if (format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
    p.items.assign(v, v + count);
  }
  XFree(data);
  return p;
}

// Returns an empty string for an atom that has no name.
std::string atom_name(Display* d, unsigned long atom) {
  char* n = XGetAtomName(d, atom);
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

// Names of the atoms in a format-32 property. It is empty when the property is missing or has
// another format.
std::vector<std::string> atom_list(Display* d, Window w, const char* name) {
  std::vector<std::string> out;
  if (auto p = get_property(d, w, name); p && p->format == 32) {
    for (auto a : p->items) out.push_back(atom_name(d, a));
  }
  return out;
}

// Asks only whether WM_CLASS is present. The strings Xlib allocated are freed straight away.
bool has_wm_class(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

// The client window for a child of the root: itself, or (under a reparenting
// window manager) the first descendant that carries WM_CLASS.
Window client_window(Display* d, Window w, int depth = 0) {
  // The search looks at the window, its children and its grandchildren. At depth 2 it returns
  // without checking, so the caller's has_wm_class() test filters that result. XQueryTree lists
  // children bottom to top, so the lowest matching child wins.
  if (has_wm_class(d, w) || depth >= 2) return w;
  Window root_ret, parent_ret, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root_ret, &parent_ret, &children, &n)) return w;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    const Window c = client_window(d, children[i], depth + 1);
    if (has_wm_class(d, c)) found = c;
  }
  if (children) XFree(children);
  return found ? found : w;
}

// Collects geometry, title, class, pid, state and hints of one window. It returns nullopt only
// when the window's attributes cannot be read, which includes the window having been destroyed.
std::optional<WindowInfo> describe(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
  WindowInfo info;
  info.id = w;
  info.width = attrs.width;
  info.height = attrs.height;
  info.viewable = attrs.map_state == IsViewable;
  info.override_redirect = attrs.override_redirect;
  Window child;
  // Gives the window's top-left corner in root coordinates, which is what pixel() and screen-level
  // checks need.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);

  // The EWMH UTF-8 title is preferred over the older WM_NAME. Either one is used only when stored
  // as 8-bit data.
  if (auto p = get_property(d, w, "_NET_WM_NAME"); p && p->format == 8) {
    info.title.assign(p->bytes.begin(), p->bytes.end());
  } else if (auto q = get_property(d, w, "WM_NAME"); q && q->format == 8) {
    info.title.assign(q->bytes.begin(), q->bytes.end());
  }
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) {
      info.wm_instance = hint.res_name;
      XFree(hint.res_name);
    }
    if (hint.res_class) {
      info.wm_class = hint.res_class;
      XFree(hint.res_class);
    }
  }
  if (auto p = get_property(d, w, "_NET_WM_PID"); p && p->format == 32 && !p->items.empty()) {
    info.pid = static_cast<int>(p->items[0]);
  }
  Window transient = 0;
  if (XGetTransientForHint(d, w, &transient)) info.transient_for = transient;
  info.state = atom_list(d, w, "_NET_WM_STATE");
  info.types = atom_list(d, w, "_NET_WM_WINDOW_TYPE");
  info.allowed_actions = atom_list(d, w, "_NET_WM_ALLOWED_ACTIONS");
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, w, &hints, &supplied)) {
    // Each size is filled in only when the client set the matching flag, so an unset optional
    // means "no hint".
    if (hints.flags & PMinSize) info.min_size = std::pair{hints.min_width, hints.min_height};
    if (hints.flags & PMaxSize) info.max_size = std::pair{hints.max_width, hints.max_height};
  }
  if (auto p = get_property(d, w, "_MOTIF_WM_HINTS"); p && p->format == 32 && p->items.size() >= 3) {
    constexpr unsigned long kDecorationsFlag = 1UL << 1;
    // The Motif hint is five longs: flags, functions, decorations and so on. Decorations (item 2)
    // count only when flag bit 1 says they were set.
    if (p->items[0] & kDecorationsFlag) info.decorated = p->items[2] != 0;
  }
  return info;
}

// Every condition set in `q` must hold. `wm_class` matches either the class or the instance name.
bool matches(const WindowInfo& w, const WindowQuery& q) {
  if (q.viewable_only && !w.viewable) return false;
  if (!q.include_override_redirect && w.override_redirect) return false;
  if (q.title && w.title != *q.title) return false;
  // A query class of "foo" matches a window whose class is "Foo" and whose instance is "foo".
  if (q.wm_class && w.wm_class != *q.wm_class && w.wm_instance != *q.wm_class) return false;
  if (q.pid && w.pid != *q.pid) return false;
  return true;
}

// One line per window: hex id, title, instance and class, pid, size with position in X geometry
// form, and map state.
std::string describe_windows(const std::vector<WindowInfo>& all) {
  std::ostringstream out;
  for (const auto& w : all) {
    out << "  0x" << std::hex << w.id << std::dec << " \"" << w.title << "\" (" << w.wm_instance << ", "
        << w.wm_class << ") pid " << w.pid << " " << w.width << "x" << w.height << "+" << w.x << "+" << w.y
        << (w.viewable ? " viewable" : " unmapped") << (w.override_redirect ? " override-redirect" : "") << "\n";
  }
  return out.str();
}

}  // namespace

bool WindowInfo::has_state(std::string_view atom) const {
  return std::find(state.begin(), state.end(), atom) != state.end();
}

// Accepts exactly seven characters with either letter case. For example, "#1a2B3c" gives r = 0x1A
// = 26, g = 0x2B = 43, b = 0x3C = 60. Any other character or length throws.
Rgb Rgb::from_hex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') throw std::invalid_argument("not #RRGGBB: " + std::string(hex));
  auto byte = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + 2; ++i) {
      const char c = hex[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else throw std::invalid_argument("not #RRGGBB: " + std::string(hex));
    }
    return static_cast<std::uint8_t>(v);
  };
  return Rgb{byte(1), byte(3), byte(5)};
}

// Always upper case, so from_hex(c.hex()) gives back c. Eight bytes hold '#', six digits and the
// terminating NUL.
std::string Rgb::hex() const {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", r, g, b);
  return buf;
}

// Each channel is compared on its own. (10,20,30) and (12,18,30) are near with tolerance 2, but
// not with tolerance 1.
bool Rgb::near(const Rgb& o, int tolerance) const {
  return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
}

// gtest looks this overload up so that failed assertions print colours as "#RRGGBB".
void PrintTo(const Rgb& c, std::ostream* os) { *os << c.hex(); }

// ---------------------------------------------------------------------------
// Env

struct Env::Impl {
  // Temporary folder that holds every other path of this Env. It is removed in the destructor.
  std::string root;
  std::string display;
  std::string bus_address;
  // Pids of the server process groups. -1 means not started, which stop_group() treats as a no-op.
  pid_t xvfb = -1;
  pid_t bus = -1;
  // The harness's own X connection, used for queries. It is null when the Env has no X server.
  Display* x = nullptr;
  // Hands out numbers for Shell log files, so that Shells created in parallel never share a file.
  std::atomic<int> next_log{0};
  std::optional<std::string> failure_screenshot;

  std::string dir(std::string_view name) const { return root + "/" + std::string(name); }
  Display* xdisplay() const {
    // Called by every X query, so using one on an Env without X fails with a clear message instead
    // of a null Display.
    if (!x) throw std::runtime_error("this Env has no X server");
    return x;
  }
};

namespace {

// Session bus that listens on a socket inside the Env's run folder (@SOCKET@ is filled in). Its
// policy allows every name, call and eavesdrop.
const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Each opening of the capture PCM pipes one WAV stream into this script,
// which stores it under a name that sorts by time and appears only once the
// stream is complete.
const char* const kRecordScript = R"(#!/bin/sh
f="@DIR@/clip-$(date +%s%N)-$$"
cat > "$f.part" && mv "$f.part" "$f.wav"
)";

// The default PCM writes each stream as WAV into a pipe to the record script, while the null slave
// discards the sound. No audio device is needed.
const char* const kCaptureConfig = R"(pcm.!default {
  type file
  slave.pcm { type null }
  file "|@SCRIPT@"
  format "wav"
}
)";


// Starts a server that writes one line to its fd 3 once it accepts clients
// (Xvfb's display number, the bus's address) and returns that line.
std::string start_daemon(const std::vector<std::string>& argv, const std::string& log, pid_t& pid) {
  // Both pipe ends are close-on-exec. The write end still reaches the daemon as fd 3 through dup2,
  // but no other child can inherit it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw sys_error("pipe");
  try {
    pid = spawn({argv, make_envp({}, {}), {}, {}, log, fds[1]});
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // The parent's copy of the write end must already be closed here. Otherwise a daemon that dies
  // would never produce end of file, and the read would wait the full 20 s.
  const auto line = read_line(fds[0], 20s);
  ::close(fds[0]);
  // The daemon's log goes into the message, so a failed start shows its reason.
  if (!line || line->empty()) throw std::runtime_error(argv[0] + " did not start: " + read_file(log));
  return *line;
}

std::string test_name() {
  // Named "Suite.Name" inside a running test, and "no-test" outside one, for example in a global
  // fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "no-test";
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

Env::Env(EnvOptions options) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  // The port is held for the whole life of the Env and is released in the destructor, or here if
  // setup throws.
  detail::acquire_port();
  try {
    m.root = make_temp_dir("lumora-e2e-");
  } catch (...) {
    detail::release_port();
    throw;
  }
  try {
    for (const char* d : {"home", "config", "data", "cache", "data-dirs", "audio", "logs", "alsa"}) {
      fs::create_directories(m.dir(d));
    }
    // XDG_RUNTIME_DIR must be private to its owner, and the bus socket lives here too.
    fs::create_directories(m.dir("run"));
    ::chmod(m.dir("run").c_str(), 0700);

    const std::string script = m.dir("alsa/record");
    // The record script writes into this Env's audio folder, so clips from parallel Envs never
    // mix.
    write_file(script, text::replace_all(kRecordScript, "@DIR@", m.dir("audio")));
    ::chmod(script.c_str(), 0755);
    write_file(m.dir("alsa/capture.conf"), text::replace_all(kCaptureConfig, "@SCRIPT@", script));
    // Pointing ALSA at a config with no PCM definitions leaves programs without any audio device.
    write_file(m.dir("alsa/none.conf"), "# no PCM devices at all\n");

    if (options.x_server) {
      // With many X servers starting at once (the e2e tests run in
      // parallel), one now and then fails to compile its keymap and gives
      // up ("XKB: Failed to compile keymap"); a second start succeeds.
      for (int attempt = 1;; ++attempt) {
        try {
          // With -displayfd, Xvfb picks a free display number itself and writes it to fd 3, for
          // example "99", which becomes ":99".
          m.display = ":" + start_daemon({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                                          "tcp", "-noreset"},
                                         m.dir("logs/xvfb.log"), m.xvfb);
          break;
        } catch (const std::runtime_error&) {
          // The failed server may still be running or partly started, so it is stopped before the
          // next attempt reuses `m.xvfb`.
          stop_group(m.xvfb, SIGTERM, 2s);
          m.xvfb = -1;
          if (attempt == 3) throw;
        }
      }
      // The error handler is process-wide, so it is installed only once, even when Envs are
      // created from several threads.
      static std::once_flag once;
      std::call_once(once, [] { XSetErrorHandler(ignore_x_errors); });
      m.x = XOpenDisplay(m.display.c_str());
      if (!m.x) throw std::runtime_error("cannot open X display " + m.display);
    }

    if (options.session_bus) {
      write_file(m.dir("bus.conf"), text::replace_all(kBusConfig, "@SOCKET@", m.dir("run/bus")));
      // --print-address=3 writes the bus address to the pipe once the bus accepts connections.
      m.bus_address = start_daemon({"dbus-daemon", "--config-file=" + m.dir("bus.conf"), "--nofork", "--nopidfile",
                                    "--print-address=3"},
                                   m.dir("logs/dbus.log"), m.bus);
    }
  } catch (...) {
    // Undoes whatever part of the setup had finished. Servers that never started still have pid
    // -1, and stopping them is a no-op.
    if (m.x) XCloseDisplay(m.x);
    stop_group(m.bus, SIGTERM, 2s);
    stop_group(m.xvfb, SIGTERM, 2s);
    fs::remove_all(m.root);
    detail::release_port();
    throw;
  }
}

Env::~Env() {
  auto& m = *impl_;
  // Checked before anything is torn down, so the screen is captured while the failed test's
  // windows are still there.
  const bool failed = ::testing::Test::HasFailure();
  if (failed && m.x) {
    // Screenshots go into the build tree, not the temporary root, so they survive the removal
    // below.
    const std::string dir = std::string(LUMORA_BINARY_DIR) + "/e2e-failures";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string png = dir + "/" + test_name() + ".png";
    if (screenshot(png)) std::cerr << "[harness] screen at failure: " << png << "\n";
  }
  // The X connection is closed before Xvfb is stopped, so Xlib never sees its server vanish under
  // an open display.
  if (m.x) XCloseDisplay(m.x);
  stop_group(m.bus, SIGTERM, 2s);
  stop_group(m.xvfb, SIGTERM, 2s);
  // Setting LUMORA_E2E_KEEP to any value keeps the folder, with its logs, clips and config, for
  // inspection.
  if (std::getenv("LUMORA_E2E_KEEP")) {
    std::cerr << "[harness] kept " << m.root << "\n";
  } else {
    std::error_code ec;
    fs::remove_all(m.root, ec);
  }
  // Released last, once the servers that might use the port are gone.
  detail::release_port();
}

const std::string& Env::root() const { return impl_->root; }
std::string Env::home() const { return impl_->dir("home"); }
std::string Env::config_home() const { return impl_->dir("config"); }
std::string Env::data_home() const { return impl_->dir("data"); }
std::string Env::cache_home() const { return impl_->dir("cache"); }
std::string Env::runtime_dir() const { return impl_->dir("run"); }
std::string Env::data_dir() const { return impl_->dir("data-dirs"); }
std::string Env::audio_dir() const { return impl_->dir("audio"); }
const std::string& Env::display() const { return impl_->display; }
const std::string& Env::bus_address() const { return impl_->bus_address; }
// A socket path in the run folder where nothing listens, so clients fail to connect instead of
// reaching another bus.
std::string Env::dead_bus_address() const { return "unix:path=" + impl_->dir("run/no-bus"); }

// Audio::system returns an empty path, which environment() never passes on, leaving the machine's
// own ALSA setup in effect.
std::string Env::alsa_config_path(Audio audio) const {
  switch (audio) {
    case Audio::capture: return impl_->dir("alsa/capture.conf");
    case Audio::none: return impl_->dir("alsa/none.conf");
    case Audio::system: return {};
  }
  return {};
}

// Builds the variables for programs under test: every XDG folder points into this Env, GTK uses
// X11 without accessibility, settings stay in memory, and the locale is fixed. Shell merges in its
// own extra variables on top.
std::map<std::string, std::string> Env::environment(bool session_bus, Audio audio) const {
  std::map<std::string, std::string> env{
      {"HOME", home()},
      {"XDG_CONFIG_HOME", config_home()},
      {"XDG_DATA_HOME", data_home()},
      {"XDG_CACHE_HOME", cache_home()},
      {"XDG_RUNTIME_DIR", runtime_dir()},
      {"XDG_DATA_DIRS", data_dir() + ":/usr/local/share:/usr/share"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      {"GIO_USE_VFS", "local"},
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
  };
  if (!display().empty()) env["DISPLAY"] = display();
  // Without a requested or running bus, programs get the dead address rather than a missing
  // variable, so they cannot fall back to some other bus.
  env["DBUS_SESSION_BUS_ADDRESS"] = session_bus && !bus_address().empty() ? bus_address() : dead_bus_address();
  if (audio != Audio::system) env["ALSA_CONFIG_PATH"] = alsa_config_path(audio);
  return env;
}

// Lists the top-level windows, each described by its client window, and keeps those matching
// `query`. The order is the root's stacking order, bottom to top.
std::vector<WindowInfo> Env::windows(const WindowQuery& query) const {
  Display* d = impl_->xdisplay();
  Window root_ret, parent_ret, *children = nullptr;
  unsigned int n = 0;
  std::vector<WindowInfo> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    const Window top = children[i];
    auto info = describe(d, client_window(d, top));
    if (!info) continue;
    // When the client differs from the top-level window, a window manager has reparented it.
    // Mapping and override-redirect then live on the frame.
    if (info->id != top) {
      // Reparented: take visibility and placement from the frame.
      if (auto frame = describe(d, top)) {
        info->viewable = frame->viewable;
        info->override_redirect = frame->override_redirect;
      }
    }
    if (matches(*info, query)) out.push_back(std::move(*info));
  }
  if (children) XFree(children);
  return out;
}

std::optional<WindowInfo> Env::window(unsigned long id) const {
  return describe(impl_->xdisplay(), static_cast<Window>(id));
}

std::optional<WindowInfo> Env::wait_for_window(const WindowQuery& query, Duration timeout) const {
  std::optional<WindowInfo> found;
  wait_until(
      [&] {
        auto all = windows(query);
        if (all.empty()) return false;
        found = all.back();
        return true;
      },
      timeout, 50ms);
  if (!found) {
    // On a timeout, every window that is not override-redirect, mapped or not, is printed to help
    // find out why nothing matched.
    std::cerr << "[harness] no window matched; windows now:\n"
              << describe_windows(windows({.viewable_only = false, .include_override_redirect = false}));
  }
  return found;
}

bool Env::wait_for_no_window(const WindowQuery& query, Duration timeout) const {
  return wait_until([&] { return windows(query).empty(); }, timeout, 50ms);
}

// Returns the client window that holds the keyboard focus, or 0 when nothing or the root is
// focused.
unsigned long Env::focused_window() const {
  Display* d = impl_->xdisplay();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  if (focus == None || focus == PointerRoot || focus == root) return 0;
  // Climbs parents until the direct child of the root is found, then looks inside it for the
  // client. Focus may sit on a frame or on a child of the client.
  for (Window w = focus;;) {
    Window root_ret, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return client_window(d, w);
    w = parent;
  }
}

Rgb Env::pixel(int x, int y) const {
  Display* d = impl_->xdisplay();
  // Reads a single pixel of the root window, so whatever is on top at that point is seen,
  // including other windows.
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) throw std::runtime_error("cannot read the screen at " + std::to_string(x) + "," + std::to_string(y));
  const unsigned long v = XGetPixel(img, 0, 0);
  const Visual* vis = DefaultVisual(d, DefaultScreen(d));
  auto channel = [&](unsigned long mask) {
    int shift = 0;
    // Finds the lowest set bit of the channel mask and scales the value to 0..255. For red_mask
    // 0xFF0000 the shift is 16 and the value is unchanged. For a 5-bit mask 0x1F, 31 becomes 255
    // and 16 becomes 131.
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    const unsigned long c = (v >> shift) & mask;
    return static_cast<std::uint8_t>(mask ? c * 255 / mask : 0);
  };
  Rgb out{channel(vis->red_mask), channel(vis->green_mask), channel(vis->blue_mask)};
  XDestroyImage(img);
  return out;
}

// `x` and `y` are relative to the window's top-left corner as found by describe().
Rgb Env::pixel(const WindowInfo& window, int x, int y) const { return pixel(window.x + x, window.y + y); }

bool Env::screenshot(const std::string& png_path) const {
  if (display().empty()) return false;
  // Uses the `import` command to capture the whole root window. Success requires both a zero exit
  // and the file existing.
  const auto r = run_command({"import", "-display", display(), "-window", "root", png_path}, {}, 20s);
  return r.status == 0 && fs::exists(png_path);
}

CommandResult Env::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only DISPLAY is added. Everything else comes from the test process's environment.
  return run_command(argv, {{"DISPLAY", display()}}, 15s);
}

namespace {
void check_xdotool(const CommandResult& r, std::string_view what) {
  if (r.status != 0) throw std::runtime_error("xdotool " + std::string(what) + " failed: " + r.err);
}
std::string window_arg(const WindowInfo& w) { return std::to_string(w.id); }
}  // namespace

// Focuses the window first, then sends each whitespace-separated key name, such as "ctrl+l
// Return", as its own argument, with 20 ms between keys. Throws when xdotool fails.
void Env::key(const WindowInfo& window, const std::string& keys) const {
  std::vector<std::string> args{"windowfocus", window_arg(window), "key", "--delay", "20"};
  std::istringstream in(keys);
  for (std::string k; in >> k;) args.push_back(k);
  check_xdotool(xdotool(args), "key");
}

void Env::type(const WindowInfo& window, const std::string& text) const {
  // "--" ends xdotool's options, so text that starts with '-' is typed rather than parsed as an
  // option.
  check_xdotool(xdotool({"windowfocus", window_arg(window), "type", "--delay", "15", "--", text}), "type");
}

void Env::open_first_menu(const WindowInfo& window) const {
  // F10 goes to the page first, and opens the menu only once the page has
  // let it pass; from then on the menu holds the keyboard.
  const auto menu_open = [&] {
    // Menus appear as override-redirect windows. When the window has no known pid (0), an
    // override-redirect window of any client counts.
    const auto all = windows({.pid = window.pid ? std::optional(window.pid) : std::nullopt,
                              .include_override_redirect = true});
    return std::any_of(all.begin(), all.end(), [](const WindowInfo& w) { return w.override_redirect; });
  };
  key(window, "F10");
  // Polls every 20 ms for up to 10 s after pressing F10, and throws if no menu appeared.
  if (!wait_until(menu_open, 10s, 20ms)) throw std::runtime_error("F10 opened no menu");
}

void Env::choose_from_last_menu(const WindowInfo& window, int index) const {
  // Each key once the one before has been handled, with the menu that it
  // opened holding the keyboard.
  open_first_menu(window);
  // Left goes from the first menu to the one before it, which is the last menu. Then index + 1
  // Downs follow: index 0 sends Left, Down, so the first Down lands on the first item.
  std::vector<std::string> keys{"Left"};
  keys.insert(keys.end(), index + 1, "Down");
  for (const auto& k : keys) {
    // The keys go to whatever has focus, which is the open menu, so no window is named. After each
    // key, a ping round-trip ensures the toolkit has handled it before the next one.
    xdotool({"key", k});
    round_trip(window);
  }
  xdotool({"key", "Return"});
}

void Env::click(const WindowInfo& window, int x, int y, int button) const {
  // The coordinates are relative to the window. Button 1 is the left button.
  check_xdotool(xdotool({"mousemove", "--window", window_arg(window), std::to_string(x), std::to_string(y), "click",
                         std::to_string(button)}),
                "click");
}

// Only finished clips are listed, because the record script renames ".part" files to ".wav" when a
// stream ends. Sorting the names puts them in time order. Files that do not parse are skipped.
std::vector<AudioClip> Env::audio_clips() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(audio_dir(), ec)) {
    if (e.path().extension() == ".wav") names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<AudioClip> out;
  for (const auto& n : names) {
    if (auto clip = parse_wav(n)) out.push_back(std::move(*clip));
  }
  return out;
}

std::vector<AudioClip> Env::wait_for_audio_clips(std::size_t count, Duration timeout) const {
  // Returns whatever clips exist once the wait ends, which after a timeout may be fewer than
  // `count`.
  wait_until([&] { return audio_clips().size() >= count; }, timeout, 25ms);
  return audio_clips();
}

// ---------------------------------------------------------------------------
// Shell

Shell::Shell(Env& env, ShellOptions options) : env_(env) {
  // Each Shell gets its own numbered log pair, for example logs/shell-0.stdout and
  // logs/shell-0.stderr.
  const int n = env.impl_->next_log++;
  const std::string base = env.impl_->dir("logs/shell-" + std::to_string(n));
  stdout_path_ = base + ".stdout";
  stderr_path_ = base + ".stderr";
  // The logs are created empty up front, so reading them before the child writes anything gives ""
  // and not a missing file.
  write_file(stdout_path_, "");
  write_file(stderr_path_, "");

  auto vars = env.environment(options.session_bus, options.audio);
  // Caller variables override the Env's.
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> unset = options.unset_env;
  // These host variables are removed unless the caller set them explicitly, so the program cannot
  // reach the host's compositor or X authority and uses the fixed locale. Since unset wins in
  // make_envp(), anything in `unset_env` is removed even if it is also in `env`.
  for (const char* k : {"WAYLAND_DISPLAY", "XAUTHORITY", "LANGUAGE"}) {
    if (!vars.contains(k)) unset.push_back(k);
  }
  SpawnSpec spec;
  spec.argv.push_back(options.program.empty() ? std::string(LUMORA_SHELL_BIN) : options.program);
  spec.argv.insert(spec.argv.end(), options.args.begin(), options.args.end());
  spec.envp = make_envp(vars, unset);
  spec.cwd = options.cwd.empty() ? env.home() : options.cwd;
  spec.stdout_path = stdout_path_;
  spec.stderr_path = stderr_path_;
  // The child leads its own process group, which kill() relies on.
  pid_ = spawn(spec);
}

Shell::~Shell() {
  kill();
  // On a test failure, the last 8000 bytes of the child's stderr are printed, together with its
  // exit status if it has been reaped.
  if (::testing::Test::HasFailure()) {
    std::string err = stderr_text();
    constexpr std::size_t kTail = 8000;
    if (err.size() > kTail) err = "…" + err.substr(err.size() - kTail);
    std::cerr << "[harness] stderr of pid " << pid_ << " (" << stderr_path_ << "), exit "
              << (status_ ? std::to_string(*status_) : "none") << ":\n"
              << err << (err.empty() || err.back() == '\n' ? "" : "\n") << "[harness] end of stderr\n";
  }
}

pid_t Shell::pid() const { return pid_; }

bool Shell::running() {
  if (status_) return false;
  // A 0 ms reap checks once without blocking. Once an exit is seen it is cached, since a pid can
  // be reaped only once.
  status_ = reap(pid_, 0ms);
  return !status_;
}

std::optional<int> Shell::wait_exit(Duration timeout) {
  // Returns the cached status when the child was already reaped. Otherwise it waits up to
  // `timeout`, and returns nullopt if the child is still running.
  if (!status_) status_ = reap(pid_, timeout);
  return status_;
}

void Shell::signal(int signal) {
  // Signals only the leader, not its group, and only while it has not been reaped, so a reused pid
  // is never hit.
  if (!status_) ::kill(pid_, signal);
}

void Shell::kill() {
  // Kills the whole group, then reaps the leader for up to 10 s.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    status_ = reap(pid_, 10s);
  }
  ::kill(-pid_, SIGKILL);  // children that outlived the leader
}

const std::string& Shell::stdout_path() const { return stdout_path_; }
const std::string& Shell::stderr_path() const { return stderr_path_; }
std::string Shell::stdout_text() const { return read_file(stdout_path_); }
std::string Shell::stderr_text() const { return read_file(stderr_path_); }

// Splits the current stderr log into lines, without the newline characters.
std::vector<std::string> Shell::stderr_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(stderr_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Shell::wait_for_stderr(std::string_view needle, Duration timeout) const {
  // Reads the whole log again on each 25 ms poll, so text split across two writes is still found.
  return wait_until([&] { return stderr_text().find(needle) != std::string::npos; }, timeout, 25ms);
}

std::optional<WindowInfo> Shell::wait_for_window(WindowQuery query, Duration timeout) const {
  // Any pid in `query` is replaced with this Shell's, so only its own windows match.
  query.pid = pid_;
  return env_.wait_for_window(query, timeout);
}

// ---------------------------------------------------------------------------
// DefaultBrowser

DefaultBrowser::DefaultBrowser(const Env& env, std::string_view line) : record_(env.root() + "/opened") {
  const std::string recorder = env.root() + "/record-url";
  // `line` is inserted unquoted as printf's arguments, so it is shell words evaluated on each
  // call. Each call appends one line per printf argument to the record file.
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' " + std::string(line) + " >> '" + record_ + "'\n");
  ::chmod(recorder.c_str(), 0755);
  // Registers the recorder as the handler for web and mail links. Exec passes the link as %u.
  write_file(env.data_dir() + "/applications/lumora-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + recorder +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/ftp;"
                 "x-scheme-handler/mailto;\nNoDisplay=true\n");
  // Makes that handler the default in the Env's config folder.
  write_file(env.config_home() + "/mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/http=lumora-test-browser.desktop\n"
             "x-scheme-handler/https=lumora-test-browser.desktop\n"
             "x-scheme-handler/ftp=lumora-test-browser.desktop\n"
             "x-scheme-handler/mailto=lumora-test-browser.desktop\n");
}

// Everything recorded so far, or "" when no link has been opened yet.
std::string DefaultBrowser::opened() const { return read_file(record_); }

}  // namespace lumora::e2e

namespace lumora::e2e {

// Sends a _NET_WM_PING to the window and waits for the toolkit's answer. Events sent to the window
// before this call will then have been handled. Returns false on a timeout.
bool Env::round_trip(const WindowInfo& window, Duration timeout) const {
  // A connection of its own keeps the root events selected here out of the shared display's queue,
  // and lets this run alongside other queries.
  Display* display = XOpenDisplay(this->display().c_str());
  if (!display) throw std::runtime_error("cannot open display " + this->display());
  const Window root = DefaultRootWindow(display);
  // The toolkit answers on the root window, as to a window manager.
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // Each ping carries a new stamp, so an answer to an earlier, timed-out ping is not taken for
  // this one.
  static std::atomic<long> next_stamp{1};
  const long stamp = next_stamp++;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window.id);
  XSendEvent(display, window.id, False, NoEventMask, &event);
  XFlush(display);
  const bool answered = wait_until(
      [&] {
        // Drains every queued event on each poll and looks only for a ping answer with this call's
        // stamp.
        while (XPending(display) > 0) {
          XEvent got;
          XNextEvent(display, &got);
          if (got.type == ClientMessage && got.xclient.message_type == protocols &&
              static_cast<Atom>(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == stamp)
            return true;
        }
        return false;
      },
      timeout, 5ms);
  XCloseDisplay(display);
  return answered;
}

// Asks the window to close as a window manager's close button would, with WM_DELETE_WINDOW. It
// does not wait for the window to go.
void Env::request_close(unsigned long window) const {
  Display* display = XOpenDisplay(this->display().c_str());
  if (!display) throw std::runtime_error("cannot open display " + this->display());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // The flush makes sure the event has left before the connection is closed.
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace lumora::e2e
