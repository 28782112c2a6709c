// What the identity lookup needs from the kernel's network configuration, behind a small
// interface so the lookup rules can be tested on fixtures. NewSystemNetInfo() answers over
// rtnetlink; each call asks the kernel afresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/utils/error.h"

namespace lumo::sdk {

struct RouteInfo {
  std::string prefSrc;  // preferred source address as text; empty when the route has none
  int oifIndex = 0;     // output interface; 0 when the route has none or several
};

struct LinkInfo {
  int index = 0;
  std::string name;
};

class NetInfo {
 public:
  virtual ~NetInfo() = default;
  // Routes of the main table, all address families, without cloned routes, in kernel order.
  [[nodiscard]] virtual Result<std::vector<RouteInfo>> MainRoutes() = 0;
  // The name of the interface with this index.
  [[nodiscard]] virtual Result<std::string> LinkName(int index) = 0;
  // Every interface, in kernel order.
  [[nodiscard]] virtual Result<std::vector<LinkInfo>> Links() = 0;
  // The addresses of one interface (all families) as text, in kernel order.
  [[nodiscard]] virtual Result<std::vector<std::string>> Addresses(int linkIndex) = 0;
};

std::unique_ptr<NetInfo> NewSystemNetInfo();

}  // namespace lumo::sdk
