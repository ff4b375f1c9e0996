/*
 * Runs a private PostgreSQL server through its own command line programs, each started as a child
 * process. The constructor works in a fixed order: find the programs, make the folder, run initdb,
 * edit pg_hba.conf, start the server, create the password role. The first step that fails leaves
 * its reason in error_ and ends the setup. The destructor stops the server before it removes the
 * folder holding its data and socket.
 */
#include "support/pg_cluster.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace testing_support {

namespace {

// The newest installed server's bin folder, empty when none is.
std::string serverBin() {
  glob_t g;
  std::string found;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) found = g.gl_pathv[i];  // sorted: the last is newest
  }
  ::globfree(&g);
  return found.empty() ? "" : std::filesystem::path(found).parent_path().string();
}

// argv to run `program` as the postgres user when we are root.
std::vector<std::string> asServer(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  // What follows "--" is the command to run, so runuser does not take options such as -D for its
  // own.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  bin_ = serverBin();
  if (bin_.empty()) {
    error_ =
        "no PostgreSQL server is installed (/usr/lib/postgresql/*/bin/initdb): install "
        "postgresql-15 (scripts/deps does)";
    return;
  }
  char tmpl[] = "/tmp/pg-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  dir_ = tmpl;
  // mkdtemp gives the folder mode 0700, so initdb, run as postgres, could not write in it while
  // root owns it.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "cannot give " + dir_ + " to the postgres user (is postgresql-15 installed?)";
      return;
    }
  }
  const ProcessResult init =
      Run(asServer({bin_ + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres"}),
          ChildEnvironment());
  if (init.status != 0) {
    error_ = "initdb failed: " + init.err;
    return;
  }
  // The password role logs in with its password even on the socket.
  const std::string hba = dir_ + "/data/pg_hba.conf";
  std::string rest;
  {
    std::ifstream in(hba);
    std::stringstream ss;
    ss << in.rdbuf();
    rest = ss.str();
  }
  // The first line of pg_hba.conf that matches a connection decides, so this one has to stand
  // before the trust lines from initdb. The old text is already in `rest` when the file is
  // truncated, and the temporary stream closes with this statement, before the server starts.
  std::ofstream(hba, std::ios::trunc) << "local all " << kPasswordUser << " scram-sha-256\n"
                                      << rest;
  if (!Start()) return;
  const std::string made =
      Sql(std::string("CREATE ROLE ") + kPasswordUser + " LOGIN PASSWORD '" + kPassword + "'");
  if (made.rfind("ERROR", 0) == 0) error_ = "cannot make the password role: " + made;
}

PgCluster::~PgCluster() {
  if (!dir_.empty()) {
    pgctl("-m immediate -w stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PgCluster::pgctl(const std::string& args) const {
  // With -l the server writes to the log file instead of holding pg_ctl's output pipes open, which
  // Run would read until its timeout.
  std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log"};
  for (const std::string& w : words(args)) argv.push_back(w);
  if (args.find("start") != std::string::npos) {
    // Goes in before the last word, the action itself. The -o value is a single argument that
    // pg_ctl passes through a shell, where '' becomes an empty value, so no TCP port is opened.
    argv.insert(argv.end() - 1, {"-o", "-k " + dir_ + " -c listen_addresses=''"});
  }
  const ProcessResult r = Run(asServer(argv), ChildEnvironment());
  return r.status == 0 ? "" : "pg_ctl " + args + " failed: " + r.out + r.err;
}

bool PgCluster::Start() {
  std::string e = pgctl("-w -t 60 start");
  if (!e.empty()) {
    std::ifstream log(dir_ + "/log");
    std::stringstream ss;
    ss << log.rdbuf();
    error_ = e + "\n" + ss.str();
    return false;
  }
  return true;
}

bool PgCluster::Stop() { return pgctl("-m immediate -w stop").empty(); }

std::string PgCluster::Conninfo(const std::string& user) const {
  return "host=" + dir_ + " user=" + user + " dbname=postgres";
}

std::string PgCluster::Sql(const std::string& sql) const {
  // The variables taken out could otherwise add a password or a service's settings to the
  // connection.
  const ProcessResult r = Run({bin_ + "/psql", "-h", dir_, "-U", "postgres", "-d", "postgres", "-v",
                               "ON_ERROR_STOP=1", "-At", "-c", sql},
                              ChildEnvironment({}, {"PGPASSWORD", "PGSERVICE", "PGSERVICEFILE"}));
  if (r.status != 0) return "ERROR: " + r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PgCluster::NewSchema() {
  // The process id and a counter make the name, for example t4711_1 and then t4711_2.
  return "t" + std::to_string(::getpid()) + "_" + std::to_string(++schemas_);
}

}  // namespace testing_support
