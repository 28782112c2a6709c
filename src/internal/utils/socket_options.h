// Socket options shared by the agent's HTTP endpoints.
#pragma once

#include <sys/socket.h>

namespace lumo::utils {

// Binds a listening socket exclusively: SO_REUSEADDR only. The HTTP library's default also sets
// SO_REUSEPORT, which lets a second process of the same user bind a port already in use and
// take part of its connections; without it a taken port fails to bind, as it must.
inline void ReuseAddressOnly(int sock) {
  int yes = 1;
  (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace lumo::utils
