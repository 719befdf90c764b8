#pragma once
// Whether browsers trust our certificate, and making them trust our authority.
// Both go through every NSS database a browser of this user reads: the shared
// $HOME/.pki/nssdb (Chromium-based browsers), each Firefox profile's own, and
// the snap Chromium's. The NSS command-line tools do the work; only their exit
// statuses count.
#include <filesystem>
#include <string>
#include <vector>

namespace bridge {

// The NSS tools to run; tests point these at scripted fakes.
struct TrustTools {
  std::string certutil = "/usr/bin/certutil";
  std::string vfychain = "/usr/bin/vfychain";
};

// $HOME/.pki/nssdb (relative when HOME is unset).
std::filesystem::path trustDatabase();

// The databases to trust our authority in, trustDatabase() first, whether it
// exists or not. Then, only where the folder exists: each Firefox profile under
// $XDG_CONFIG_HOME/mozilla/firefox (~/.config when unset), ~/.mozilla/firefox,
// the snap's ~/snap/firefox/common/.mozilla/firefox and the Flatpak's
// ~/.var/app/org.mozilla.firefox/.mozilla/firefox, as listed in each place's
// profiles.ini or holding a cert9.db; then ~/snap/chromium/current/.pki/nssdb.
// Each folder once. Reads only folders and profiles.ini files; any thread.
std::vector<std::filesystem::path> trustStores();

// True when dir / "cert.pem" verifies for SSL server use against every store of
// trustStores(). Blocks up to 10 s per store; any thread, may run while the
// server serves.
bool identityTrusted(const std::filesystem::path& dir, const TrustTools& tools = {});
// The same against `stores`, as a caller has just listed them with trustStores().
bool identityTrusted(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& stores,
                     const TrustTools& tools = {});

// Adds the authority (authorityFile(dir)) to every store of trustStores() as
// trusted to issue server certificates, creating trustDatabase() when it is
// missing. A store that fails does not stop the others. False with `error` set
// when any store failed; the error names the stores when others than
// trustDatabase() are involved. Blocks up to 180 s in all; any thread.
bool trustAuthority(const std::filesystem::path& dir, std::string& error, const TrustTools& tools = {});

}  // namespace bridge
