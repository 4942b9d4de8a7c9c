// The distribution's Redis instance ("redis-server") on its Unix socket only.
// On a hosting node localhost is no boundary: every customer's terminal and
// PHP can reach TCP port 6379. A systemd drop-in switches the port off and
// gives the socket mode 0660 for user and group redis; rspamd gets in as a
// member of group redis. A restart that does not come up on the socket puts
// the earlier drop-in back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/report.h"
#include "plan/plan.h"
#include "shell/shell.h"

namespace marlox::redis {

/// The server's Unix socket, the one address it keeps: named by the
/// drop-in, asked by the step and given to rspamd.
inline constexpr std::string_view kSocket = "/run/redis/redis-server.sock";

/// The node's fixed paths, handed in by the caller: the node's own as
/// initial values, a temporary directory's in tests.
struct Pfade {
  std::string dropin_verzeichnis = "/etc/systemd/system/redis-server.service.d";
  std::string server = "/usr/bin/redis-server";
  std::string socket = std::string(kSocket);
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
  std::string proc = "/proc";  ///< where the running processes' status files are
};

/// The drop-in file inside the drop-in directory.
std::string DropinDatei(const Pfade& p);

/// The drop-in: the empty ExecStart= clears the distribution's start command,
/// the options after its configuration file override it.
inline const std::string kDropin =
    std::string(files::kVerwaltet) +
    "\n# Kein TCP-Port: localhost ist auf einem Hosting-Node keine Grenze.\n"
    "# Der Socket gehoert redis:redis mit 0660; hinein kommt nur, wer in\n"
    "# der Gruppe redis ist -- rspamd, kein Kunde (E-239).\n"
    "[Service]\n"
    "ExecStart=\n"
    "ExecStart=/usr/bin/redis-server /etc/redis/redis.conf --supervised systemd --daemonize no "
    "--port 0 --unixsocket " +
    std::string(kSocket) + " --unixsocketperm 660\n";

/// How long a restarted server may take to answer at the socket.
inline constexpr std::chrono::milliseconds kSocketFrist{15000};
/// Pause between two checks of the socket.
inline constexpr std::chrono::milliseconds kSocketPause{500};

/// What securing the instance would do on this node, looked at once and
/// changing nothing: the drop-in where it is missing (and the daemon-reload
/// systemd still owes an earlier run's drop-in), rspamd's user into group
/// redis, the server restarted onto the socket and proved to answer within
/// `socket_frist`, rspamd restarted to hold the group. A drop-in that cannot
/// be read stops the plan before any change: a drop-in written by the run is
/// put back exactly as it was (its bytes, or removed when there was none)
/// when systemd does not take it or the server does not come up on it.
plan::Plan StandardinstanzPlanen(const Pfade& p,
                                 std::chrono::nanoseconds socket_frist = kSocketFrist);

/// Carries out `StandardinstanzPlanen`. The report keeps every line added
/// before a failure; after the signal of `lauf` nothing further is begun.
Report StandardinstanzAbsichern(const Pfade& p,
                                std::chrono::nanoseconds socket_frist = kSocketFrist,
                                const Lauf& lauf = {});

/// The drop-in file holds exactly the drop-in.
bool StandardAbgesichert(const Pfade& p);

/// The server program is installed.
bool Available(const Pfade& p);

/// One of the white-space-separated words of `id_ausgabe` is `gruppe`.
bool HatGruppe(std::string_view id_ausgabe, std::string_view gruppe);

}  // namespace marlox::redis
