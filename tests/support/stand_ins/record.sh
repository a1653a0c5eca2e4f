# Sourced by the stand-in programs: records how this process was started in the next free
# folder calls/<n> beside the program (n counts from 1): its name, its arguments and its
# initial environment (both NUL-separated) and its working folder.
qz_bin=${0%/*}
mkdir -p "$qz_bin/calls"
qz_n=1
while ! mkdir "$qz_bin/calls/$qz_n" 2>/dev/null; do qz_n=$((qz_n + 1)); done
qz_rec="$qz_bin/calls/$qz_n"
printf '%s' "${0##*/}" > "$qz_rec/program"
printf '%s\0' "$@" > "$qz_rec/args"
cat /proc/$$/environ > "$qz_rec/env"
pwd -P > "$qz_rec/cwd"
