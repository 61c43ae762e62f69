# Giving back whole texts through the built zkt, on the 1 GiB log and its
# container (built once beside a link to it, outside the timing); every
# output is a new file in the work folder, for zkt and for the tool compared.
# restore-1g: the container extracted back into the original file against
# `zstd -dc` of a `zstd -1` copy (zstd decodes on one thread).
# replace-literal-1g: ERROR replaced by FAULT into a new file against sed.
# replace-regex-1g: an expression with a substitution group, on every line,
# against sed -E.
zkt="'$BENCH_BIN/cli/zkt'"
restore_home="$BENCH_WORK/restore-home"
mkdir -p "$restore_home"
restore_log="$BENCH_WORK/restore-log.txt"
[ -e "$restore_log" ] || ln -s "$BENCH_LOG" "$restore_log"
restore_zst="$BENCH_WORK/restore-log.txt.zst"
[ -s "$restore_zst" ] || zstd -q -1 -T0 -f -o "$restore_zst" "$BENCH_LOG"
HOME="$restore_home" "$BENCH_BIN/cli/zkt" convert "$restore_log" > /dev/null 2>&1
cat "$BENCH_LOG" "$restore_log.tnkz" "$restore_zst" > /dev/null
out="$BENCH_WORK/restore-out.txt"
ref="$BENCH_WORK/restore-ref.txt"

z=$(bench_time "HOME='$restore_home' $zkt '$restore_log.tnkz' -extract -out '$out' --force")
r=$(bench_time "zstd -q -dc -T1 '$restore_zst' > '$ref'")
bench_report restore-1g "$z" zstd-dc-T1 "$r"

z=$(bench_time "HOME='$restore_home' $zkt '$restore_log' ERROR -replace FAULT -out '$out' --force")
r=$(bench_time "sed 's/ERROR/FAULT/g' '$BENCH_LOG' > '$ref'")
bench_report replace-literal-1g "$z" sed "$r"

z=$(bench_time "HOME='$restore_home' $zkt '$restore_log' 'took=([0-9]+)ms' -E -replace 'took=\$1 ms' -out '$out' --force")
r=$(bench_time "sed -E 's/took=([0-9]+)ms/took=\\1 ms/g' '$BENCH_LOG' > '$ref'")
bench_report replace-regex-1g "$z" sed-E "$r"
rm -f "$out" "$ref"
