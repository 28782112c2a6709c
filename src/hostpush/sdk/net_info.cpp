/*
 * Answers questions about routes, links and addresses by asking the Linux kernel through libnl.
 * Each query borrows the socket from connect(), has libnl fetch the objects it needs, copies them
 * into plain strings and integers, and releases the libnl objects before it returns. The socket is
 * the one piece of state kept between queries, and no lock guards it, so calls on one object must
 * not overlap. A failure in libnl comes back as an error whose text names the step that failed.
 */
#include "hostpush/sdk/net_info.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include <cstring>

namespace lumo::sdk {
namespace {

// The usual text of an address: dotted for IPv4 (also when it arrives IPv4-mapped), the
// standard form for IPv6; empty for anything else.
std::string AddrText(nl_addr* addr) {
  if (addr == nullptr) {
    return "";
  }
  const void* bin = nl_addr_get_binary_addr(addr);
  unsigned len = nl_addr_get_len(addr);
  char buf[INET6_ADDRSTRLEN] = {};
  if (nl_addr_get_family(addr) == AF_INET && len == 4) {
    inet_ntop(AF_INET, bin, buf, sizeof buf);
  } else if (nl_addr_get_family(addr) == AF_INET6 && len == 16) {
    in6_addr a6;
    std::memcpy(&a6, bin, sizeof a6);
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
  }
  // buf starts zeroed, so a family or length that matched neither branch yields an empty string.
  return buf;
}

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

// libnl functions return their own negative codes, not errno values, so the text must come from
// nl_geterror.
Error NlError(std::string_view what, int err) {
  return Errorf("{}: {}", what, nl_geterror(err));
}

class NetlinkInfo : public NetInfo {
 public:
  Result<std::vector<RouteInfo>> MainRoutes() override {
    auto sock = connect();
    if (!sock) {
      return std::unexpected(sock.error());
    }
    nl_cache* raw = nullptr;
    // Flags 0: the routing table proper, without the cloned (cached) routes.
    if (int err = rtnl_route_alloc_cache(*sock, AF_UNSPEC, 0, &raw); err < 0) {
      return std::unexpected(NlError("route list", err));
    }
    CachePtr cache(raw);
    std::vector<RouteInfo> routes;
    // The cache owns the objects and the loop takes no references, so whatever is kept must be
    // copied out before the cache goes.
    for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
      auto* r = reinterpret_cast<rtnl_route*>(o);
      // The dump is not limited to one routing table, so entries of others, such as the local
      // table, are dropped here.
      if (rtnl_route_get_table(r) != RT_TABLE_MAIN) {
        continue;
      }
      RouteInfo info;
      info.prefSrc = AddrText(rtnl_route_get_pref_src(r));
      // With two next hops no single interface describes the route, and oifIndex stays 0.
      if (rtnl_route_get_nnexthops(r) == 1) {
        info.oifIndex = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0));
      }
      routes.push_back(std::move(info));
    }
    return routes;
  }

  Result<std::string> LinkName(int index) override {
    auto sock = connect();
    if (!sock) {
      return std::unexpected(sock.error());
    }
    if (index <= 0) {
      return std::unexpected(Errorf("link not found: index {}", index));
    }
    rtnl_link* link = nullptr;
    if (int err = rtnl_link_get_kernel(*sock, index, nullptr, &link); err < 0) {
      return std::unexpected(NlError("link lookup", err));
    }
    std::string name = rtnl_link_get_name(link) != nullptr ? rtnl_link_get_name(link) : "";
    // The lookup hands over a reference that must be given back, and only after name has copied
    // the text the link owns.
    rtnl_link_put(link);
    return name;
  }

  Result<std::vector<LinkInfo>> Links() override {
    auto sock = connect();
    if (!sock) {
      return std::unexpected(sock.error());
    }
    nl_cache* raw = nullptr;
    if (int err = rtnl_link_alloc_cache(*sock, AF_UNSPEC, &raw); err < 0) {
      return std::unexpected(NlError("link list", err));
    }
    CachePtr cache(raw);
    std::vector<LinkInfo> links;
    for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
      auto* l = reinterpret_cast<rtnl_link*>(o);
      const char* name = rtnl_link_get_name(l);
      links.push_back({rtnl_link_get_ifindex(l), name != nullptr ? name : ""});
    }
    return links;
  }

  Result<std::vector<std::string>> Addresses(int linkIndex) override {
    auto sock = connect();
    if (!sock) {
      return std::unexpected(sock.error());
    }
    nl_cache* raw = nullptr;
    if (int err = rtnl_addr_alloc_cache(*sock, &raw); err < 0) {
      return std::unexpected(NlError("address list", err));
    }
    CachePtr cache(raw);
    std::vector<std::string> addrs;
    for (nl_object* o = nl_cache_get_first(raw); o != nullptr; o = nl_cache_get_next(o)) {
      auto* a = reinterpret_cast<rtnl_addr*>(o);
      // libnl fetches the addresses of all interfaces, so the choice is made here; an index that
      // matches none gives an empty list, not an error.
      if (rtnl_addr_get_ifindex(a) != linkIndex) {
        continue;
      }
      if (auto text = AddrText(rtnl_addr_get_local(a)); !text.empty()) {
        addrs.push_back(std::move(text));
      }
    }
    return addrs;
  }

 private:
  // One socket per NetInfo, opened on first use.
  Result<nl_sock*> connect() {
    if (sock_) {
      return sock_.get();
    }
    std::unique_ptr<nl_sock, SockDeleter> s(nl_socket_alloc());
    if (!s) {
      return std::unexpected(Error("netlink socket: out of memory"));
    }
    if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) {
      return std::unexpected(NlError("netlink connect", err));
    }
    // Stored only once connected: after a failure s frees the socket and the next query starts
    // over.
    sock_ = std::move(s);
    return sock_.get();
  }

  std::unique_ptr<nl_sock, SockDeleter> sock_;
};

}  // namespace

std::unique_ptr<NetInfo> NewSystemNetInfo() {
  return std::make_unique<NetlinkInfo>();
}

}  // namespace lumo::sdk
