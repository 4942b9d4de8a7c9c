// A node for the swap step as the kill-point harness runs it: 2 GiB of
// memory and no swap, ext4, outside a container, with fakes that follow the
// kernel's swap rules: mkswap writes the signature at the end of the first
// page, swapon refuses a file without it or one already in use, and a
// swapon that succeeds enters the file in /proc/swaps and SwapTotal;
// sysctl sets /proc/sys/vm/swappiness. fallocate and dd make a sparse file.
#pragma once

#include <string>

#include "support/killpunkte.h"

namespace marlox::testing::swapknoten {

inline constexpr const char* kFstab = "UUID=abc / ext4 errors=remount-ro 0 1\n";

/// `vorher`, when given, runs first in fallocate (a slow or signalling fake).
inline void Bauen(killpunkte::Knoten& k, const std::string& fallocate_vorher = "",
                  const std::string& dd_vorher = "") {
  // Every fake notes its call in /fakes/aufrufe (no state: /fakes is not compared).
  const auto programm = [&k](const std::string& name, const std::string& body) {
    k.Programm(name, "echo \"" + name + " $*\" >> /fakes/aufrufe\n" + body);
  };
  k.Datei("/etc/fstab", kFstab);
  k.Datei("/etc/sysctl.d/README", "");
  k.Proc("/proc/meminfo", "MemTotal:        2097152 kB\nSwapTotal:             0 kB\n");
  k.Proc("/proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  k.Proc("/proc/sys/vm/swappiness", "60\n");
  programm("systemd-detect-virt", "echo none; exit 1\n");
  programm("findmnt", "echo ext4\n");
  programm("fallocate",
           fallocate_vorher + "[ \"$1\" = -l ] || exit 9\ntruncate -s \"$2\" \"$3\"\n");
  programm("dd", dd_vorher +
                     "for a; do case \"$a\" in of=*) f=${a#of=};; count=*) n=${a#count=};; "
                     "esac; done\ntruncate -s $((n * 1048576)) \"$f\"\n");
  programm("mkswap",
           "printf SWAPSPACE2 | /usr/bin/dd of=\"$1\" bs=1 seek=4086 conv=notrunc status=none || "
           "exit 1\n"
           "echo 'Setting up swapspace version 1, size = 1024 MiB'\n");
  programm("swapon",
           "[ \"$(/usr/bin/dd if=\"$1\" bs=1 skip=4086 count=10 status=none)\" = SWAPSPACE2 ] || "
           "{ echo \"swapon: $1: read swap header failed\" >&2; exit 255; }\n"
           "grep -q \"^$1\t\" /proc/swaps && "
           "{ echo \"swapon: $1: swapon failed: Device or resource busy\" >&2; exit 255; }\n"
           "kb=$(( $(stat -c %s \"$1\") / 1024 - 4 ))\n"
           "printf '%s\\tfile\\t\\t%s\\t\\t0\\t\\t-2\\n' \"$1\" $kb >> /proc/swaps\n"
           "neu=$(sed \"s/^SwapTotal:.*/SwapTotal:       $kb kB/\" /proc/meminfo)\n"
           "printf '%s\\n' \"$neu\" > /proc/meminfo\n");
  programm("sysctl",
           "[ \"$1\" = -w ] || exit 9\necho \"${2#vm.swappiness=}\" > /proc/sys/vm/swappiness\n"
           "echo \"vm.swappiness = ${2#vm.swappiness=}\"\n");
}

inline killpunkte::Fall Fall(const std::string& fallocate_vorher = "",
                             const std::string& dd_vorher = "") {
  killpunkte::Fall f;
  f.name = "W-003-swapdatei";
  f.args = {"wanderung", "W-003-swapdatei"};
  f.aufbauen = [=](killpunkte::Knoten& k) { Bauen(k, fallocate_vorher, dd_vorher); };
  return f;
}

}  // namespace marlox::testing::swapknoten
