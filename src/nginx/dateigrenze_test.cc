/*
 * Checks the soft-limit parser on literal texts, then the whole open-file step against a fake
 * node. For each case of the step a Node lays out a temporary directory and a scripted systemctl,
 * the step runs once on the node's paths, and its text, error, ordered systemctl calls and drop-in
 * file are compared with what is expected. The script and the test share the master's limits file,
 * which a restart overwrites, so the step's second reading shows the new value. The Node has to
 * outlive the run, as it holds both the directory and the changed PATH.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>

#include "base/files.h"
#include "nginx/nginx.h"
#include "support/prozess.h"

namespace marlox::nginx {
namespace {

namespace mt = marlox::testing;

// The padding after `soft` is fixed, so a longer value shifts the later columns: a parser has to
// split at spaces and cannot count on character positions. The line before has "unlimited" in the
// same column, which shows up a parser that takes the wrong line.
std::string limits(const std::string& soft) {
  return "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max cpu time              unlimited            unlimited            seconds   \n"
         "Max open files            " +
         soft + "                 524288               files     \n";
}

// A value counts only when the whole field is a number: "1e3" gives 0, not 1, and twenty nines
// overflow 64 bits and give 0 as well. A sign is accepted, so "-1" comes back as -1 and not as the
// 0 for unreadable. Of two matching lines the first wins, 8 before 9.
TEST(WeicheGrenzeAus, ReadsTheSoftColumnOfMaxOpenFiles) {
  struct Fall {
    std::string content;
    std::int64_t want;
  } faelle[] = {
      {limits("1024"), 1024},
      {limits("unlimited"), 65535},
      {limits("70000"), 70000},
      {limits("+4096"), 4096},
      {limits("-1"), -1},
      {limits("1e3"), 0},
      {limits("99999999999999999999"), 0},
      {"Max open files\n", 0},
      {"Max open files 8\nMax open files 9\n", 8},
      {"Limit Soft Limit\nMax processes 100 100 processes\n", 0},
      {"", 0},
  };
  for (const Fall& f : faelle) EXPECT_EQ(WeicheGrenzeAus(f.content), f.want) << f.content;
}

/// How the fake systemctl answers: the state is-active prints, the main
/// process number, the master's soft limit before and after a restart, and
/// what daemon-reload and restart do besides.
struct Systemctl {
  std::string aktiv = "active";
  // Has to match the directory under proc that Node fills; with another number the step finds no
  // limits file and takes the limit as 0.
  std::string pid = "4242";
  std::string vorher = "1024";
  std::string nachher = "65535";
  // Shell code pasted into the script's daemon-reload branch; "exit 1" in it makes the call fail.
  std::string reload = "";
  // Shell code run after the limits file has been rewritten, so even a failing restart leaves
  // `nachher` in it.
  std::string restart = "";
  std::string neu_laden = "no";  ///< NeedDaemonReload
};

/// Drop-in directory and /proc in a temporary directory; a fake systemctl,
/// the only program on PATH, logs every call.
class Node {
 public:
  // The state, process number and limits go into the script between single quotes and so must not
  // contain one themselves. The script can use only what the shell has built in, since PATH offers
  // nothing else. A command without a branch, such as reset-failed, prints nothing and succeeds.
  explicit Node(const Systemctl& s) {
    mt::WriteFile(t_ / "proc/4242/limits", limits(s.vorher));
    const std::string nach = t_ / "proc/4242/limits";
    // The third argument tells the two show calls apart: in "show -p NeedDaemonReload nginx" it is
    // the property, in "show nginx -p MainPID --value" it is "-p", which leads to the process
    // number.
    mt::WriteLoggingScript(t_ / "bin", "systemctl", t_ / "log",
                           "case \"$1\" in\n"
                           "  is-active) echo '" +
                               s.aktiv +
                               "' ;;\n"
                               "  show) if [ \"$3\" = NeedDaemonReload ]; then echo "
                               "'NeedDaemonReload=" +
                               s.neu_laden + "'; else echo '" + s.pid +
                               "'; fi ;;\n"
                               "  daemon-reload) :\n" +
                               s.reload +
                               " ;;\n"
                               "  restart) printf '%s' '" +
                               limits(s.nachher) + "' > '" + nach + "'\n" + s.restart +
                               " ;;\n"
                               "esac");
  }
  std::string Aufrufe() const { return mt::ReadFileIfAny(t_ / "log"); }

  // Declared before `p` and `path_` because both are initialised from it; members are destroyed in
  // reverse, so the directory outlives them.
  mt::TempDir t_;
  /// The step's paths, in the temporary directory.
  Pfade p{.dropin_verzeichnis = t_ / "etc/systemd/system/nginx.service.d", .proc = t_ / "proc"};

 private:
  const mt::ScopedPath path_{t_ / "bin"};  // systemctl alone
};

// A modification time long past, so that any write during the run shows as a different one.
constexpr time_t kAlt = 1000000000;

TEST(DateigrenzeSicherstellen, WritesTheDropInAndRestartsWhereNeeded) {
  const std::string richtig = DateigrenzeInhalt();
  // The expected logs are put together from these pieces, in calling order. A right drop-in starts
  // with D, to learn whether systemd has loaded it; one that must be written skips D, since R
  // follows anyway. S comes only after an active state, and again after a successful restart to
  // read the resulting limit. The first run thus gives A, S (1024 is below 65535), R, N, S.
  const std::string R = "systemctl daemon-reload\n", A = "systemctl is-active nginx\n",
                    S = "systemctl show nginx -p MainPID --value\n",
                    D = "systemctl show -p NeedDaemonReload nginx\n",
                    N = "systemctl reset-failed nginx\nsystemctl restart nginx\n";
  // The "@" stands for the drop-in's path, which differs with every Node and is filled in after
  // the run.
  const std::string W = "@ geschrieben (LimitNOFILE=65535).\n", OK = "@ steht bereits richtig.\n",
                    AUS = "nginx läuft nicht; die Grenze gilt ab dem nächsten Start.\n";
  struct Fall {
    std::string name;
    std::optional<std::string> dropin;  ///< before the run; none: absent
    Systemctl sc;
    // `text` is expected in full even where `fehler` is set, up to and including the failed
    // command's output, whose final line end is dropped. An empty `fehler` means success.
    std::string text, fehler, aufrufe;
  } faelle[] = {
      {"first run",
       std::nullopt,
       {},
       W + "nginx neu gestartet; Grenze jetzt 65535.\n",
       "",
       A + S + R + N + S},
      {"second run",
       richtig,
       {.vorher = "65535"},
       OK + "Der laufende nginx hat die Grenze bereits (65535).\n",
       "",
       D + A + S},
      {"missing final line end, nginx stopped",
       richtig.substr(0, richtig.size() - 1),
       {.aktiv = "inactive"},
       W + AUS,
       "",
       A + R},
      {"starting counts as not running", richtig, {.aktiv = "activating"}, OK + AUS, "", D + A},
      {"unlimited",
       richtig,
       {.vorher = "unlimited"},
       OK + "Der laufende nginx hat die Grenze bereits (65535).\n",
       "",
       D + A + S},
      {"higher limit",
       richtig,
       {.vorher = "70000"},
       OK + "Der laufende nginx hat die Grenze bereits (70000).\n",
       "",
       D + A + S},
      {"right drop-in, old master",
       richtig,
       {.nachher = "1024", .restart = "echo 'neu gestartet'"},
       OK + "neu gestartetnginx neu gestartet; Grenze jetzt 1024.\n",
       "",
       D + A + S + N + S},
      {"no main process",
       richtig,
       {.pid = "0"},
       OK + "nginx neu gestartet; Grenze jetzt 0.\n",
       "",
       D + A + S + N + S},
      {"process number that is no number",
       richtig,
       {.pid = "../hier"},
       OK + "nginx neu gestartet; Grenze jetzt 0.\n",
       "",
       D + A + S + N + S},
      {"right drop-in that systemd has not loaded",
       richtig,
       {.vorher = "1024", .neu_laden = "yes"},
       OK + "systemd hat die geänderte Unit noch nicht geladen.\n"
            "nginx neu gestartet; Grenze jetzt 65535.\n",
       "",
       D + A + S + R + N + S},
      {"daemon-reload of a right drop-in fails",
       richtig,
       {.reload = "echo 'Failed to reload daemon' >&2; exit 1", .neu_laden = "yes"},
       OK + "systemd hat die geänderte Unit noch nicht geladen.\nFailed to reload daemon",
       "systemctl daemon-reload ist fehlgeschlagen",
       D + A + S + R},
      {"daemon-reload fails",
       "# alt\n",
       {.reload = "echo 'Failed to reload daemon' >&2; exit 1"},
       W + "Failed to reload daemon",
       "systemctl daemon-reload ist fehlgeschlagen",
       A + S + R},
      {"restart fails",
       richtig,
       {.restart = "echo 'Job for nginx.service failed.' >&2; exit 1"},
       OK + "Job for nginx.service failed.",
       "nginx ließ sich nicht neu starten",
       D + A + S + N},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Node k(f.sc);
    // Would be read with a soft limit of 70000 if the number became a path.
    mt::WriteFile(k.t_ / "hier/limits", limits("70000"));
    const std::string datei = DropinDatei(k.p);
    if (f.dropin) {
      mt::WriteFile(datei, *f.dropin);
      // Access and modification time are both set back, after the write, which would otherwise
      // renew them.
      const timespec zeiten[2] = {{kAlt, 0}, {kAlt, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, datei.c_str(), zeiten, 0), 0);
    }
    const Report r = DateigrenzeSicherstellen(k.p);
    auto pfad = [&](std::string s) {
      // Each search starts at the front again, so the loop ends only because the inserted path has
      // no "@" in it.
      for (std::size_t i; (i = s.find('@')) != std::string::npos;) s.replace(i, 1, datei);
      return s;
    };
    EXPECT_EQ(r.text, pfad(f.text));
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), f.fehler);
    EXPECT_EQ(k.Aufrufe(), f.aufrufe);
    // Holds for the failing cases too: a drop-in once written stays when the reload or restart
    // after it fails.
    EXPECT_EQ(mt::ReadFile(datei), richtig);
    struct stat st;
    ASSERT_EQ(::stat(datei.c_str(), &st), 0);
    // An absent drop-in compares unequal to `richtig`, so the old time may survive only where the
    // content was right beforehand. Content that lacks just the final line end counts as different
    // and must be rewritten.
    EXPECT_EQ(st.st_mtime == kAlt, f.dropin == richtig) << "written although right, or not written";
    // Modes are checked only where the run itself created the file and its directory; the mask
    // removes the file type bits from st_mode.
    if (!f.dropin) {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      ASSERT_EQ(::stat(k.p.dropin_verzeichnis.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
}

// Both blocks use the default answers, active with a limit of 1024, so a restart would be due; the
// failed write has to prevent it along with the daemon-reload.
TEST(DateigrenzeSicherstellen, StopsBeforeAnyServiceWhenTheDropInCannotBeWritten) {
  {
    Node k({});
    // A regular file in the place of the parent directory makes creating the drop-in directory
    // fail.
    mt::WriteFile(k.t_ / "etc/systemd/system", "kein Verzeichnis");
    const Report r = DateigrenzeSicherstellen(k.p);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), k.p.dropin_verzeichnis + " ließ sich nicht anlegen: mkdir " +
                                     (k.t_ / "etc/systemd/system") + ": not a directory");
    EXPECT_EQ(r.text, "");
    // Only the questions the step asks before it acts: nothing started.
    EXPECT_EQ(k.Aufrufe(), "systemctl is-active nginx\nsystemctl show nginx -p MainPID --value\n");
  }
  {
    Node k({});
    // mkdir creates one level at a time, hence the chain. The last call puts a directory where the
    // drop-in file belongs, so the directory step succeeds and the write is what fails.
    ASSERT_EQ(::mkdir((k.t_ / "etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((k.t_ / "etc/systemd").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((k.t_ / "etc/systemd/system").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(k.p.dropin_verzeichnis.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(DropinDatei(k.p).c_str(), 0755), 0);
    const Report r = DateigrenzeSicherstellen(k.p);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), DropinDatei(k.p) + " ließ sich nicht schreiben: " +
                                     DropinDatei(k.p) + " ist keine reguläre Datei");
    EXPECT_EQ(r.text, "");
    // Only the questions the step asks before it acts: nothing started.
    EXPECT_EQ(k.Aufrufe(), "systemctl is-active nginx\nsystemctl show nginx -p MainPID --value\n");
  }
}

}  // namespace
}  // namespace marlox::nginx
