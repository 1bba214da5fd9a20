# Sourced by the benchmark scripts. On a virtual machine the host may run other guests on its
# cores meanwhile (steal time), and every figure swings with it: each load records the share of
# the machine's time stolen while it ran, from /proc/stat's first line (user nice system idle
# iowait irq softirq steal).

# The steal and the total ticks so far, for stolen_pct.
cpu_ticks() { awk '/^cpu / { print $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }

# The percentage of the machine's time stolen since cpu_ticks printed TICKS.
stolen_pct() {  # TICKS
  local before after
  read -r -a before <<<"$1"
  read -r -a after <<<"$(cpu_ticks)"
  awk -v s=$((after[0] - before[0])) -v t=$((after[1] - before[1])) \
    'BEGIN { printf "%.1f", (t > 0 ? 100 * s / t : 0) }'
}
