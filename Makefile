# Thin front over CMake: every target installs what is missing first.
BUILD  ?= build
JOBS   ?= $(shell nproc)
KERNEL ?=
OUT    ?=
SECONDS ?= 600

.PHONY: all setup configure build test run image bench size fuzz clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Decoding speed against liblzma and the decoder's board code size;
# KERNEL=file measures that raw kernel instead of the default corpus.
bench: build
	@$(BUILD)/bench/lzma_bench $(KERNEL)

# A longer fuzz run of the decoder than the one in `make test`.
fuzz: build
	@fuzz/run.sh $(BUILD)/fuzz/lzma_fuzz $(BUILD)/fuzz/seeds $(BUILD)/fuzz/run $(SECONDS)

clean:
	rm -rf $(BUILD)
