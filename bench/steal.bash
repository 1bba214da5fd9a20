# Sourced by the benchmark scripts. On a virtual machine the host may run other guests on its
# cores meanwhile (steal time), and every figure swings with it: each load records the share of
# the machine's time stolen while it ran, from /proc/stat's first line (user nice system idle
# iowait irq softirq steal), and compare.sh also the machine's busy time per answer.

# The steal, the total and the busy ticks so far (busy: neither idle, waiting nor stolen), for
# stolen_pct and busy_us_per.
cpu_ticks() {
  awk '/^cpu / { print $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, $2 + $3 + $4 + $7 + $8 }' /proc/stat
}

# The percentage of the machine's time stolen since cpu_ticks printed TICKS.
stolen_pct() {  # TICKS
  local before after
  read -r -a before <<<"$1"
  read -r -a after <<<"$(cpu_ticks)"
  awk -v s=$((after[0] - before[0])) -v t=$((after[1] - before[1])) \
    'BEGIN { printf "%.1f", (t > 0 ? 100 * s / t : 0) }'
}

# The machine's busy time since cpu_ticks printed TICKS, in microseconds per one of COUNT
# operations: the CPU that an answer costs the server, its database and the load generator
# together. Time stolen by the host is not in it, so it holds still where the rates swing.
busy_us_per() {  # TICKS COUNT
  local before after
  read -r -a before <<<"$1"
  read -r -a after <<<"$(cpu_ticks)"
  awk -v b=$((after[2] - before[2])) -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (n > 0 ? b * 1e6 / hz / n : 0) }'
}
