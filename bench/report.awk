# The benchmark kit's report: reads the raw measurements that run.sh records, one per line as
#   RUN <tab> SCENARIO <tab> CONNECTIONS <tab> METRIC <tab> VALUE
# and prints Markdown: a table per scenario and the table of ratios against the targets. Every
# figure is the median over the runs, with its spread, (max - min) / median; a ratio is taken
# within each run first, then its median and spread over the runs.
#
# Variables (-v): title, the heading line; walSeconds, the length of the WAL soak.

BEGIN { FS = "\t" }

{
  run = $1; scenario = $2; conns = $3; metric = $4
  value[run, scenario, conns, metric] = $5 + 0
  if (!((scenario, conns) in seen)) {
    seen[scenario, conns] = 1
    if (!(scenario in named)) named[scenario] = ++names
    pairs[named[scenario], ++pairCount[named[scenario]]] = scenario SUBSEP conns
  }
  if (!(run in runSeen)) { runSeen[run] = 1; runs[++runCount] = run }
  if (!((scenario, conns, metric) in has)) metrics[scenario, conns, ++metricCount[scenario, conns]] = metric
  has[scenario, conns, metric] = 1
}

# Sorts list[1..n] in place.
function sort(list, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    t = list[i]
    for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]
    list[j + 1] = t
  }
}

# Median and spread of list[1..n]; sets the globals med and spread (a fraction).
function summarize(list, n) {
  sort(list, n)
  med = (n % 2) ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  spread = (med != 0) ? (list[n] - list[1]) / med : 0
}

# Collects the metric of one scenario over the runs that measured it into got[]; returns the count.
function collect(scenario, conns, metric,    i, n, r) {
  n = 0
  for (i = 1; i <= runCount; i++) {
    r = runs[i]
    if ((r, scenario, conns, metric) in value) got[++n] = value[r, scenario, conns, metric]
  }
  return n
}

function cell(scenario, conns, metric, scale, format,    n) {
  n = collect(scenario, conns, metric)
  if (n == 0) return "–"
  summarize(got, n)
  return sprintf(format " (%.0f%%)", med / scale, spread * 100)
}

function scenarioTable(    i, parts, s, c) {
  print "| Scenario | Connections | Requests/s | p50 ms | p99 ms | Non-2xx / socket errors | Bytes per answer | Peak RSS MiB | Stolen % |"
  print "|---|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= scenarios; i++) {
    split(order[i], parts, SUBSEP); s = parts[1]; c = parts[2]
    if (!has[s, c, "rps"]) continue
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s, c, cell(s, c, "rps", 1, "%.0f"),
      cell(s, c, "p50_us", 1000, "%.2f"), cell(s, c, "p99_us", 1000, "%.2f"),
      total(s, c, "non2xx") " / " total(s, c, "socket_errors"),
      has[s, c, "wire_bytes"] ? cell(s, c, "wire_bytes", 1, "%.0f") : "–",
      has[s, c, "rss_kib"] ? cell(s, c, "rss_kib", 1024, "%.1f") : "–",
      has[s, c, "stolen_pct"] ? cell(s, c, "stolen_pct", 1, "%.1f") : "–"
  }
}

# The share of the machine's time that the host gave to other guests during the loads (steal),
# over every load of every run: the sitting's figures are only as steady as this.
function stolenLine(    i, j, parts, s, c, n, r, all) {
  n = 0
  for (i = 1; i <= scenarios; i++) {
    split(order[i], parts, SUBSEP); s = parts[1]; c = parts[2]
    for (j = 1; j <= runCount; j++) {
      r = runs[j]
      if ((r, s, c, "stolen_pct") in value) all[++n] = value[r, s, c, "stolen_pct"]
    }
  }
  if (n == 0) return
  sort(all, n)
  printf "CPU time stolen by the host during the loads (steal): median %.1f%%, highest %.1f%% of %d loads.\n",
    (n % 2) ? all[(n + 1) / 2] : (all[n / 2] + all[n / 2 + 1]) / 2, all[n], n
  print ""
}

# The sum of a metric over all runs.
function total(scenario, conns, metric,    i, n, sum) {
  n = collect(scenario, conns, metric)
  sum = 0
  for (i = 1; i <= n; i++) sum += got[i]
  return sum
}

# Scenarios without a request rate: the ceilings of the engine and the single figures.
function singleTable(    i, j, parts, s, c, m) {
  print "| Figure | Median | Spread |"
  print "|---|---|---|"
  for (i = 1; i <= scenarios; i++) {
    split(order[i], parts, SUBSEP); s = parts[1]; c = parts[2]
    if (has[s, c, "rps"]) continue
    for (j = 1; j <= metricCount[s, c]; j++) {
      m = metrics[s, c, j]
      if (m == "stolen_pct" || collect(s, c, m) == 0) continue
      summarize(got, collect(s, c, m))
      printf "| %s %s | %.1f | %.0f%% |\n", s, m, med, spread * 100
    }
  }
}

# One row of the targets table. kind: "ratio" (a / b per run), "value" (a scaled), "errors" (the
# sum of the errors of the comma-separated scenarios of a over all runs) or "max256" (per run the
# largest rss_kib of any scenario at 256 connections). a and b are "scenario/connections/metric".
function target(label, kind, a, b, comparison, threshold, unit,    n, i, r, pa, pb, x, y, s, parts, list, pass, shown, wanted) {
  n = 0
  if (kind == "errors") {
    x = 0
    for (i = split(a, list, ","); i >= 1; i--) {
      split(list[i], pa, "/")
      if (collect(pa[1], pa[2], "errors") == 0) break
      x += total(pa[1], pa[2], "errors")
    }
    if (i == 0) { n = 1; med = x; spread = 0 }
  } else {
    split(a, pa, "/"); split(b, pb, "/")
    for (i = 1; i <= runCount; i++) {
      r = runs[i]
      if (kind == "max256") {
        x = -1
        for (s = 1; s <= scenarios; s++) {
          split(order[s], parts, SUBSEP)
          if (parts[2] == "256" && ((r, parts[1], "256", "rss_kib") in value) && value[r, parts[1], "256", "rss_kib"] > x) {
            x = value[r, parts[1], "256", "rss_kib"]
          }
        }
        if (x >= 0) got[++n] = x / 1024
      } else if (((r, pa[1], pa[2], pa[3]) in value)) {
        x = value[r, pa[1], pa[2], pa[3]]
        if (kind == "ratio") {
          if (!((r, pb[1], pb[2], pb[3]) in value)) continue
          y = value[r, pb[1], pb[2], pb[3]]
          if (y == 0) continue
          got[++n] = x / y
        } else {
          got[++n] = x / b
        }
      }
    }
    if (n > 0) summarize(got, n)
  }
  if (n == 0) {
    printf "| %s | %s %s %s | – | – | not measured |\n", label, comparison, threshold, unit
    targets++
    return
  }
  pass = (comparison == "≥") ? med >= threshold : (comparison == "<") ? med < threshold : med <= threshold
  shown = (kind == "errors") ? sprintf("%d", med) : sprintf("%.2f", med)
  wanted = (kind == "errors") ? "0" : comparison " " threshold " " unit
  printf "| %s | %s | %s | %s | %s |\n", label, wanted, shown,
    (kind == "errors") ? "–" : sprintf("%.0f%%", spread * 100), pass ? "pass" : "FAIL"
  passes += pass; targets++
}

function targetsTable(    c, m, mode, name) {
  print "| Target | Wanted | Median | Spread | Result |"
  print "|---|---|---|---|---|"
  target("GET /health, c64", "ratio", "health/64/rps", "nginx_health/64/rps", "≥", 0.9, "× nginx")
  for (c = 64; c <= 256; c *= 4) {
    target("GET one item, c" c, "ratio", "item_delete/" c "/rps", "nginx_item/" c "/rps", "≥", 0.8, "× nginx")
  }
  for (c = 64; c <= 256; c *= 4) {
    target("GET a 100-item site, c" c, "ratio", "site100/" c "/rps", "nginx_site100/" c "/rps", "≥", 0.5, "× nginx")
  }
  for (c = 64; c <= 256; c *= 4) {
    target("GET one item, WAL, c" c, "ratio", "item_wal/" c "/rps", "nginx_item_wal/" c "/rps", "≥", 0.9, "× nginx")
  }
  for (c = 64; c <= 256; c *= 4) {
    target("GET a 100-item site, WAL, c" c, "ratio", "site100_wal/" c "/rps", "nginx_site100_wal/" c "/rps", "≥", 0.5,
      "× nginx")
  }
  for (c = 64; c <= 256; c *= 4) {
    target("GET a 100-item site accepting gzip, c" c, "ratio", "site100_gzip/" c "/rps", "site100/" c "/rps", "≥", 0.8,
      "× without gzip")
  }
  for (m = 1; m <= 2; m++) {
    mode = (m == 1) ? "delete" : "wal"
    name = (m == 1) ? "PUT, default journal" : "PUT, WAL"
    for (c = 64; c <= 256; c *= 4) {
      target(name ", c" c, "ratio", "put_" mode "/" c "/rps", "engine/-/update_" mode, "≥", (m == 1) ? 6 : 3,
        "× engine update rate")
      target(name ", c" c ", p99", "value", "put_" mode "/" c "/p99_us", 1000, "≤", (m == 1) ? 100 : 30, "ms")
      target(name ", c" c ", errors", "errors", "put_" mode "/" c "/errors")
    }
  }
  for (m = 1; m <= 2; m++) {
    mode = (m == 1) ? "delete" : "wal"
    name = (m == 1) ? "90/10 mix, default journal" : "90/10 mix, WAL"
    for (c = 64; c <= 256; c *= 4) {
      target(name ", c" c ", read p99", "ratio", "mix_" mode "_reads/" c "/p99_us", "item_" mode "/" c "/p99_us",
        "≤", (m == 1) ? 3 : 2, "× without writes")
      target(name ", c" c ", errors", "errors", "mix_" mode "_reads/" c "/errors,mix_" mode "_writes/" c "/errors")
    }
  }
  for (c = 64; c <= 256; c *= 4) {
    target("History limit 10, 100,000 versions, c" c ", p50", "ratio", "history_deep/" c "/p50_us",
      "history_10/" c "/p50_us", "≤", 1.5, "× 10-version item")
    target("History limit 10, 100,000 versions sharing one second, c" c ", p50", "ratio",
      "history_deep_one_second/" c "/p50_us", "history_10/" c "/p50_us", "≤", 1.5, "× 10-version item")
  }
  for (c = 64; c <= 256; c *= 4) {
    target("PostgreSQL: GET one item, c" c, "ratio", "pg_item/" c "/rps", "pgbench_select/-/tps", "≥", 0.8,
      "× pgbench -S")
  }
  target("PostgreSQL: GET a 100-item site, c64", "ratio", "pg_site100/64/rps", "pgbench_select/-/tps", "≥", 0.3,
    "× pgbench -S")
  target("PostgreSQL: PUT, c64", "ratio", "pg_put/64/rps", "pgbench_put/-/tps", "≥", 1.0,
    "× pgbench of one PUT's statements")
  target("PostgreSQL: PUT, c64, p99", "value", "pg_put/64/p99_us", 1000, "≤", 50, "ms")
  target("GET one item, WAL, c64, 1,000 idle streams of changes open", "ratio", "item_wal_streams/64/rps",
         "item_wal_quiet/64/rps", "≥", 0.95, "× without")
  target("Write to its event on the last of 1,000 streams, p99", "value", "streams_1000/-/p99_ms", 1, "≤", 50, "ms")
  target("Streams of changes, events not delivered", "errors", "streams_1000/-/errors,streams_10000/-/errors")
  target("Peak RSS, 10,000 idle streams of changes", "value", "streams_10000_idle/-/rss_kib", 1024, "≤", 128, "MiB")
  target("Peak RSS at c256", "max256", "", "", "≤", 64, "MiB")
  target("Peak RSS, 1,000 idle keep-alive connections", "value", "idle_1000/-/rss_kib", 1024, "≤", 256, "MiB")
  target("Start to first /health answer, 100,000-item file", "value", "startup/-/ms", 1, "≤", 50, "ms")
  target("WAL file over " walSeconds " s of the mix in WAL mode, largest size", "value", "wal_soak/-/wal_max_bytes", 1048576, "<", 64, "MiB")
  printf "\n%d of %d targets pass.\n", passes, targets
}

END {
  # Each scenario's connection counts together, scenarios in the order they were first measured.
  for (i = 1; i <= names; i++) for (j = 1; j <= pairCount[i]; j++) order[++scenarios] = pairs[i, j]
  print "# " title
  print ""
  print "Medians over the runs; in brackets and under Spread: (max − min) / median. Ratios are taken"
  print "within each run. Errors are non-2xx answers and socket errors, summed over all runs."
  print ""
  stolenLine()
  print "## Targets"
  print ""
  targetsTable()
  print ""
  print "## Scenarios"
  print ""
  scenarioTable()
  print ""
  print "## Ceilings and single figures"
  print ""
  singleTable()
}
