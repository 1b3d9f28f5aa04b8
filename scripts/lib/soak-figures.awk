# The figures of a soak run (scripts/soak.sh) from its samples.csv: prints
# the summary lines and exits 1 when a bound is broken.
#
#   awk -F, -v warmup=SECONDS -v bound=RSS_MIB -v livez=CODE -f soak-figures.awk samples.csv
#
# warmup: seconds before the reference samples; bound: the RSS growth allowed
# after the warm-up, in MiB; livez: what /livez answered at the end.
function med3(a, b, c) { return a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b)) }
# The median of v[from..to].
function median(v, from, to,    s, m, i, j, x) {
  m = 0
  for (i = from; i <= to; i++) {
    x = v[i]
    for (j = m; j > 0 && s[j] > x; j--) s[j + 1] = s[j]
    s[j + 1] = x; m++
  }
  return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
}
# Whether the medians of the thirds after the warm-up (a, b, c) show a
# growth by more than the bound that went on through the whole span.
function growing(a, b, c) { return c - a > 8 && b - a > 2 && c - b > 2 }
NR == 1 { next }
{ n++; t[n] = $1; rss[n] = $2; thr[n] = $3; fd[n] = $4; cpu[n] = $5; vt[n] = $6; shore[n] = $7; up[n] = $8
  if (w == 0 && $1 >= warmup) w = n }
END {
  if (w == 0 || n - w < 2) { print "soak: FAILED, the run ended before the warm-up did"; exit 1 }
  if (w > n - 2) w = n - 2
  ws = (w > 1 && w < n) ? w : 2
  r0 = med3(rss[ws - 1], rss[ws], rss[ws + 1]); r1 = med3(rss[n - 2], rss[n - 1], rss[n])
  # The samples from the warm-up on, in thirds.
  k = int((n - w + 1) / 3)
  t0 = median(thr, w, w + k - 1); tm = median(thr, w + k, n - k); t1 = median(thr, n - k + 1, n)
  f0 = median(fd, w, w + k - 1); fm = median(fd, w + k, n - k); f1 = median(fd, n - k + 1, n)
  tmin = tmax = thr[1]; fmin = fmax = fd[1]; rmax = rss[1]; csum = 0
  for (i = 1; i <= n; i++) {
    if (thr[i] < tmin) tmin = thr[i]; if (thr[i] > tmax) tmax = thr[i]
    if (fd[i] < fmin) fmin = fd[i]; if (fd[i] > fmax) fmax = fd[i]
    if (rss[i] > rmax) rmax = rss[i]; csum += cpu[i]
  }
  printf "soak: RSS %.1f MiB at %d s, %.1f MiB after the warm-up (%d s), %.1f MiB at the end (%d s), at most %.1f MiB\n",
    rss[1] / 1024, t[1], r0 / 1024, t[ws], r1 / 1024, t[n], rmax / 1024
  printf "soak: threads %d-%d (medians of the thirds after the warm-up %g, %g, %g), open files %d-%d (%g, %g, %g), CPU %.2f %% of a core on average\n",
    tmin, tmax, t0, tm, t1, fmin, fmax, f0, fm, f1, csum / n
  printf "soak: VT received %d documents, the shore %d messages, %d uploads accepted\n", vt[n], shore[n], up[n]
  # One line per hour (or per part of an hour at the end).
  h = 0; hs = 0; hc = 0
  for (i = 1; i <= n; i++) {
    hs += cpu[i]; hc++
    if (int(t[i] / 3600) > h || i == n) {
      printf "soak: hour %d: at %d s RSS %.1f MiB, threads %d, open files %d, CPU %.2f %%\n",
        h + 1, t[i], rss[i] / 1024, thr[i], fd[i], hs / hc
      h = int(t[i] / 3600); hs = 0; hc = 0
    }
  }
  fail = 0
  if ((r1 - r0) / 1024 > bound) { printf "soak: FAILED, RSS grew by %.1f MiB after the warm-up (bound %s MiB)\n", (r1 - r0) / 1024, bound; fail = 1 }
  if (growing(t0, tm, t1)) { printf "soak: FAILED, threads kept growing: %g, %g, %g\n", t0, tm, t1; fail = 1 }
  if (growing(f0, fm, f1)) { printf "soak: FAILED, open files kept growing: %g, %g, %g\n", f0, fm, f1; fail = 1 }
  # The last minute of the run comes after the faults ended.
  for (j = n; j > 1 && t[n] - t[j] < 60; j--) {}
  if (vt[n] <= vt[j]) { print "soak: FAILED, VT received nothing in the last minute"; fail = 1 }
  if (shore[n] <= shore[j]) { print "soak: FAILED, the shore received nothing in the last minute"; fail = 1 }
  if (livez != "200") { printf "soak: FAILED, /livez answered %s at the end\n", livez; fail = 1 }
  exit fail
}
