# Sourced by the bench scripts: CPUs for each part of a run, taken from the affinity mask
# the caller gave (taskset, a cgroup's cpuset), never assumed to be 0, 1, 2 ...
#   cpus_at FIRST COUNT   COUNT CPUs of the mask from its FIRST-th on, as a taskset list
#                         ("4,5"); a mask with fewer CPUs wraps round, so parts share
#                         CPUs rather than land outside it.
read -r -a mask_cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
cpus_at() {
  local first=$1 count=$2 i picked=()
  for ((i = 0; i < count; i++)); do picked+=("${mask_cpus[$(((first + i) % ${#mask_cpus[@]}))]}"); done
  local IFS=,
  echo "${picked[*]}"
}
