# The built zkt end to end, start-up included, against rg.
# cli-startup: a one-line file whose container exists; the whole run is
# start-up, opening and one tiny search, so it shows what a user waits for on
# small files. cli-repeat-*: the 1 GiB log searched again through its
# container (built once beside a link to it, outside the timing), every hit
# written with its line number, against rg -n on the plain file.
zkt="'$BENCH_BIN/cli/zkt'"
cli_home="$BENCH_WORK/cli-home"
mkdir -p "$cli_home"
one="$BENCH_WORK/cli-one-line.log"
printf 'one line with ERROR in it\n' > "$one"
HOME="$cli_home" "$BENCH_BIN/cli/zkt" "$one" ERROR > /dev/null 2>&1
z=$(bench_time "HOME='$cli_home' $zkt '$one' ERROR")
r=$(bench_time "rg -n ERROR '$one'")
bench_report cli-startup "$z" rg-n "$r"

cat "$BENCH_LOG" > /dev/null
log_copy="$BENCH_WORK/cli-log-1g.txt"
[ -e "$log_copy" ] || ln -s "$BENCH_LOG" "$log_copy"
HOME="$cli_home" "$BENCH_BIN/cli/zkt" "$log_copy" QXZRAREWORD > /dev/null 2>&1
cli_repeat() {  # CASE ZKT_ARGS RG_ARGS
  local z r
  z=$(bench_time "HOME='$cli_home' $zkt '$log_copy' $2 | wc -c")
  r=$(bench_time "rg -n $3 '$log_copy' | wc -c")
  bench_report "$1" "$z" rg-n "$r"
}
# about one line in 200
cli_repeat cli-repeat-literal "ERROR" "ERROR"
cli_repeat cli-repeat-rare "QXZRAREWORD" "QXZRAREWORD"
cli_repeat cli-repeat-regex "'ttl=9[0-9]{5}' -E" "'ttl=9[0-9]{5}'"
