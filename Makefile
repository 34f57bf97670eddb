# Thin wrapper over CMake presets; see README.md.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: deps configure build test lint asan tsan clean demo run windows windows-test

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

# The suite, then the formatting and static checks (scripts/lint.sh).
test: build
	QT_QPA_PLATFORM=offscreen ctest --preset $(PRESET)
	bash scripts/lint.sh $(BUILD_DIR)

lint: configure
	bash scripts/lint.sh $(BUILD_DIR)

demo: configure
	PRESET=$(PRESET) bash scripts/demo.sh

run: build
	$(BUILD_DIR)/bin/veltrano

asan:
	$(MAKE) test PRESET=asan

# ThreadSanitizer over the tests of the code that runs side by side (the preset's filter).
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# The Windows build (cross-built libraries from scripts/build-windows-deps.sh, run once).
windows:
	bash scripts/package-windows.sh

windows-test: windows
	bash scripts/windows-test.sh

clean:
	rm -rf build
