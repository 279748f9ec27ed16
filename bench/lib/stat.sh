# Sourced by the pair benchmarks. stat_of min|median|max: that figure of the numbers on
# standard input, one per line ("?" lines skipped; "?" when none is left).
stat_of() {
  grep -v '?' | sort -g | awk -v s="$1" '
    { v[NR] = $1 } END { if (!NR) { print "?"; exit }
      if (s == "min") print v[1]; else if (s == "max") print v[NR];
      else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
