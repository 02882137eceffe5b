# Sourced by the drive benchmarks (fio_bench.sh, wine_drive_bench.sh):
# prints their table from the caller's arrays. `figures[<name>,<job>]`
# holds each round's MiB/s, blank-separated; `names` is (ours gocryptfs
# plain); `jobs` lists the jobs and `titles[<job>]` their titles.

# The median of the numbers on standard input.
drive_median() {
  tr ' ' '\n' | grep -v '^$' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The table of medians with the ratio ours/gocryptfs, then every round's
# figures. `$1` heads the first column; `$2`, when given, is the number of
# decimals of the figures (default 1). When `names` holds "other" (another
# build of ours), two more columns give its figure and its own ratio.
drive_table() {
  local job o g p x name other= d=${2:-1}
  [[ " ${names[*]} " == *" other "* ]] && other=1
  if [[ -n "$other" ]]; then
    printf '| %-42s | %8s | %9s | %6s | %8s | %8s | %11s |\n' "$1" "ours on" gocryptfs ratio plain other \
      "other ratio"
    printf '|%s|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..44})" ---------- ----------- -------- ---------- \
      ---------- -------------
  else
    printf '| %-42s | %8s | %9s | %6s | %8s |\n' "$1" "ours on" gocryptfs ratio plain
    printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..44})" ---------- ----------- -------- ----------
  fi
  for job in "${jobs[@]}"; do
    o=$(drive_median <<<"${figures[ours,$job]}")
    g=$(drive_median <<<"${figures[gocryptfs,$job]}")
    p=$(drive_median <<<"${figures[plain,$job]}")
    if [[ -n "$other" ]]; then
      x=$(drive_median <<<"${figures[other,$job]}")
      awk -v t="${titles[$job]}" -v o="$o" -v g="$g" -v p="$p" -v x="$x" -v d="$d" \
        'BEGIN { printf "| %-42s | %8." d "f | %9." d "f | %6.2f | %8." d "f | %8." d "f | %11.2f |\n", t, o, g, o / g, p, x, x / g }'
    else
      awk -v t="${titles[$job]}" -v o="$o" -v g="$g" -v p="$p" -v d="$d" \
        'BEGIN { printf "| %-42s | %8." d "f | %9." d "f | %6.2f | %8." d "f |\n", t, o, g, o / g, p }'
    fi
  done
  echo "each round's figures:"
  for name in "${names[@]}"; do
    for job in "${jobs[@]}"; do echo "  $name $job: ${figures[$name,$job]}"; done
  done
}
