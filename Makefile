# Thin wrapper over CMake presets; see README.md.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: deps configure build test asan clean demo run

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	QT_QPA_PLATFORM=offscreen ctest --preset $(PRESET)

demo: configure
	PRESET=$(PRESET) bash scripts/demo.sh

run: build
	$(BUILD_DIR)/bin/veltrano

asan:
	$(MAKE) test PRESET=asan

clean:
	rm -rf build
