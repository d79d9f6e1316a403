#!/bin/sh
# The build generator the Makefile configures with (scripts/cmake-generator.sh),
# case by case: a build folder keeps the generator it was made with, whatever
# is installed now; a new folder gets Ninja when ninja is on the PATH at the
# moment of the configure (after the deps step may have installed it), else
# Unix Makefiles.  $1 the script.
script=$1
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/with-ninja" "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/with-ninja/ninja"
chmod +x "$work/with-ninja/ninja"
# The tools the script itself needs, without any ninja.
for t in sh sed cat; do ln -s "$(command -v $t)" "$work/bin/$t"; done
made_with() {
    mkdir -p "$work/$1"
    printf 'CMAKE_COMMAND:INTERNAL=/usr/bin/cmake\nCMAKE_GENERATOR:INTERNAL=%s\n' "$2" >"$work/$1/CMakeCache.txt"
}
made_with old-makefiles "Unix Makefiles"
made_with old-ninja "Ninja"
fail=0
check() { # what, path, folder, expected
    got=$(PATH=$2 sh "$script" "$work/$3")
    if [ "$got" != "$4" ]; then
        echo "FAIL: $1: got '$got', want '$4'"
        fail=1
    fi
}
check "a new folder, ninja installed" "$work/with-ninja:$work/bin" new "Ninja"
check "a new folder, no ninja" "$work/bin" new "Unix Makefiles"
check "a Makefiles folder, ninja installed since" "$work/with-ninja:$work/bin" old-makefiles "Unix Makefiles"
check "a Ninja folder" "$work/with-ninja:$work/bin" old-ninja "Ninja"
exit $fail
