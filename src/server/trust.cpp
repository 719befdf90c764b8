#include "server/trust.h"

#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "server/tls_identity.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/process.h"

namespace bridge {

namespace {

constexpr int kCheckTimeoutMs = 10000;
constexpr int kInstallTimeoutMs = 180000;
constexpr char kInstallFailed[] = "certutil did not add the certificate";

// The tools chat on standard output; only their status matters, so the chatter
// goes nowhere. The shell execs the tool, which keeps its pid and its status.
int runQuietly(const std::string& tool, const std::vector<std::string>& args, int timeoutMs) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, timeoutMs, {});
}

std::string databaseArg(const std::filesystem::path& db) { return "sql:" + db.string(); }

std::filesystem::path homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool isDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The places Firefox keeps its profiles: the XDG one newer releases use, the
// classic one, and those of the snap and the Flatpak packages.
std::vector<std::filesystem::path> firefoxRoots() {
  const std::filesystem::path home = homeDir();
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path config = xdg && xdg[0] == '/' ? std::filesystem::path(xdg) : home / ".config";
  return {config / "mozilla" / "firefox", home / ".mozilla" / "firefox",
          home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
          home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox"};
}

// The profile folders profiles.ini names: Path= relative to the root when
// IsRelative=1 (Firefox writes that for the profiles it makes), else absolute.
std::vector<std::filesystem::path> listedProfiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  const std::string text = readFile(root / "profiles.ini");
  bool inProfile = false;
  std::string path, relative;
  auto finish = [&] {
    if (inProfile && !path.empty()) {
      if (relative != "0")
        found.push_back(root / path);
      else if (std::filesystem::path(path).is_absolute())
        found.push_back(path);
    }
    path.clear();
    relative.clear();
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      finish();
      inProfile = line.rfind("[Profile", 0) == 0;
    } else if (line.rfind("Path=", 0) == 0) {
      path = line.substr(5);
    } else if (line.rfind("IsRelative=", 0) == 0) {
      relative = line.substr(11);
    }
  }
  finish();
  return found;
}

// Profile folders that hold a store without being listed (a profiles.ini that
// was lost or rewritten), in name order so the order never depends on the disk.
std::vector<std::filesystem::path> unlistedProfiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (isFile(it->path() / "cert9.db")) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

// How one store fared in trustAuthority.
enum class Outcome { Added, Failed, OldFormat };

// The database's name for the authority: its common name, which carries the
// creation date, so every renewal adds a certificate of its own.
std::string authorityNickname(const std::filesystem::path& dir) {
  std::string nickname = "Krevlo Bridge local authority";
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  if (mbedtls_x509_crt_parse_file(&crt, authorityFile(dir).c_str()) == 0) {
    for (const mbedtls_x509_name* n = &crt.subject; n; n = n->next) {
      if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0 && n->val.len > 0) {
        nickname.assign(reinterpret_cast<const char*>(n->val.p), n->val.len);
        break;
      }
    }
  }
  mbedtls_x509_crt_free(&crt);
  return nickname;
}

}  // namespace

std::filesystem::path trustDatabase() { return homeDir() / ".pki" / "nssdb"; }

std::vector<std::filesystem::path> trustStores() {
  std::vector<std::filesystem::path> stores, seen;
  // The same folder may be reached twice (a profile both listed and holding a
  // store, or one place linked to another): it counts once.
  auto add = [&](const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(p, ec);
    if (ec) real = p;
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) return;
    seen.push_back(real);
    stores.push_back(p);
  };
  add(trustDatabase());
  auto addFolder = [&](const std::filesystem::path& p) {
    if (isDirectory(p)) add(p);
  };
  for (const std::filesystem::path& root : firefoxRoots()) {
    for (const std::filesystem::path& p : listedProfiles(root)) addFolder(p);
    for (const std::filesystem::path& p : unlistedProfiles(root)) addFolder(p);
  }
  addFolder(homeDir() / "snap" / "chromium" / "current" / ".pki" / "nssdb");
  return stores;
}

bool identityTrusted(const std::filesystem::path& dir, const TrustTools& tools) {
  return identityTrusted(dir, trustStores(), tools);
}

bool identityTrusted(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& stores,
                     const TrustTools& tools) {
  for (const std::filesystem::path& store : stores)
    if (runQuietly(tools.vfychain, {"-d", databaseArg(store), "-u", "1", "-a", (dir / "cert.pem").string()},
                   kCheckTimeoutMs) != 0)
      return false;
  return true;
}

bool trustAuthority(const std::filesystem::path& dir, std::string& error, const TrustTools& tools) {
  const double deadline = nowMs() + kInstallTimeoutMs;
  auto remaining = [&] { return static_cast<int>(deadline - nowMs()); };
  const std::string nickname = authorityNickname(dir);
  auto add = [&](const std::filesystem::path& db) {
    return runQuietly(tools.certutil,
                      {"-A", "-d", databaseArg(db), "-n", nickname, "-t", "C,,", "-a", "-i", authorityFile(dir).string()},
                      remaining()) == 0;
  };
  auto create = [&](const std::filesystem::path& db) {
    return runQuietly(tools.certutil, {"-N", "-d", databaseArg(db), "--empty-password"}, remaining()) == 0;
  };

  const std::vector<std::filesystem::path> stores = trustStores();
  std::vector<std::pair<std::filesystem::path, Outcome>> failed;
  for (size_t i = 0; i < stores.size(); ++i) {
    const std::filesystem::path& db = stores[i];
    Outcome outcome = Outcome::Added;
    if (isFile(db / "cert9.db")) {
      if (!add(db)) outcome = Outcome::Failed;
    } else if (i > 0 && isFile(db / "cert8.db")) {
      // A store of the old format, which Firefox converts when it next opens
      // the profile; a new one made beside it now would stop that conversion
      // and lose what the old one holds.
      outcome = Outcome::OldFormat;
    } else {
      std::error_code ec;
      // The shared database holds keys as well as trust settings: owner-only,
      // like NSS makes it. A browser's folder exists already and stays as it is:
      // a profile Firefox made but never opened has no store yet.
      if (i == 0 && std::filesystem::create_directories(db, ec))
        std::filesystem::permissions(db, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ec);
      if (!create(db) || !add(db)) outcome = Outcome::Failed;
    }
    if (outcome != Outcome::Added) failed.emplace_back(db, outcome);
  }
  if (failed.empty()) return true;
  error = kInstallFailed;
  if (failed.size() == 1 && failed[0].first == stores[0]) return false;
  // Several stores: say which ones still lack the authority.
  error += "\nNot added to:";
  for (const auto& [db, outcome] : failed) {
    error += "\n" + db.string();
    if (outcome == Outcome::OldFormat) error += " (an old cert8.db store: open this Firefox profile once, then retry)";
  }
  return false;
}

}  // namespace bridge
