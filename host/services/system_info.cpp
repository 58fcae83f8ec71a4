// VoSystemInfo.getIPAddress (): the machine's primary IPv4 address, the
// one of the interface that carries the default route, else the first
// other non-loopback address that is up, else "127.0.0.1". Reads the
// interface list only; sends nothing.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

// The interface of the default IPv4 route, from /proc/net/route.
std::string default_route_interface() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (fields >> iface >> destination && destination == "00000000") return iface;
    }
    return std::string();
}

std::string primary_ipv4_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string preferred = default_route_interface();
    std::string first, chosen;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        if (first.empty()) first = text;
        if (!preferred.empty() && preferred == a->ifa_name) {
            chosen = text;
            break;
        }
    }
    freeifaddrs(list);
    if (!chosen.empty()) return chosen;
    return first.empty() ? "127.0.0.1" : first;
}

int sysinfo_get_ip_address(lua_State* L) {
    return with_cpp_errors(L, [&] {
        std::string address = primary_ipv4_address();
        lua_pushlstring(L, address.data(), address.size());
        return 1;
    });
}

}  // namespace

int open_system_info(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, sysinfo_get_ip_address);
    lua_setfield(L, -2, "getIPAddress");
    publish(L, "VoSystemInfo");
    return 0;
}

}  // namespace zephyn
