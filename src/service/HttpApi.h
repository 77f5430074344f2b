// The HTTP side of zkr_kasbd: version 1 of the JSON API over cpp-httplib
// (plain or TLS), the checks every request passes first (rate, Host,
// origin, token), CORS, the status page, health and metrics. It owns the
// registers it serves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/Register.h"
#include "service/Security.h"
#include "service/ServiceConfig.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zkr::service {

class HttpApi {
 public:
  HttpApi(const ServiceConfig& config, TokenSet tokens,
          std::vector<std::unique_ptr<Register>> registers);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds the listening socket; returns the port (the chosen one for port
  // 0). Throws ConfigError naming the key that keeps it from starting.
  int Bind();
  // Serves until Stop(); returns false when serving failed.
  bool Serve();
  // Stops serving (from any thread, also a signal-waiting one).
  void Stop();

 private:
  void Routes();
  bool Admit(const httplib::Request& req, httplib::Response& res);
  Register* Find(const std::string& id);

  ServiceConfig config_;
  bool tls_;
  TokenSet tokens_;
  std::vector<std::unique_ptr<Register>> registers_;
  RateLimiter limiter_;
  std::unique_ptr<httplib::Server> server_;
};

// The status page: a small HTML page whose script reads the API.
const std::string& StatusPageHtml();

}  // namespace zkr::service
