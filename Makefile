# A thin front end over CMake: `make run` builds lineecho and runs it on the
# sample, `make test` builds it with its tests and runs them, `make package`
# builds the Debian and RPM packages, `make lint` runs the formatting and
# analysis checks that CI runs.
BUILD_DIR ?= build
# CI sets CI=true: there, a compiler warning fails the build.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

SOURCES := main.cpp io.h io_posix.cpp io_win32.cpp $(wildcard tests/*.cpp tests/*.h) bench/textbook.cpp

# Packages carry this time, not the build's: the last commit's, unless it is
# set, so that two builds of one commit give the same bytes.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif

.PHONY: all build run test package lint clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) $(CMAKE_FLAGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --parallel

run: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --target lineecho
	cd examples && $(abspath $(BUILD_DIR))/lineecho

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel 4

# build/lineecho_<version>_<arch>.deb and build/lineecho-<version>-1.<arch>.rpm
package: build
	cd $(BUILD_DIR) && cpack -G "DEB;RPM"

# cppcheck 2.10 does not see members used through structured bindings, so
# .cppcheck-suppressions silences its unusedStructMember for the test tables.
# The build optimizes across files with flags gcc knows and clang does not.
# io_win32.cpp is formatted here but analysed only by the Windows build,
# since its headers are not on this machine's own compiler's path.
lint: $(BUILD_DIR)/CMakeCache.txt
	clang-format --dry-run --Werror $(SOURCES)
	clang-tidy --quiet -p $(BUILD_DIR) --extra-arg=-Wno-ignored-optimization-argument main.cpp io_posix.cpp $(wildcard tests/*.cpp)
	cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
	  --std=c++20 --quiet --library=googletest --suppress=missingIncludeSystem \
	  --suppressions-list=.cppcheck-suppressions -I . -I tests main.cpp io_posix.cpp $(wildcard tests/*.cpp)

clean:
	rm -rf $(BUILD_DIR)
