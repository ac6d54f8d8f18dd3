// The administration commands as a person runs them: the vxmgmtd program
// itself, its exit codes and messages on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "server/store/postgres_store.h"
#include "server/store/sqlite_store.h"
#include "tests/support/private_postgres.h"
#include "tests/support/temp_dir.h"

namespace vx::server {
namespace {

struct ProgramRun {
  int exitCode = -1;
  std::string errors;
};

// One run of the program and what it must give: its exit code and the start
// of standard error (nothing at all for a success).
struct Case {
  std::string arguments;
  int exitCode;
  std::string errors;
};

// Runs vxmgmtd with `arguments` (already quoted for the shell); keeps
// standard error only.
ProgramRun Vxmgmtd(const std::string& arguments) {
  ProgramRun run;
  const std::string command = std::string("'") + VX_VXMGMTD + "' " + arguments + " 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 512> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.errors.append(buffer.data(), read);
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs a case and checks it; gives standard error.
std::string Check(const Case& c) {
  const ProgramRun run = Vxmgmtd(c.arguments);
  EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.errors;
  EXPECT_EQ(run.errors.rfind(c.errors, 0), 0u) << c.arguments << "\n" << run.errors;
  if (c.exitCode == 0) {
    EXPECT_EQ(run.errors, "") << c.arguments;
  }
  return run.errors;
}

TEST(AdministrationProgram, ExitCodesAndMessages) {
  test::TempDir dir;
  const std::string db = "--db '" + (dir / "vxmgmtd.db").string() + "'";
  {
    StoreResult<std::unique_ptr<Store>> opened = OpenSqliteStore(dir / "vxmgmtd.db");
    ASSERT_TRUE(opened) << opened.error();
  }
  const Case cases[] = {
      {"agents " + db, 0, ""},
      {"policy set --all --cdrom unlocked " + db, 0, ""},
      {"policy set --all --rule 'deny vendor Acme' " + db, 2,
       "vxmgmtd: --rule \"deny vendor Acme\" (rule 1): \"deny\" is not an action"},
      {"policy set --all --colour red " + db, 2, "The following arguments were not expected: red --colour"},
      {"policy set --all --lock rules " + db, 2, ""},
      {"reports --json --csv " + db, 2, ""},
      {"agents approve a00000000000000000000000000000ff " + db, 1,
       "vxmgmtd: no agent a00000000000000000000000000000ff"},
      {"policy set --all --cdrom unlocked " + db, 1, "vxmgmtd: the fleet default is that already; nothing to do"},
      {"agents --db '" + (dir / "missing.db").string() + "'", 3, "vxmgmtd: there is no store at "},
      {"agents --help", 0, ""},
  };
  for (const Case& c : cases) (void)Check(c);  // every case is checked; what it printed is not needed
}

// The same commands on a PostgreSQL database: --db takes its URL. Who may
// change there is the database's roles: a role that may only read lists the
// agents and is refused a change (exit 3), nothing changed; a database that
// holds no store gains no tables from a changing command; a password in a
// URL is never shown.
TEST(AdministrationProgram, OnAPostgresDatabase) {
  test::PrivatePostgres& cluster = test::SharedPostgres();
  const std::string url = test::NewPostgresDatabase();
  const std::string name = url.substr(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
  {
    StoreResult<std::unique_ptr<Store>> opened = OpenPostgresStore(url);
    ASSERT_TRUE(opened) << opened.error();
  }
  ASSERT_EQ(cluster.Execute(name,
                            "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vx_reader') THEN "
                            "CREATE ROLE vx_reader LOGIN; END IF; END $$; "
                            "GRANT SELECT ON ALL TABLES IN SCHEMA public TO vx_reader"),
            "");
  const std::string empty = test::NewPostgresDatabase();
  const std::string db = "--db '" + url + "'";
  const std::string reader = "--db '" + cluster.Url(name, "vx_reader") + "'";
  const Case cases[] = {
      {"agents " + db, 0, ""},
      {"instances " + db, 0, ""},
      {"policy set --all --cdrom unlocked " + db, 0, ""},
      {"policy set --all --cdrom unlocked " + db, 1, "vxmgmtd: the fleet default is that already; nothing to do"},
      {"agents approve a00000000000000000000000000000ff " + db, 1,
       "vxmgmtd: no agent a00000000000000000000000000000ff"},
      {"agents " + reader, 0, ""},
      {"policy show " + reader, 0, ""},
      {"policy set --all --floppy unlocked " + reader, 3, "vxmgmtd: the store could not "},
      {"agents --db '" + empty + "'", 3, "vxmgmtd: there is no store at "},
      {"policy set --all --floppy unlocked --db '" + empty + "'", 0, ""},  // a fleet default before serve runs
      {"agents --db 'postgresql://vx:s3cret@127.0.0.1:1/vxmgmtd?connect_timeout=2'", 3,
       "vxmgmtd: the store postgresql://vx:***@127.0.0.1:1/vxmgmtd?connect_timeout=2 cannot be opened"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c).find("s3cret"), std::string::npos);
  // The reader's refusal changed nothing: the floppy setting is the owner's.
  StoreResult<std::unique_ptr<Store>> opened = OpenPostgresStore(url, {.readOnly = true});
  ASSERT_TRUE(opened) << opened.error();
  const auto fleet = (*opened)->GetFleetPolicy();
  ASSERT_TRUE(fleet.ok() && fleet->has_value());
  EXPECT_EQ((*fleet)->lockCdDvd__Parent, 0);
  EXPECT_EQ((*fleet)->lockFloppy__Parent, 1);
}

}  // namespace
}  // namespace vx::server
