// The service's gatekeeping, apart from HTTP: bearer tokens (kept only as
// digests, compared in constant time, optionally limited to registers), the
// Host header against DNS rebinding, exact-match CORS origins, and a request
// rate per client address.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zkr::service {

enum class TokenCheck {
  Ok,
  Missing,         // 401: no Authorization: Bearer header
  Wrong,           // 401: no such token
  NotForRegister,  // 403: a good token, not for this register
};

class TokenSet {
 public:
  // No tokens: every request passes.
  TokenSet() = default;
  // Reads the token file: one token a line, optionally followed by the IDs
  // of the registers it is limited to; '#' starts a comment line. The file
  // must be a regular file readable by its owner only. Throws ConfigError
  // naming TokenFile.
  static TokenSet Load(const std::string& path);
  // The same from a text (tests).
  static TokenSet Parse(const std::string& text);

  bool Enabled() const { return !tokens_.empty(); }
  // `authorization` is the header's value; `registerId` "" for a call on no
  // register. Every stored token is compared, so the time taken does not
  // tell which one came close.
  TokenCheck Check(const std::string& authorization, const std::string& registerId) const;

 private:
  struct Token {
    std::string digest;               // SHA-256, hex
    std::set<std::string> registers;  // empty: all
  };
  std::vector<Token> tokens_;
};

// True when the Host header names the service: a loopback name or address,
// or one of `allowedHosts` (exact, any letter case), with any port.
bool HostAllowed(const std::string& host, const std::vector<std::string>& allowedHosts);

// The host part of a Host header value: "[::1]:8631" -> "::1".
std::string HostName(const std::string& host);

bool OriginAllowed(const std::string& origin,
                   const std::vector<std::string>& allowedOrigins);

// At most `perSecond` requests a second from one address, with bursts of as
// many; addresses not seen for a minute are forgotten.
class RateLimiter {
 public:
  explicit RateLimiter(int perSecond) : rate_(perSecond) {}
  bool Allow(const std::string& address);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  const double rate_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace zkr::service
