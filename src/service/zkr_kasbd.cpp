// zkr_kasbd: the resident service that serves registers over HTTP.
#include <string>
#include <vector>

#include "service/ServiceMain.h"

int main(int argc, char** argv) {
  return zkr::service::ServiceMain(std::vector<std::string>(argv + 1, argv + argc));
}
