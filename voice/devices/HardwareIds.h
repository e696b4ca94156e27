// What the endpoint properties say about the hardware behind a device: bus type, vendor,
// product and revision, read from a device-interface text in the Windows form
// ("\\?\usb#vid_046d&pid_0a44..."), which the PulseAudio enumerator composes from the
// device's bus and id properties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace OVCL {

// The first occurrence of tag, then exactly the 4 characters behind it read as hexadecimal
// (leading digits only). False when the tag is missing, fewer than 4 characters follow or no
// digit leads.
bool parseHexField(std::string_view text, std::string_view tag, uint16_t* out);

// All outputs are set to 0 first. The bus word sits between the first "?\" and the first '#':
// pci and hdaudio are PCI, usb is USB, anything else UNKNOWN with no numbers. True whenever
// the outputs were given (also when nothing was found).
bool parseHardwareId(std::string_view interfaceText, uint16_t* vendor, uint16_t* product,
                     uint16_t* revision, uint32_t* type);

// The device-interface text for a bus and its vendor and product ids as the server gives them
// ("usb", "046d", "0a44"); empty when the bus is unknown.
std::string composeDeviceInterface(std::string_view bus, std::string_view vendorId,
                                   std::string_view productId);

// The revision of a USB device: from the device's sysfs folder (relative to sysfsRoot, the
// server's "sysfs.path") upwards, the first folder whose idVendor and idProduct match gives its
// bcdDevice. False when none matches.
bool findRevisionBySysfs(const std::string& sysfsRoot, const std::string& devicePath, uint16_t vendor,
                         uint16_t product, uint16_t* revision);

}  // namespace OVCL
