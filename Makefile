# A thin front end over the CMake presets in CMakePresets.json, which hold
# every build's settings: `make run` builds lineecho and runs it on the
# sample, `make test` builds it with its tests and runs them, `make package`
# builds its packages, `make dist` every download of a release, `make source`
# the source tarball alone, `make lint` runs the formatting and analysis
# checks, `make coverage` says what of the program's code the suite runs,
# `make simulate` runs the copy on a simulated system under a fuzzer, and
# `make clean` removes every build and dist/. `make lint FILES="a.cpp b.h"`
# lints those files alone, each with the checks and settings that make lint
# gives it.
# PRESET picks the build, release unless given (`make test PRESET=asan`);
# it is made in build-$(PRESET)/. CMAKE_FLAGS go to its first configure.
# Each target first checks that the Debian packages it needs are there
# (packages.txt, packaging/needs), and names those that are not.
MAKEFLAGS += --no-print-directory
PRESET ?= release
BUILD_DIR := build-$(PRESET)
CMAKE_FLAGS ?=

SOURCES := main.cpp glibcxx_assert.cpp io.h io_posix.cpp io_win32.cpp $(wildcard tests/*.cpp tests/*/*.cpp tests/*/*.h) bench/textbook.cpp bench/floor.cpp
SIMULATION := $(wildcard tests/simulation/*.cpp)
SCRIPTS := .ci/run .ci/lib.sh .ci/flag-sets.sh .ci/machinery-test $(wildcard .ci/stages/*) bench/run \
  packaging/dist packaging/needs tests/simulation/run tests/skipped tests/examples tests/mcdc
# The Windows files, read as MinGW-w64 compiles them: the program's side of
# Windows, and the tests' Windows programs (the fault layer, the writer).
WINDOWS_TESTS := $(wildcard tests/faults/*_win32.cpp)
WINDOWS_SOURCES := io_win32.cpp $(WINDOWS_TESTS)
SUITE_SOURCES := $(filter-out $(WINDOWS_SOURCES),$(wildcard tests/*.cpp tests/harness/*.cpp tests/faults/*.cpp))

# Packages carry this time, not the build's, so that two builds of one
# commit give the same bytes: unless it is set, the last commit's, or in a
# source tarball, which has no git, the commit's time that git archive
# wrote into packaging/commit. Where a clone's git is missing it is empty,
# and make package stops.
SOURCE_DATE_EPOCH ?= $(if $(wildcard .git),$(shell git log -1 --format=%ct 2>/dev/null),$(shell sed -n 's/^[0-9a-f]\{40\} \([0-9]*\)$$/\1/p' packaging/commit))
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif

# clang-tidy reads the Windows files as MinGW-w64 compiles them for 64-bit
# and for 32-bit Windows, from the compile commands of the windows and
# windows-i686 presets, with MinGW's C++ library and Windows headers (not
# gcc's own intrinsics headers, which clang has of its own), and cppcheck
# reads them for each of the two:
# $(call mingw_headers,PROCESSOR), PROCESSOR x86_64 or i686.
mingw_headers = $(shell echo | $(1)-w64-mingw32-g++ -std=c++20 -E -x c++ - -v 2>&1 | grep '^ .*/c++') \
  /usr/$(1)-w64-mingw32/include
# Nothing of it where FILES names none of the Windows files:
# $(call windows_lint,PRESET,PROCESSOR,CPPCHECK-PLATFORM,DEFINES[,MORE-TIDY-ARGUMENTS])
define windows_lint
$(if $(call linted,$(WINDOWS_SOURCES)),$(call configure,$(1)))
$(call tidy,build-$(1),$(WINDOWS_SOURCES),$(addprefix --extra-arg=-isystem,$(call mingw_headers,$(2))) $(5))
$(call cppcheck,--library=windows --platform=$(3) $(4),$(WINDOWS_TESTS))
endef
# The builds optimize across files with flags gcc knows and clang does not.
# Where a file's compile shows warnings in system headers, which clang-tidy
# does not report, clang's own diagnostics add the line "N warnings
# generated." that none can act on; clang prints it only with its carets
# on, and clang-tidy prints its findings with carets of its own, so
# -fno-caret-diagnostics drops the line and nothing else.
# One clang-tidy a file, as many side by side as there are processors, or
# nothing where FILES names none of FILES:
# $(call tidy,COMPILE-COMMANDS-DIRECTORY,FILES[,MORE-ARGUMENTS]).
TIDY := clang-tidy --quiet --extra-arg=-Wno-ignored-optimization-argument --extra-arg=-fno-caret-diagnostics
tidy = $(if $(call linted,$(2)),printf '%s\n' $(call linted,$(2)) | xargs -P $(shell nproc) -I{} $(TIDY) -p $(1) $(3) {})
# clang's static analyzer (the clang-analyzer-* checks) follows each path
# through a function, and costs most of make lint's time: it reads the
# program, the simulation, the harness and the fault layers, where a path
# can go wrong unseen (a failed call whose -1 is used). The suite's test
# files are GoogleTest's cases, whose every path the suite runs and whose
# faults fail a test: clang-tidy's other checks read them, the analyzer
# does not. Nor does it read the Windows files a second time, for 32-bit
# Windows: their paths are the same for both.
TEST_FILES := $(wildcard tests/*_test.cpp tests/harness/*_test.cpp)
NO_ANALYZER := '--checks=-clang-analyzer-*'
# cppcheck with OPTIONS on those of FILES that FILES names, or nothing:
# $(call cppcheck,OPTIONS,FILES).
cppcheck = $(if $(call linted,$(2)),$(CPPCHECK) $(1) $(call linted,$(2)))

# make lint FILES=...: the files named (as the tree names them, from its
# top), or every file where FILES is not given. $(call linted,FILES) is
# those of FILES that make lint is to read. A file that no check reads
# stops it, named.
LINT_FILES := $(patsubst ./%,%,$(FILES))
linted = $(if $(LINT_FILES),$(filter $(LINT_FILES),$(1)),$(1))
UNLINTED := $(filter-out $(SOURCES) $(SCRIPTS),$(LINT_FILES))

# $(call needs,TARGET): stops unless the packages TARGET needs, for PRESET,
# are installed.
needs = packaging/needs $(1) $(PRESET)
# $(call configure,PRESET): configures PRESET in build-PRESET/ unless that is
# done; CMAKE_FLAGS go to the build PRESET picks. A configure that failed
# leaves its cache but no build.ninja, which only a configure writes: the
# directory is configured again, once its cause is mended.
configure = test -f build-$(1)/build.ninja || cmake --preset $(1) $(if $(filter $(1),$(PRESET)),$(CMAKE_FLAGS))
define build_preset
$(call configure,$(PRESET))
cmake --build --preset $(PRESET)
endef

.PHONY: all build run test simulate package dist source lint coverage clean

all: build

build:
	@$(call needs,test)
	$(build_preset)

run:
	@$(call needs,run)
	$(call configure,$(PRESET))
	cmake --build --preset $(PRESET) --target lineecho
	cd examples && ../$(BUILD_DIR)/lineecho

# Then the tests that skipped, with their reasons (tests/skipped), whatever
# ctest's status, which is the recipe's.
test:
	@$(call needs,test)
	$(build_preset)
	ctest --preset $(PRESET); status=$$?; tests/skipped $(BUILD_DIR); exit $$status

# The copy on a simulated system under libFuzzer, SIMULATE_SECONDS (60) a
# buffer size, in build-simulate/: see tests/simulation/run.
simulate:
	@$(call needs,simulate)
	tests/simulation/run

# release: build-release/lineecho_<version>_<arch>.deb and
# build-release/lineecho-<version>-1.<arch>.rpm; windows: the zip. Under the
# umask that packaging/dist also takes, so that the packages' modes are not
# the builder's.
package:
	@$(call needs,package)
	@test -n "$(SOURCE_DATE_EPOCH)" || { echo "make package: the packages carry the last commit's time, which git gives"; \
	  echo "missing: apt-get install git"; exit 1; } >&2
	$(build_preset)
	umask 0022 && cpack --preset $(PRESET)

# dist/: every download of a release; see packaging/dist.
dist:
	@packaging/needs dist
	packaging/dist

# dist/lineecho-<version>.tar.gz alone, for packagers: see packaging/dist.
source:
	@packaging/needs source
	packaging/dist source

# cppcheck 2.10 does not see members used through structured bindings, so
# .cppcheck-suppressions silences its unusedStructMember for the test tables.
# The tests' Windows programs are read with cppcheck's knowledge of Win32.
# Newer cppchecks (Debian 13's 2.17) note, as information, that they follow
# only so many branches of a function, and fail on the note, which is no
# finding: normalCheckLevelMaxBranches is left out.
CPPCHECK := cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --std=c++20 --quiet --suppress=missingIncludeSystem --suppress=normalCheckLevelMaxBranches
# The program's files that clang-tidy reads with the compile commands of
# build-$(PRESET), and cppcheck with the suite's. PRESET is built first
# (its compile commands and the suite's)
# unless FILES names none of them, nor of the suite's or simulation's.
PROGRAM_SOURCES := main.cpp glibcxx_assert.cpp io_posix.cpp bench/floor.cpp
lint:
	@$(call needs,lint)
	@test -z "$(UNLINTED)" || { echo "make lint: no check reads $(UNLINTED): FILES names" \
	  "the C++ files and scripts of the Makefile's SOURCES and SCRIPTS, from the top of the tree"; exit 1; } >&2
	$(if $(call linted,$(PROGRAM_SOURCES) $(SIMULATION) $(SUITE_SOURCES)),$(build_preset))
	$(if $(call linted,$(SOURCES)),clang-format --dry-run --Werror $(call linted,$(SOURCES)))
	$(call tidy,$(BUILD_DIR),$(PROGRAM_SOURCES) $(SIMULATION))
	$(call tidy,$(BUILD_DIR)/suite,$(filter-out $(TEST_FILES),$(SUITE_SOURCES)))
	$(call tidy,$(BUILD_DIR)/suite,$(TEST_FILES),$(NO_ANALYZER))
	$(call cppcheck,--library=googletest --suppressions-list=.cppcheck-suppressions \
	  -I . -I tests,$(PROGRAM_SOURCES) $(SUITE_SOURCES))
	$(call cppcheck,-DLINEECHO_BUFFER_SIZE=4,$(SIMULATION))
	$(call windows_lint,windows,x86_64,win64,-D_WIN32 -D_WIN64)
	$(call windows_lint,windows-i686,i686,win32A,-D_WIN32,$(NO_ANALYZER))
	$(if $(call linted,$(SCRIPTS)),shellcheck -x $(call linted,$(SCRIPTS)))

# lineecho built with gcov's counters, run by the whole suite and by the
# copy and fault tests against a 4-byte buffer; gcovr then prints the lines
# and branches each product file took, and writes them as HTML to
# build-coverage/coverage.html. A gate: every line and every branch is
# taken, but what no test can take on Linux, which gcovr.cfg leaves out
# with the reason (and tests/unreachable holds each pattern there to a line
# with a branch that no test took), and every test passes; a failing test
# is said, and the reports are still made. The tests that skipped are
# listed with their reasons (tests/skipped). Three tests are left out,
# which gcov's own writing of its counters at exit would upset:
# the one that runs lineecho as another user (who may not write them, and
# is told so on standard error), the one that limits the size of the files
# it writes (which would cut the counters' file short, and spoil it for the
# runs after), and the one that counts its writes to descriptor 1 (where,
# once standard output is closed, the counters' file is opened).
#
# The same suite then runs against lineecho built by clang 19 with its
# coverage of each condition (preset mcdc), and tests/mcdc prints what it
# showed of each (MC/DC) and the line "MC/DC: SHOWN/OF conditions", which
# leaves out those that mcdc.cfg names, with the reason, as unshowable on
# Linux; it fails on any other condition not shown, naming it, and on a
# line of mcdc.cfg that names none. Each gate is judged once every report
# is made, so that one failing shows the others too.
COVERAGE_PRESETS := coverage coverage-tiny-buffer
# gcovr.cfg, read from the root, names the files reported on and the
# branches left out, with the reason for each.
GCOVR := gcovr --root . $(addprefix build-,$(COVERAGE_PRESETS))
coverage:
	@$(call needs,coverage)
	status=0; \
	for preset in $(COVERAGE_PRESETS) mcdc; do \
	  cmake --preset $$preset >/dev/null && cmake --build --preset $$preset || exit 1; \
	  find build-$$preset -name '*.gcda' -delete; \
	  rm -rf build-$$preset/profiles; \
	  ctest --preset $$preset >build-$$preset/coverage-tests.log 2>&1 || { status=1; \
	    echo "coverage: some tests failed in $$preset; see build-$$preset/coverage-tests.log"; }; \
	  tests/skipped build-$$preset || exit 1; \
	done; \
	$(GCOVR) --fail-under-line 100 || { status=1; echo "coverage: a line no test took"; }; \
	$(GCOVR) --branches --fail-under-branch 100 || { status=1; echo "coverage: a branch no test took"; }; \
	tests/unreachable $(addprefix build-,$(COVERAGE_PRESETS)) || status=1; \
	$(GCOVR) --html-details build-coverage/coverage.html || exit 1; \
	echo "coverage: build-coverage/coverage.html"; \
	tests/mcdc build-mcdc || status=1; \
	exit $$status

clean:
	rm -rf build-* dist
