// Writes a deterministic synthetic log for the benchmarks: mixed levels,
// timestamps, IPs, paths and numbers, some Japanese lines, about one line in
// 200 with ERROR and a rare token a handful of times.
// usage: gen_log OUTPUT BYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_log OUTPUT BYTES\n");
    return 2;
  }
  // Text that is not a number parses as 0, so the loop below never runs and the output file stays
  // empty.
  const int64_t target = std::strtoll(argv[2], nullptr, 10);
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 2;
  }
  // The fixed seed makes the run repeatable. The standard pins down this engine's output sequence,
  // and plain shifts and remainders are used below because the library's distributions may differ
  // between implementations.
  std::mt19937_64 rng(20261217);
  // Repeated entries act as weights: three of seven slots give INFO and two give DEBUG.
  const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN", "TRACE"};
  const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  const char* paths[] = {"/api/v1/items", "/api/v1/users", "/static/app.js", "/login", "/api/v2/orders",
                         "/health", "/api/v1/search", "/images/logo.png"};
  const char* japanese[] = {"ユーザー %llu がログインしました", "注文 %llu の処理を開始しました",
                            "接続がタイムアウトしました（%llu ms）", "設定ファイルを再読み込みしました: 版 %llu"};
  std::string line;
  char buf[512];
  int64_t written = 0;
  int64_t n = 0;
  const int64_t rare_every = target / 7 / 120 + 1;  // about seven rare tokens
  // Only whole lines are written, so the file ends at the target or up to one line past it.
  while (written < target) {
    ++n;
    uint64_t r = rng();
    int64_t ms = 1'700'000'000'000LL + n * 37;
    int64_t secs = ms / 1000;
    int hh = static_cast<int>(secs / 3600 % 24), mm = static_cast<int>(secs / 60 % 60), ss = static_cast<int>(secs % 60);
    // Stays within 1 to 28, so the date is valid in November; after day 28 it wraps back to 1.
    int day = 1 + static_cast<int>(secs / 86400 % 28);
    const char* level = (r % 200 == 0) ? "ERROR" : levels[(r >> 8) % 7];
    int len = std::snprintf(buf, sizeof buf, "2026-11-%02d %02d:%02d:%02d.%03d %-5s [worker-%02d] ", day, hh, mm, ss,
                            static_cast<int>(ms % 1000), level, static_cast<int>((r >> 16) % 32));
    line.assign(buf, static_cast<size_t>(len));
    uint64_t q = rng();
    // Tested before the 97 case, so a q divisible by both gives a Japanese line. Every format in
    // the table takes exactly one %llu, which lets one argument serve them all.
    if (q % 50 == 0) {
      len = std::snprintf(buf, sizeof buf, japanese[(q >> 8) % 4], static_cast<unsigned long long>((q >> 12) % 100000));
    } else if (q % 97 == 0) {
      len = std::snprintf(buf, sizeof buf, "callback from %03llu-%04llu failed after %llu retries",
                          static_cast<unsigned long long>((q >> 8) % 1000), static_cast<unsigned long long>((q >> 20) % 10000),
                          static_cast<unsigned long long>((q >> 40) % 9));
    } else {
      len = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u %s %s/%llu status=%d ttl=%llu took=%llums user=u%llu",
                          static_cast<unsigned>(10 + (q >> 8) % 200), static_cast<unsigned>((q >> 16) % 256),
                          static_cast<unsigned>((q >> 24) % 256), static_cast<unsigned>((q >> 32) % 256),
                          methods[(q >> 40) % 4], paths[(q >> 44) % 8],
                          static_cast<unsigned long long>((q >> 20) % 100000),
                          (q >> 50) % 10 == 0 ? 500 : ((q >> 50) % 7 == 0 ? 404 : 200),
                          static_cast<unsigned long long>((q >> 12) % 1000000),
                          static_cast<unsigned long long>((q >> 30) % 2000),
                          static_cast<unsigned long long>((q >> 36) % 50000));
    }
    line.append(buf, static_cast<size_t>(len));
    if (n % rare_every == rare_every / 2) line += " token=QXZRAREWORD";
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    written += static_cast<int64_t>(line.size());
  }
  std::fclose(out);
  return 0;
}
