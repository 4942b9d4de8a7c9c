// The CrowdSec collections a node is expected to have: which are installed,
// which are missing, and the step that installs the missing ones. Everything
// goes through cscli and systemctl; a node without CrowdSec is left alone.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/report.h"
#include "plan/plan.h"
#include "shell/shell.h"

namespace marlox::crowdsec {

/// The collections every node should have, in the order they are installed.
inline constexpr std::array<std::string_view, 8> kGewuenscht = {"crowdsecurity/nginx",
                                                                "crowdsecurity/apache2",
                                                                "crowdsecurity/sshd",
                                                                "crowdsecurity/postfix",
                                                                "crowdsecurity/dovecot",
                                                                "crowdsecurity/wordpress",
                                                                "crowdsecurity/base-http-scenarios",
                                                                "crowdsecurity/http-cve"};

/// Where the step keeps its mark of unfinished work: the node's own as
/// initial value, a temporary directory's in tests.
struct Pfade {
  std::string offen = "/var/lib/marlox/offen";
};

/// The mark: written before the first install, removed once CrowdSec has
/// been reloaded. A reload leaves nothing that could be read back, so a run
/// killed between an install and the reload is known only by it. Anything
/// at its name but a regular file (a directory, a FIFO, a symbolic link)
/// stops the step before it installs or reloads anything.
std::string Marke(const Pfade& p);

/// cscli is on the search path and the unit "crowdsec" is active (asked only
/// when cscli was found).
bool Available();

/// Names of the installed collections, sorted by byte value.
[[nodiscard]] Expected<std::vector<std::string>> Collections();

/// What the step would do on this node, asking only cscli's listing and
/// systemd: write the mark unless it is there, install every wanted
/// collection that is missing, reload CrowdSec, remove the mark. A mark left
/// by a run that ended before the reload brings the reload alone.
plan::Plan KollektionenPlanen(const Pfade& p);

/// Carries out the plan: after the signal of `lauf` nothing further is
/// begun (no further install, no reload); the mark stays for the next run.
Report KollektionenSicherstellen(const Pfade& p, const Lauf& lauf = {});

}  // namespace marlox::crowdsec
