// The launcher's network settings file ("saves/netplay/network settings"
// below the working folder): read into the lobby, written back, and its
// port and address texts put through the lobby's port helpers.
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"

#include "fuzz_util.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::InScratch in_scratch;
    std::filesystem::create_directories("saves/netplay");
    fuzz::put_file("saves/netplay/network settings", data, size);
    auto m = std::make_unique<LauncherModel>();
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    model_init(m.get(), nullptr, &d, nullptr);
    network_settings_read(m.get());
    LobbyState& l = m->lobby;
    (void)lobby_port_of(l.port);
    (void)lobby_port_of(l.server_url);
    (void)address_set_port(l.advertised_ip, sizeof l.advertised_ip, size ? data[0] * 257 : 7777);
    (void)network_settings_write(m.get());
    network_settings_read(m.get());
    return 0;
}
