/*
 * Decides whether a request may go on, judging its Authorization value, Host, Origin and client
 * address separately. Token text is turned into SHA-256 digests, each with the register IDs it is
 * limited to, and a check hashes the presented token the same way before searching them. The host
 * and origin checks keep nothing between calls and judge against the lists passed in. The rate
 * limiter does keep state, one bucket per address, under its own mutex.
 */
#include "service/Security.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/Common.h"
#include "base/Sha256.h"
#include "service/ServiceConfig.h"

namespace zkr::service {

namespace {

// Equal texts of equal length, in time that depends on the length alone.
bool SameInConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered instead of returning at the first one, so the loop runs to the end
  // wherever the texts part.
  for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

TokenSet TokenSet::Parse(const std::string& text) {
  TokenSet set;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string token;
    if (!(words >> token) || token[0] == '#') continue;
    Token t;
    t.digest = Sha256Hex(token);
    // "abc till1 till2" limits token abc to two registers; "abc" alone leaves the set empty, which
    // Check() takes as all.
    for (std::string id; words >> id;) t.registers.insert(id);
    set.tokens_.push_back(t);
  }
  return set;
}

TokenSet TokenSet::Load(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ConfigError("TokenFile: '" + path + "' is not a readable regular file");
  if ((st.st_mode & 077) != 0)
    throw ConfigError(
        "TokenFile: '" + path +
        "' may be read by others than its owner (make it mode 0600 or 0400)");
  std::ifstream in(path);
  if (!in) throw ConfigError("TokenFile: can't read '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  TokenSet set = Parse(text.str());
  // Check() passes every request when the set is empty, so a file of comments alone must fail
  // here.
  if (!set.Enabled()) throw ConfigError("TokenFile: '" + path + "' holds no token");
  return set;
}

TokenCheck TokenSet::Check(const std::string& authorization,
                           const std::string& registerId) const {
  if (tokens_.empty()) return TokenCheck::Ok;
  const std::string scheme = "Bearer ";
  if (authorization.size() <= scheme.size() ||
      ToLower(authorization.substr(0, scheme.size())) != ToLower(scheme))
    return TokenCheck::Missing;
  const std::string digest = Sha256Hex(authorization.substr(scheme.size()));
  const Token* match = nullptr;
  // There is no early exit, and a token listed on two lines gets the registers of the later one.
  for (const Token& t : tokens_)
    if (SameInConstantTime(t.digest, digest)) match = &t;
  if (match == nullptr) return TokenCheck::Wrong;
  if (!registerId.empty() && !match->registers.empty() &&
      match->registers.count(registerId) == 0)
    return TokenCheck::NotForRegister;
  return TokenCheck::Ok;
}

std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    // For "[::1]:8631" close is 4, giving "::1"; without a ']' the result is "", which
    // HostAllowed() refuses.
    const size_t close = host.find(']');
    return close == std::string::npos ? "" : host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

bool HostAllowed(const std::string& host, const std::vector<std::string>& allowedHosts) {
  const std::string name = ToLower(HostName(host));
  if (name.empty()) return false;
  if (name == "localhost" || name == "::1" || name.rfind("127.", 0) == 0) {
    // 127.x.y.z only as an address, not a name like 127.evil.example.
    if (name == "localhost" || name == "::1") return true;
    return name.find_first_not_of("0123456789.") == std::string::npos;
  }
  for (const std::string& allowed : allowedHosts)
    if (ToLower(allowed) == name) return true;
  return false;
}

bool OriginAllowed(const std::string& origin,
                   const std::vector<std::string>& allowedOrigins) {
  for (const std::string& allowed : allowedOrigins)
    if (allowed == origin) return true;
  return false;
}

bool RateLimiter::Allow(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // A bucket is full again after one second without requests, so dropping one idle for over a
  // minute loses nothing.
  if (buckets_.size() > 10000) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.last > std::chrono::minutes(1) ? buckets_.erase(it) : ++it;
  }
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{rate_, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // At rate 5, 0.4 s adds 2 tokens, capped at 5.
    b.tokens = std::min(rate_, b.tokens + elapsed * rate_);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace zkr::service
