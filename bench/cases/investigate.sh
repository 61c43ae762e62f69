# The stage executor over the container of the 1 GiB log: a ranking of a
# field with one capture group against rg -o piped through sort | uniq -c |
# sort -rn on the plain file (target ratio <= 0.3), and a -seq of two terms
# against finding the same terms with rg -n (reported). Peak memory of each
# run follows its line.
cat "$BENCH_LOG" > /dev/null
tnkz="$BENCH_WORK/log-1g-investigate.tnkz"
[ -s "$tnkz" ] || "$BENCH_BIN/bench/container_build" "$BENCH_LOG" "$tnkz" > /dev/null
cat "$tnkz" > /dev/null
investigate="'$BENCH_BIN/bench/investigate' '$tnkz'"
log="'$BENCH_LOG'"

investigate_case() {  # CASE REFNAME STAGES REF_COMMAND
  local z r
  z=$(bench_time "$investigate $3 | wc -c")
  r=$(bench_time "$4 | wc -c")
  bench_report "$1" "$z" "$2" "$r"
  bash -c "$investigate $3" 2>&1 >/dev/null | sed "s/^/$1 /"
}

# about 97% of the lines carry a status, three values
investigate_case uniq-status rg-sort-uniq "grep:status= 'uniq:status=(\\d+)'" \
  "rg -o -N 'status=\\d+' $log | sort | uniq -c | sort -rn"
# the user field, 50,000 values
investigate_case uniq-user rg-sort-uniq "grep:user= 'uniq:user=(u\\d+)'" \
  "rg -o -N 'user=u\\d+' $log | sort | uniq -c | sort -rn"
# ERROR lines only (one in 200), ranked by worker
investigate_case uniq-error-worker rg-sort-uniq "grep:ERROR 'uniq:(worker-\\d+)'" \
  "rg -N ERROR $log | rg -o 'worker-\\d+' | sort | uniq -c | sort -rn"
# an ERROR line followed by a failed callback: each term searched by itself
investigate_case seq-two-terms rg-n "'seq:ERROR,failed'" "rg -n -e ERROR -e failed $log"
