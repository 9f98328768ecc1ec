# shellcheck shell=bash
# What the stages of CI share; each sources it from the tree's top.
# (A stand-in: it holds only what the stages written so far use.)

# Says which step starts, as .ci/run does.
step() { printf '\n== %s\n' "$*"; }
