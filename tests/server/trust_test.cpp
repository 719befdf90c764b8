#include "server/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "server/tls_identity.h"
#include "support/test_dir.h"
#include "util/files.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

// A scripted stand-in for an NSS tool: logs its arguments, one call per line,
// each argument followed by '|', then exits with `status`.
std::string fakeTool(const std::string& name, int status) {
  fs::path path = test::testDir() / "tools" / name;
  writeFile(path,
            "#!/bin/sh\n{ printf '%s ' \"" + name + "\"; printf '%s|' \"$@\"; echo; } >> \"" +
                (test::testDir() / "tools.log").string() + "\"\nexit " + std::to_string(status) + "\n",
            false);
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

std::string toolLog() { return readFile(test::testDir() / "tools.log"); }

// Scripted NSS tools that keep state the way the real ones do, in plain files:
// certutil -N makes cert9.db, certutil -A copies the authority it adds into the
// store, and vfychain passes only where the store holds the authority that
// belongs to the checked certificate. A store listed in fail.list refuses
// everything, as a locked or read-only one does. Each call is logged as
// "<tool> <option> <store>".
TrustTools statefulTools() {
  const fs::path root = test::testDir();
  const std::string log = (root / "tools.log").string();
  const std::string fails = (root / "fail.list").string();
  const std::string refuse = "grep -qxF \"$db\" \"" + fails + "\" 2>/dev/null && exit 1\n";
  TrustTools tools;
  tools.certutil = (root / "tools" / "certutil").string();
  tools.vfychain = (root / "tools" / "vfychain").string();
  // certutil -N|-A -d sql:DB ... -i AUTHORITY (the tenth argument)
  writeFile(tools.certutil,
            "#!/bin/sh\ndb=${3#sql:}\necho \"certutil $1 $db\" >> \"" + log + "\"\n" + refuse +
                "case $1 in\n  -N) : > \"$db/cert9.db\" ;;\n  -A) cp \"${10}\" \"$db/authority.pem\" ;;\nesac\n",
            false);
  // vfychain -d sql:DB -u 1 -a CERT
  writeFile(tools.vfychain,
            "#!/bin/sh\ndb=${2#sql:}\necho \"vfychain $db\" >> \"" + log + "\"\n" + refuse +
                "cmp -s \"$db/authority.pem\" \"$(dirname \"$6\")/ca.pem\"\n",
            false);
  fs::permissions(tools.certutil, fs::perms::owner_all);
  fs::permissions(tools.vfychain, fs::perms::owner_all);
  return tools;
}

void makeDir(const fs::path& p) { fs::create_directories(p); }
void makeFile(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  writeFile(p, text, false);
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loadOrCreateIdentity(dir, error)) << error;
    char date[16];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y%m%d", std::gmtime(&now));
    nickname = std::string("Krevlo Bridge local authority ") + date;
  }
  fs::path dir = test::testDir() / "state";
  std::string db = (test::testDir() / ".pki" / "nssdb").string();
  std::string nickname;
};

TEST_F(Trust, CheckAsksTheDatabaseAboutTheServerCertificate) {
  for (int status : {0, 1, 255}) {
    fs::remove(test::testDir() / "tools.log");
    TrustTools tools;
    tools.vfychain = fakeTool("vfychain", status);
    tools.certutil = fakeTool("certutil", 0);
    EXPECT_EQ(identityTrusted(dir, tools), status == 0) << status;
    EXPECT_EQ(toolLog(), "vfychain -d|sql:" + db + "|-u|1|-a|" + (dir / "cert.pem").string() + "|\n");
  }
  TrustTools missing;
  missing.vfychain = (test::testDir() / "no-such-tool").string();
  EXPECT_FALSE(identityTrusted(dir, missing));
}

TEST_F(Trust, InstallCreatesTheDatabaseFirst) {
  TrustTools tools;
  tools.certutil = fakeTool("certutil", 0);
  std::string error = "untouched";
  EXPECT_TRUE(trustAuthority(dir, error, tools));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(toolLog(), "certutil -N|-d|sql:" + db + "|--empty-password|\n" + "certutil -A|-d|sql:" + db + "|-n|" +
                           nickname + "|-t|C,,|-a|-i|" + (dir / "ca.pem").string() + "|\n");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With a database in place, only the certificate is added.
  writeFile(fs::path(db) / "cert9.db", "db", false);
  fs::remove(test::testDir() / "tools.log");
  EXPECT_TRUE(trustAuthority(dir, error, tools));
  EXPECT_EQ(toolLog(), "certutil -A|-d|sql:" + db + "|-n|" + nickname + "|-t|C,,|-a|-i|" + (dir / "ca.pem").string() +
                           "|\n");
}

TEST_F(Trust, FailuresGiveTheOneErrorText) {
  struct Case {
    const char* name;
    bool haveDatabase;
    int status;
    size_t calls;
  };
  for (Case c : {Case{"createFails", false, 1, 1}, Case{"addFails", true, 1, 1}, Case{"addKilled", true, 137, 1}}) {
    fs::remove_all(test::testDir() / ".pki");
    fs::remove(test::testDir() / "tools.log");
    if (c.haveDatabase) writeFile(fs::path(db) / "cert9.db", "db", false);
    TrustTools tools;
    tools.certutil = fakeTool("certutil", c.status);
    std::string error;
    EXPECT_FALSE(trustAuthority(dir, error, tools)) << c.name;
    EXPECT_EQ(error, "certutil did not add the certificate") << c.name;
    std::string log = toolLog();
    EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), c.calls) << c.name;
  }
}

TEST_F(Trust, WithoutHomeTheDatabasePathIsRelative) {
  const fs::path cwd = fs::current_path();
  fs::current_path(test::testDir());
  ::unsetenv("HOME");
  TrustTools tools;
  tools.certutil = fakeTool("certutil", 0);
  tools.vfychain = fakeTool("vfychain", 0);
  std::string error;
  EXPECT_TRUE(trustAuthority(dir, error, tools));
  EXPECT_TRUE(identityTrusted(dir, tools));
  EXPECT_EQ(trustDatabase(), fs::path(".pki/nssdb"));
  fs::current_path(cwd);
  ::setenv("HOME", test::testDir().c_str(), 1);
  EXPECT_NE(toolLog().find("certutil -A|-d|sql:.pki/nssdb|"), std::string::npos) << toolLog();
  EXPECT_NE(toolLog().find("vfychain -d|sql:.pki/nssdb|"), std::string::npos) << toolLog();
}

// Where each browser keeps its store, and how profiles.ini names profiles:
// relative and absolute paths, listed folders that are gone, folders that hold
// a store without being listed, a folder both listed and holding one, and
// Windows line ends. XDG_CONFIG_HOME moves only the first place, and only when
// it is absolute.
TEST_F(Trust, StoresAreFoundWhereverBrowsersKeepThem) {
  const fs::path h = test::testDir();
  const fs::path config = h / ".config/mozilla/firefox";
  makeFile(config / "profiles.ini", "[Install4F96D1932A9F858E]\nDefault=abc.fresh\nLocked=1\n\n"
                                    "[Profile1]\nName=fresh\nIsRelative=1\nPath=abc.fresh\n\n"
                                    "[Profile0]\nName=elsewhere\nIsRelative=0\nPath=" +
                                        (h / "elsewhere/profile").string() +
                                        "\n\n[Profile2]\nName=gone\nIsRelative=1\nPath=gone.default\n\n"
                                        "[General]\nStartWithLastProfile=1\nVersion=2\n");
  makeDir(config / "abc.fresh");
  makeDir(h / "elsewhere/profile");
  makeFile(config / "zzz.unlisted/cert9.db");
  makeDir(config / "Crash Reports");
  makeFile(h / "xdg/mozilla/firefox/x.default/cert9.db");
  const fs::path classic = h / ".mozilla/firefox";
  makeFile(classic / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=old.default\n[Profile1]\nIsRelative=0\n"
                                     "Path=not/absolute\n[Profile2]\nIsRelative=1\nPath=both.default\n");
  makeFile(classic / "old.default/cert8.db");
  makeDir(classic / "not/absolute");
  makeFile(classic / "both.default/cert9.db");
  const fs::path snap = h / "snap/firefox/common/.mozilla/firefox";
  makeFile(snap / "s.default/cert9.db");
  const fs::path flatpak = h / ".var/app/org.mozilla.firefox/.mozilla/firefox";
  makeFile(flatpak / "profiles.ini", "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=f.default\r\n\r\n");
  makeDir(flatpak / "f.default");
  makeDir(h / "snap/chromium/current/.pki/nssdb");

  const std::vector<fs::path> ownConfig{config / "abc.fresh", h / "elsewhere/profile", config / "zzz.unlisted"};
  const std::vector<fs::path> xdgConfig{h / "xdg/mozilla/firefox/x.default"};
  struct Case {
    const char* xdg;
    const std::vector<fs::path>& first;
  };
  const std::string xdgHome = (h / "xdg").string();
  for (Case c : {Case{nullptr, ownConfig}, Case{xdgHome.c_str(), xdgConfig}, Case{"xdg", ownConfig}}) {
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    std::vector<fs::path> expected{h / ".pki/nssdb"};
    expected.insert(expected.end(), c.first.begin(), c.first.end());
    expected.insert(expected.end(), {classic / "old.default", classic / "both.default", snap / "s.default",
                                     flatpak / "f.default", h / "snap/chromium/current/.pki/nssdb"});
    EXPECT_EQ(trustStores(), expected) << (c.xdg ? c.xdg : "unset");
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

// One set-up for all stores: the shared one is made, a profile Firefox made but
// never opened gets its store, and stores that refuse, or still have the old
// format, are named while the others are still done.
TEST_F(Trust, SetUpReachesEveryStoreAndNamesThoseItCannot) {
  const TrustTools tools = statefulTools();
  const fs::path ff = test::testDir() / ".mozilla/firefox";
  makeFile(ff / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=fresh.default\n[Profile1]\nIsRelative=1\n"
                                "Path=old.default\n[Profile2]\nIsRelative=1\nPath=locked.default\n");
  makeDir(ff / "fresh.default");
  makeFile(ff / "old.default/cert8.db");
  makeFile(ff / "locked.default/cert9.db");
  makeFile(ff / "used.default/cert9.db");
  const fs::path chromium = test::testDir() / "snap/chromium/current/.pki/nssdb";
  makeFile(chromium / "cert9.db");
  makeFile(test::testDir() / "fail.list", (ff / "locked.default").string() + "\n");

  std::string error;
  EXPECT_FALSE(trustAuthority(dir, error, tools));
  EXPECT_EQ(error, "certutil did not add the certificate\nNot added to:\n" + (ff / "old.default").string() +
                       " (an old cert8.db store: open this Firefox profile once, then retry)\n" +
                       (ff / "locked.default").string());
  EXPECT_EQ(toolLog(), "certutil -N " + db + "\ncertutil -A " + db + "\ncertutil -N " + (ff / "fresh.default").string() +
                           "\ncertutil -A " + (ff / "fresh.default").string() + "\ncertutil -A " +
                           (ff / "locked.default").string() + "\ncertutil -A " + (ff / "used.default").string() +
                           "\ncertutil -A " + chromium.string() + "\n");
  EXPECT_FALSE(fs::exists(ff / "old.default/cert9.db")) << "an old store is left for Firefox to convert";
  EXPECT_FALSE(identityTrusted(dir, tools));

  // Once the stores that refused are gone, it is trusted everywhere.
  fs::remove_all(ff / "old.default");
  fs::remove(test::testDir() / "fail.list");
  EXPECT_FALSE(identityTrusted(dir, tools)) << "the store that refused does not hold it yet";
  EXPECT_TRUE(trustAuthority(dir, error, tools)) << error;
  fs::remove(test::testDir() / "tools.log");
  EXPECT_TRUE(identityTrusted(dir, tools));
  EXPECT_EQ(toolLog(), "vfychain " + db + "\nvfychain " + (ff / "fresh.default").string() + "\nvfychain " +
                           (ff / "locked.default").string() + "\nvfychain " + (ff / "used.default").string() +
                           "\nvfychain " + chromium.string() + "\n");
}

// Trusted means trusted in every store found now: a profile made after the
// set-up, or a renewed authority, brings the set-up back, and the set-up
// ends it again.
TEST_F(Trust, AProfileMadeAfterTheSetUpIsNotTrustedUntilTheNextSetUp) {
  const TrustTools tools = statefulTools();
  const fs::path ff = test::testDir() / ".config/mozilla/firefox";
  makeFile(ff / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=a.default\n");
  makeFile(ff / "a.default/cert9.db");
  std::string error;
  EXPECT_FALSE(identityTrusted(dir, tools));
  ASSERT_TRUE(trustAuthority(dir, error, tools)) << error;
  EXPECT_TRUE(identityTrusted(dir, tools));

  makeFile(ff / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=a.default\n[Profile1]\nIsRelative=1\nPath=b.new\n");
  makeDir(ff / "b.new");
  EXPECT_FALSE(identityTrusted(dir, tools));
  ASSERT_TRUE(trustAuthority(dir, error, tools)) << error;
  EXPECT_TRUE(identityTrusted(dir, tools));

  fs::remove(dir / "cert.pem");
  ASSERT_TRUE(loadOrCreateIdentity(dir, error)) << error;
  EXPECT_FALSE(identityTrusted(dir, tools));
  ASSERT_TRUE(trustAuthority(dir, error, tools)) << error;
  EXPECT_TRUE(identityTrusted(dir, tools));
}

// The real NSS tools against a database in the test's own HOME.
TEST_F(Trust, RealDatabaseRoundTrip) {
  ASSERT_EQ(::access("/usr/bin/certutil", X_OK), 0) << "libnss3-tools is missing (scripts/install-deps)";
  EXPECT_FALSE(identityTrusted(dir));
  std::string error;
  ASSERT_TRUE(trustAuthority(dir, error)) << error;
  EXPECT_TRUE(fs::exists(fs::path(db) / "cert9.db"));
  EXPECT_TRUE(identityTrusted(dir));

  // A renewal makes a new authority (the same name on the same day): not trusted
  // until it is installed too; installing it works beside the old one.
  fs::remove(dir / "cert.pem");
  ASSERT_TRUE(loadOrCreateIdentity(dir, error)) << error;
  EXPECT_FALSE(identityTrusted(dir));
  ASSERT_TRUE(trustAuthority(dir, error)) << error;
  EXPECT_TRUE(identityTrusted(dir));
}

// The real tools with a profile as `firefox -CreateProfile` leaves it (a
// folder without a store): the set-up gives it a store Firefox then uses.
TEST_F(Trust, RealFirefoxProfileRoundTrip) {
  ASSERT_EQ(::access("/usr/bin/certutil", X_OK), 0) << "libnss3-tools is missing (scripts/install-deps)";
  const fs::path ff = test::testDir() / ".config/mozilla/firefox";
  makeFile(ff / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=k1.default\n");
  makeFile(ff / "k1.default/times.json", "{}");
  std::string error;
  ASSERT_TRUE(trustAuthority(dir, error)) << error;
  EXPECT_TRUE(fs::exists(ff / "k1.default/cert9.db"));
  EXPECT_TRUE(identityTrusted(dir));

  makeFile(ff / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=k1.default\n[Profile1]\nIsRelative=1\nPath=k2.new\n");
  makeDir(ff / "k2.new");
  EXPECT_FALSE(identityTrusted(dir));
  ASSERT_TRUE(trustAuthority(dir, error)) << error;
  EXPECT_TRUE(identityTrusted(dir));
}

}  // namespace
}  // namespace bridge
