# A thin front end over CMake: `make run` builds lineecho and runs it on the
# sample, `make test` builds it with its tests and runs them.
BUILD_DIR ?= build
# CI sets CI=true: there, a compiler warning fails the build.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all build run test clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) $(CMAKE_FLAGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) --parallel

run: build
	cd examples && $(abspath $(BUILD_DIR))/lineecho

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel 4

clean:
	rm -rf $(BUILD_DIR)
