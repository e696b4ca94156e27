// Name servers from the resolver configuration and the Wi-Fi signal from the kernel's
// wireless table. The call manager's statistics and the plug-in's system queries read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WlanSignal {
  std::int32_t quality = 0;  // 0-100; 0 when unknown
  std::int32_t status = 0;   // 0 read, -1 no connected Wi-Fi interface, -2 could not ask
};

// Appends the resolver's name servers in file order; 0 on success, 1 when the resolver
// configuration cannot be read (the list is then unchanged).
int getDnsServers(std::vector<std::string>& servers);
int getDnsServers(std::vector<std::string>& servers, const std::string& resolverConfPath);
void parseResolverNameServers(std::string_view resolverConf, std::vector<std::string>& servers);

// Signal quality of the first associated wireless interface, from the kernel's wireless table.
WlanSignal getWlanSignalQuality();
WlanSignal getWlanSignalQuality(const std::string& wirelessTablePath);
WlanSignal parseWirelessTable(std::string_view table);
