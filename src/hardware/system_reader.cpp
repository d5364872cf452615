/*
 * Reads processor, memory and temperature values from text files below the two roots. refresh_cpu
 * and refresh_memory store what they find in the object, where the accessors pick it up, while
 * sensors reads afresh on each call and stores nothing. CPU usage is a difference between two
 * refresh_cpu calls, carried in last_, so the time between calls is the measuring interval. The
 * class takes no lock, so its callers must keep a refresh from overlapping other uses of the same
 * object.
 */
#include "hardware/system_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/text.hpp"

namespace qb::hardware {
namespace {

std::uint64_t parse_u64_prefix(std::string_view s) {
  std::uint64_t v = 0;
  // Parsing stops at the first character that is not a digit, so "3400.123" gives 3400. Without a
  // leading digit, or on overflow, v stays 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The value of "key<tabs/spaces>: value" lines.
std::optional<std::string_view> field_value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = skip_spaces(line.substr(key.size()));
  // Requiring the colon right after the blanks keeps a key from matching a longer one: "model"
  // does not match "model name : x".
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  return text::trim(rest);
}

// The number after "prefix" in a "Name:   1234 kB" line.
std::optional<std::uint64_t> kb_field(std::string_view text, std::string_view prefix) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.starts_with(prefix)) continue;
    // The first matching line decides. The unit is not looked at; callers multiply by 1024
    // themselves.
    return parse_u64_prefix(skip_spaces(line.substr(prefix.size())));
  }
  return std::nullopt;
}

// "hwmon12" -> 12, "temp3_input" -> 3 with the given prefix and suffix.
std::optional<unsigned> numbered(std::string_view name, std::string_view prefix,
                                 std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  unsigned v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole middle part must be a number, so "temp3_max_input" is refused although it starts
  // with a digit.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    // Reads until end of file instead of asking for the size first, because /proc files commonly
    // report a size of 0.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so the text can exceed 4 MiB by up to one buffer. What was read so
    // far is returned as a success, cut off at that point.
    if (out.size() > (4u << 20)) break;  // no /proc or /sys file we read is this large
  }
  ::close(fd);
  return out;
}

SystemReader::SystemReader(std::filesystem::path proc_root, std::filesystem::path sys_root)
    : proc_(std::move(proc_root)), sys_(std::move(sys_root)) {}

// The processor list is built aside and replaces cpus_ even when cpuinfo cannot be read, which
// leaves it empty. An unreadable stat file instead leaves the earlier usage and baseline in place.
void SystemReader::refresh_cpu() {
  // Processors: one block per "processor" line; brand from "model name" (x86), else
  // "Hardware"/"Processor" (other architectures).
  std::vector<Processor> cpus;
  std::string fallback_brand;
  if (auto info = read_small_file(proc_ / "cpuinfo")) {
    std::string_view t = *info;
    for (std::size_t pos = 0; pos < t.size();) {
      auto nl = t.find('\n', pos);
      std::string_view line = t.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      pos = nl == std::string_view::npos ? t.size() : nl + 1;
      if (field_value(line, "processor")) {
        // Starts a new block; the brand and frequency lines that follow belong to the last
        // processor started, and those before the first one are skipped.
        cpus.emplace_back();
      } else if (auto v = field_value(line, "model name"); v && !cpus.empty()) {
        cpus.back().brand = std::string(*v);
      } else if (auto v = field_value(line, "cpu MHz"); v && !cpus.empty()) {
        cpus.back().freq_mhz = parse_u64_prefix(*v);
      } else if (auto v = field_value(line, "Hardware")) {
        // "Hardware" overwrites and "Processor" only fills a gap, so "Hardware" wins in whichever
        // order they appear.
        fallback_brand = std::string(*v);
      } else if (auto v = field_value(line, "Processor"); v && fallback_brand.empty()) {
        fallback_brand = std::string(*v);
      }
    }
  }
  for (auto& c : cpus)
    if (c.brand.empty()) c.brand = fallback_brand;
  if (!cpus.empty() && cpus.front().freq_mhz == 0) {
    auto f = read_small_file(sys_ / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
    // The file holds kHz: 2400000 becomes 2400 MHz. Only the first processor gets this substitute.
    if (f) cpus.front().freq_mhz = parse_u64_prefix(text::trim(*f)) / 1000;
  }
  cpus_ = std::move(cpus);

  // Usage: deltas of the aggregate "cpu" line; busy = total - idle - iowait.
  auto stat = read_small_file(proc_ / "stat");
  // The space in the prefix tells the aggregate line from the per-processor ones such as "cpu0".
  if (!stat || !stat->starts_with("cpu ")) return;
  std::string_view line = std::string_view(*stat).substr(0, stat->find('\n'));
  line.remove_prefix(4);
  std::uint64_t f[8] = {};
  for (int i = 0; i < 8; ++i) {
    line = skip_spaces(line);
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), f[i]);
    // A line with fewer than eight numbers leaves the remaining fields at 0.
    if (ec != std::errc()) break;
    line.remove_prefix(static_cast<std::size_t>(p - line.data()));
  }
  // Guest time is already counted in user and nice.
  CpuTimes now{f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7], f[3] + f[4]};
  // The counters are unsigned, so a step backwards in either one would wrap to a huge difference.
  // Such a pair, or one with no time passed, counts as 0 percent.
  if (last_ && now.total > last_->total && now.total - last_->total >= now.idle - last_->idle &&
      now.idle >= last_->idle) {
    // With total going from 1000 to 1200 and idle from 700 to 850, dt is 200, busy is 50 and the
    // usage is 25 percent.
    double dt = static_cast<double>(now.total - last_->total);
    double busy = dt - static_cast<double>(now.idle - last_->idle);
    usage_ = static_cast<float>(100.0 * busy / dt);
  } else {
    usage_ = 0.0f;
  }
  // The baseline moves on even when the pair was rejected, so the next refresh measures from this
  // reading.
  last_ = now;
}

void SystemReader::refresh_memory() {
  auto info = read_small_file(proc_ / "meminfo");
  // Keeps the previous totals when the file cannot be read; a field missing from a readable file
  // becomes 0 instead.
  if (!info) return;
  mem_total_ = kb_field(*info, "MemTotal:").value_or(0) * 1024;
  mem_available_ = kb_field(*info, "MemAvailable:").value_or(0) * 1024;
  // Available never exceeds total, so total minus available cannot wrap below zero.
  mem_available_ = std::min(mem_available_, mem_total_);
}

std::vector<TempSensor> SystemReader::sensors() const {
  struct Found {
    unsigned hwmon, temp;
    TempSensor s;
  };
  std::vector<Found> found;
  std::error_code ec;
  const auto base = sys_ / "class/hwmon";
  // The error_code forms do not throw: a missing hwmon directory simply gives an empty list.
  for (auto it = std::filesystem::directory_iterator(base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto hw = numbered(it->path().filename().native(), "hwmon", "");
    if (!hw) continue;
    std::string name;
    if (auto n = read_small_file(it->path() / "name")) name = std::string(text::trim(*n));
    std::error_code ec2;
    for (auto jt = std::filesystem::directory_iterator(it->path(), ec2);
         !ec2 && jt != std::filesystem::directory_iterator(); jt.increment(ec2)) {
      auto n = numbered(jt->path().filename().native(), "temp", "_input");
      if (!n) continue;
      auto v = read_small_file(jt->path());
      if (!v) continue;
      std::string_view vt = text::trim(*v);
      long long milli = 0;
      auto [p, e] = std::from_chars(vt.data(), vt.data() + vt.size(), milli);
      if (e != std::errc() || vt.empty()) continue;
      Found f{*hw, *n, {}};
      // The files hold thousandths of a degree: 45500 becomes 45.5.
      f.s.temp_c = static_cast<float>(static_cast<double>(milli) / 1000.0);
      // Without a label file the label is built from the chip's name and the sensor number, for
      // example "coretemp temp1".
      auto label = read_small_file(it->path() / ("temp" + std::to_string(*n) + "_label"));
      if (label)
        f.s.label = std::string(text::trim(*label));
      else
        f.s.label = name + " temp" + std::to_string(*n);
      found.push_back(std::move(f));
    }
  }
  // Directory order is unspecified. Comparing numbers instead of names puts hwmon2 before hwmon10.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.hwmon != b.hwmon ? a.hwmon < b.hwmon : a.temp < b.temp;
  });
  std::vector<TempSensor> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.s));
  return out;
}

}  // namespace qb::hardware
