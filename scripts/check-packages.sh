#!/usr/bin/env bash
# Fails, naming the Debian package, when something the builds or the tests use comes from a
# package that the set-up's list neither names nor pulls in through Depends (followed all the
# way down; Recommends never count, since set-up installs without them). Looked at: every
# library on the link lines of the configured targets (sanitizer and libFuzzer runtimes
# included), the compilers, archiver, cmake and make those lines and builds run, and the
# Python modules that the tests and benchmarks import through Debian's python3.
# Usage: scripts/check-packages.sh [--list package-list] build-dir...
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/packages.sh"
list="$here/scripts/packages.txt"
if [ "${1:-}" = "--list" ]; then
  list="$2"
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "Usage: scripts/check-packages.sh [--list package-list] build-dir..." >&2
  exit 2
fi
python=/usr/bin/python3

mapfile -t listed < <(quarn_packages "$list")
if ! deps="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${listed[@]}" 2>&1)"; then
  echo "Package check: apt-cache cannot follow the packages of $list: $deps" >&2
  exit 1
fi
# Lines without indent name every package reached (<name> for virtual ones).
declare -A allowed=()
while read -r p; do
  allowed["$p"]=1
done < <(sed -n 's/^<\{0,1\}\([^ <>:][^ <>:]*\).*$/\1/p' <<<"$deps")

# What each file is used for: "file<TAB>use", one a line.
uses=()
problems=()
declare -A resolved=()

# A library named by -l, as the compiler that links it finds it.
resolve_l() {
  local compiler="$1" name="$2" found
  for ext in so a; do
    found="$("$compiler" -print-file-name="lib$name.$ext")"
    if [ "$found" != "lib$name.$ext" ]; then
      realpath -s -m "$found"
      return
    fi
  done
}

# The runtime files a -fsanitize= list makes the compiler link.
sanitizer_runtimes() {
  local compiler="$1" list="$2" short file
  for s in ${list//,/ }; do
    case "$s" in
      address) short=asan ;;
      undefined) short=ubsan ;;
      leak) short=lsan ;;
      thread) short=tsan ;;
      fuzzer) short=fuzzer ;;
      *) continue ;;
    esac
    if "$compiler" --version | grep -q clang; then
      [ "$short" = ubsan ] && short=ubsan_standalone
      file="$("$compiler" -print-runtime-dir)/libclang_rt.$short-$(uname -m).a"
    else
      file="$(realpath -s -m "$("$compiler" -print-file-name="lib$short.so")")"
    fi
    [ -e "$file" ] && echo "$file"
  done
}

for dir in "$@"; do
  dir="$(realpath "$dir")"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "Package check: $dir is not a configured build directory" >&2
    exit 1
  fi
  while IFS= read -r cached; do
    [ -n "$cached" ] && uses+=("$(realpath -s "$cached")	the build in $dir")
  done < <(sed -n 's/^\(CMAKE_COMMAND\|CMAKE_MAKE_PROGRAM\|CMAKE_CXX_COMPILER\|CMAKE_C_COMPILER\|GIT_EXECUTABLE\):[A-Z]*=\(\/.*\)$/\2/p' \
    "$dir/CMakeCache.txt")
  while IFS= read -r -d '' linkfile; do
    use="the link line in ${linkfile#"$dir"/}"
    while read -r -a words; do
      [ ${#words[@]} -gt 0 ] || continue
      tool="${words[0]}"
      uses+=("$tool	$use")
      for w in "${words[@]:1}"; do
        case "$w" in
          -l*)
            key="$tool $w"
            [ -n "${resolved[$key]+set}" ] || resolved["$key"]="$(resolve_l "$tool" "${w#-l}")"
            file="${resolved[$key]}"
            if [ -n "$file" ]; then
              uses+=("$file	$use ($w)")
            else
              problems+=("$w on $use: no such library installed")
            fi
            ;;
          -fsanitize=*)
            while IFS= read -r file; do
              uses+=("$file	$use ($w)")
            done < <(sanitizer_runtimes "$tool" "${w#-fsanitize=}")
            ;;
          /*.so | /*.so.* | /*.a)
            case "$w" in "$dir"/* | "$here"/*) ;; *) uses+=("$w	$use") ;; esac
            ;;
        esac
      done
    done <"$linkfile"
  done < <(find "$dir" -path '*/CMakeFiles/*' -name link.txt -print0)
done

# Python modules imported by the tests and benchmarks; each found through Debian's python3.
uses+=("$python	the tests' Python")
while IFS='	' read -r kind name origin where; do
  case "$kind" in
    file) uses+=("$origin	Python module $name, imported in $where") ;;
    missing) problems+=("Python module $name, imported in $where: $python cannot import it") ;;
  esac
done < <("$python" - "$here" <<'PY'
import importlib.util, pathlib, re, sys
root = pathlib.Path(sys.argv[1])
statement = re.compile(r"^\s*(?:import\s+(\w[\w.]*(?:\s+as\s+\w+)?(?:\s*,\s*\w[\w.]*(?:\s+as\s+\w+)?)*)\s*$|from\s+(\w[\w.]*)\s+import\b)", re.M)
seen = {}
for area in ("test", "bench", "scripts"):
    for path in sorted((root / area).rglob("*")):
        if not path.is_file() or path.suffix not in (".cxx", ".h", ".sh", ".py", ".cmake", ".txt"):
            continue
        if "data" in path.relative_to(root).parts or "corpus" in path.relative_to(root).parts:
            continue
        for m in statement.finditer(path.read_text(errors="replace")):
            names = [m.group(2)] if m.group(2) else [n.split()[0] for n in m.group(1).split(",")]
            for name in names:
                seen.setdefault(name.split(".")[0], str(path.relative_to(root)))
for name, where in sorted(seen.items()):
    spec = importlib.util.find_spec(name)
    if spec is None:
        print(f"missing\t{name}\t-\t{where}")
    elif spec.origin and spec.origin.startswith("/"):
        print(f"file\t{name}\t{spec.origin}\t{where}")
PY
)

# The owner of each file, by the name it was used under, or else under the name it resolves to;
# merged /usr means dpkg may know the file under /lib as well as /usr/lib.
declare -A use_of=() owner=()
for u in "${uses[@]}"; do
  f="${u%%	*}"
  [ -n "${use_of[$f]:-}" ] || use_of["$f"]="${u#*	}"
done
spellings() {
  local r
  r="$(realpath -m "$1")"
  printf '%s\n' "$1" "$r"
  for p in "$1" "$r"; do
    case "$p" in /usr/*) echo "${p#/usr}" ;; *) echo "/usr$p" ;; esac
  done
}
for round in 0 1 2 3; do
  asked=()
  declare -A asked_for=()
  for f in "${!use_of[@]}"; do
    [ -z "${owner[$f]:-}" ] || continue
    name="$(spellings "$f" | sed -n "$((round + 1))p")"
    asked+=("$name")
    asked_for["$name"]+="$f"$'\n'
  done
  [ ${#asked[@]} -gt 0 ] || break
  while IFS= read -r line; do
    case "$line" in diversion*) continue ;; esac
    pkgs="${line%%: /*}"
    path="/${line#*: /}"
    while IFS= read -r f; do
      [ -n "$f" ] && owner["$f"]="$pkgs"
    done <<<"${asked_for[$path]:-}"
  done < <(dpkg -S "${asked[@]}" 2>/dev/null || true)
  unset asked_for
done

declare -A reported=()
mapfile -t files < <(printf '%s\n' "${!use_of[@]}" | sort)
for f in "${files[@]}"; do
  if [ -z "${owner[$f]:-}" ]; then
    problems+=("$f, used by ${use_of[$f]}, belongs to no Debian package")
    continue
  fi
  ok=""
  for p in ${owner[$f]//,/ }; do
    p="${p%%:*}"
    [ -n "${allowed[$p]:-}" ] && ok=1
  done
  if [ -z "$ok" ] && [ -z "${reported[${owner[$f]}]:-}" ]; then
    reported["${owner[$f]}"]=1
    problems+=("$(sed 's/:[a-z0-9]*//g' <<<"${owner[$f]}") is not in $list nor pulled in by the Depends of a package there; it owns $f, used by ${use_of[$f]}")
  fi
done

if [ ${#problems[@]} -gt 0 ]; then
  printf 'Package check: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "Package check: the ${#use_of[@]} libraries, tools and Python modules used come from the ${#listed[@]} packages of $list and their Depends."
