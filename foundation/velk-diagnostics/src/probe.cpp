#include "velk/diag/probe.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace velk::diag {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return out;
}

template <class T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid ..." where comm may itself hold spaces and parentheses:
  // it ends at the last ')'.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> f;  // f[0] = state (field 3)
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  // Fields after comm, 0-based: 0 state, 1 ppid, 11 utime, 12 stime, 19 starttime, 21 rss.
  if (f.size() < 22 || f[0].size() != 1) return std::nullopt;
  st.state = f[0][0];
  if (!parse_num(f[1], st.ppid) || !parse_num(f[11], st.utime_ticks) || !parse_num(f[12], st.stime_ticks) ||
      !parse_num(f[19], st.start_ticks) || !parse_num(f[21], st.rss_pages))
    return std::nullopt;
  return st;
}

std::optional<std::uint64_t> LinuxProbe::query_total_memory() const {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> LinuxProbe::query_cpu_cores() const {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "x86_64";
}

std::optional<std::string> LinuxProbe::query_os_text() const { return "linux " + machine_arch(); }

namespace {

// The numeric names in a /proc directory (process or thread ids); none when it cannot be opened.
// Read with getdents64 into a buffer on the stack: opendir() takes a 32 KiB buffer from the heap
// for each listing, made and freed every few seconds, which now and then grew a thread's arena
// by fresh pages, and each new page costs its fault.
std::optional<std::vector<std::uint32_t>> numeric_entries(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint32_t> out;
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      std::uint32_t id = 0;
      if (parse_num(std::string_view(e->d_name), id)) out.push_back(id);
      at += e->d_reclen;
    }
  }
  ::close(fd);
  return out;
}

std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;  // the process left meanwhile
  auto st = parse_proc_stat(*text);
  if (!st) return std::nullopt;
  return ProcessEntry{std::move(st->comm), pid, st->ppid};
}

// This process and its descendants, from the children lists the kernel keeps per thread (a child
// is listed under the thread that started it). None when the kernel keeps no such lists.
std::optional<std::vector<ProcessEntry>> own_process_tree() {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const std::string own_task = "/proc/" + std::to_string(own) + "/task/";
  if (::access((own_task + std::to_string(own) + "/children").c_str(), R_OK) != 0) return std::nullopt;
  std::vector<ProcessEntry> out;
  std::vector<std::uint32_t> todo{own};
  while (!todo.empty()) {
    const std::uint32_t pid = todo.back();
    todo.pop_back();
    // A process id met twice (an id reused while the lists were read) is taken once.
    if (std::any_of(out.begin(), out.end(), [pid](const ProcessEntry& e) { return e.pid == pid; })) continue;
    auto entry = process_entry(pid);
    if (!entry) continue;
    out.push_back(std::move(*entry));
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    for (std::uint32_t tid : numeric_entries(task).value_or(std::vector<std::uint32_t>{})) {
      auto children = read_small_file(task + std::to_string(tid) + "/children");
      if (!children) continue;  // the thread ended meanwhile
      std::string_view rest(*children);
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        std::uint32_t child = 0;
        if (parse_num(rest.substr(0, space), child) && child != own) todo.push_back(child);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      }
    }
  }
  return out;
}

}  // namespace

// Diagnostics asks the table for this process's descendants only: reading the children lists
// costs a few files where the whole table costs one per process of the machine (hundreds, every
// few seconds). The whole table is the answer where the kernel keeps no children lists.
std::vector<ProcessEntry> LinuxProbe::query_process_table() const {
  if (auto tree = own_process_tree()) return std::move(*tree);
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : numeric_entries("/proc").value_or(std::vector<std::uint32_t>{}))
    if (auto entry = process_entry(pid)) out.push_back(std::move(*entry));
  return out;
}

std::optional<ProcessSample> LinuxProbe::sample_process(std::uint32_t pid) const {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto st = parse_proc_stat(*text);
  if (!st) return std::nullopt;
  long tck = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGE_SIZE);
  if (tck <= 0 || page <= 0) return std::nullopt;
  ProcessSample s;
  s.rss_bytes = st->rss_pages > 0 ? static_cast<std::uint64_t>(st->rss_pages) * static_cast<std::uint64_t>(page) : 0;
  // ticks -> 100 ns units
  unsigned __int128 ticks = static_cast<unsigned __int128>(st->utime_ticks) + st->stime_ticks;
  s.cpu_time_100ns = static_cast<std::uint64_t>(ticks * 10'000'000u / static_cast<unsigned long>(tck));
  return s;
}

Liveness LinuxProbe::process_alive(std::uint32_t pid) const {
  // kill() treats 0 and negative ids as process groups (-1: every process); no such id
  // names one process, so none of them can be alive.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return Liveness::Dead;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == EPERM) return Liveness::Alive;
    if (errno == ESRCH) return Liveness::Dead;
    return Liveness::Unknown;
  }
  // A zombie answers kill() but has ended.
  if (auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat")) {
    if (auto st = parse_proc_stat(*text); st && (st->state == 'Z' || st->state == 'X')) return Liveness::Dead;
  }
  return Liveness::Alive;
}

std::optional<std::uint64_t> LinuxProbe::process_start_ms(std::uint32_t pid) const {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto st = parse_proc_stat(*text);
  auto boot = read_small_file("/proc/stat");
  const long tck = ::sysconf(_SC_CLK_TCK);
  if (!st || !boot || tck <= 0) return std::nullopt;
  constexpr std::string_view kBtime = "\nbtime ";
  const auto at = boot->find(kBtime);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*boot).substr(at + kBtime.size());
  std::uint64_t btime = 0;
  if (!parse_num(rest.substr(0, rest.find('\n')), btime)) return std::nullopt;
  return btime * 1000 + st->start_ticks * 1000 / static_cast<std::uint64_t>(tck);
}

std::shared_ptr<PlatformProbe> default_probe() { return std::make_shared<LinuxProbe>(); }

}  // namespace velk::diag
