#!/bin/sh
# Prints the CMake generator for the build folder $1: the one the folder was
# configured with (CMake refuses another in the same folder), else Ninja when
# it is installed now, else Unix Makefiles. The Makefile asks at configure
# time, after the deps step, so a fresh machine's first build and every later
# one agree.
cache=$1/CMakeCache.txt
if [ -f "$cache" ]; then
    gen=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
    if [ -n "$gen" ]; then
        echo "$gen"
        exit 0
    fi
fi
if command -v ninja >/dev/null 2>&1; then echo Ninja; else echo "Unix Makefiles"; fi
