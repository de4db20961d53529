# Sourced by scripts/build-image and deploy/check-container: what podman needs
# on this machine, and the local Debian 12 base image that the Containerfile's
# FROM line names. No image registry is used: the base is made here with
# mmdebstrap from this machine's own apt sources.

base_name=localhost/hearth-base:bookworm   # the cache, under Hearth's own name
base_alias=debian:12                        # what deploy/Containerfile's FROM says
base_max_age_days=7                         # older bases are made anew
scratch_dir=${TMPDIR:-/tmp}

# Fills podman_opts with the options every `podman build` and `podman run`
# needs here, each found from the machine:
#   - crun, podman's default runtime where installed, refuses hybrid cgroup
#     hierarchies (cgroup v1 with v2 mounted beside it): use runc there;
#   - podman's default rlimits (nofile 1048576) exceed the hard limits that
#     this shell was given, and runc may not raise them: pass the hard limits,
#     nproc no higher than the kernel's pid_max, above which runc is refused.
container_options() {
  local cgroups runtime
  cgroups=$(podman info --format '{{.Host.CgroupsVersion}}')
  runtime=$(podman info --format '{{.Host.OCIRuntime.Name}}')
  podman_opts=()
  if [[ $cgroups == v1 && $runtime == crun ]]; then
    command -v runc >/dev/null || {
      echo "container: cgroups $cgroups and podman's runtime is crun, which refuses them; install runc" >&2
      return 1; }
    podman_opts+=(--runtime runc)
    runtime=runc
  fi
  local nofile nproc pid_max
  nofile=$(ulimit -Hn)
  nproc=$(ulimit -Hu)
  pid_max=$(cat /proc/sys/kernel/pid_max)
  [[ $nofile == unlimited || $nofile -gt 1048576 ]] && nofile=1048576
  [[ $nproc == unlimited || $nproc -gt $pid_max ]] && nproc=$pid_max
  podman_opts+=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
  container_summary="runtime $runtime, cgroups $cgroups, storage $(podman info --format '{{.Store.GraphDriverName}}'), ulimits nofile=$nofile nproc=$nproc"
}

# The apt sources of this machine that carry binary packages, as files that
# mmdebstrap pastes into the base's sources.
apt_source_files() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    if grep -Eq '^(deb |Types:(.* )?deb( |$))' "$file"; then echo "$file"; fi
  done
}

# Makes the base image unless one made from the same sources, less than
# base_max_age_days old, is there; tags it base_name and base_alias either way.
ensure_base_image() {
  local sources key found created age
  mapfile -t sources < <(apt_source_files)
  [[ ${#sources[@]} -gt 0 ]] || { echo "container: this machine has no apt sources" >&2; return 1; }
  key=$(cat "${sources[@]}" | sha256sum | cut -c1-16)
  found=$(podman image inspect --format '{{index .Labels "io.hearth.base-key"}}' "$base_name" 2>/dev/null || true)
  if [[ "$found" == "$key" ]]; then
    created=$(podman image inspect --format '{{.Created.Unix}}' "$base_name")
    age=$(( ($(date +%s) - created) / 86400 ))
    if [[ $age -lt $base_max_age_days ]]; then
      podman tag "$base_name" "$base_alias"
      echo "container: base image $base_name is cached ($age days old)"
      return 0
    fi
  fi
  echo "container: making the Debian 12 base image with mmdebstrap from ${sources[*]}"
  local tarball
  tarball=$(mktemp "$scratch_dir/hearth-base.XXXXXX.tar")
  # The "apt" variant: the essential packages and apt, enough for the build
  # stage's apt-get.
  if ! timeout 900 mmdebstrap --variant=apt --quiet bookworm "$tarball" "${sources[@]}"; then
    rm -f "$tarball"; echo "container: mmdebstrap failed" >&2; return 1
  fi
  podman import --quiet --change 'CMD ["/bin/bash"]' --change "LABEL io.hearth.base-key=$key" \
    "$tarball" "$base_name" >/dev/null || { rm -f "$tarball"; return 1; }
  rm -f "$tarball"
  podman tag "$base_name" "$base_alias"
}

# Runs `true` in the base image with podman_opts: fails, with podman's own
# words, where podman cannot run containers on this machine at all.
probe_container() {
  local output
  if ! output=$(timeout 120 podman run --rm "${podman_opts[@]}" "$base_name" true 2>&1); then
    echo "container: podman cannot run a container here; \`podman run --rm ${podman_opts[*]} $base_name true\` said:" >&2
    sed 's/^/  | /' <<<"$output" >&2
    return 1
  fi
}
