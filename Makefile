# Thin front over CMake: every target installs what is missing first.
MAKEFLAGS += --no-print-directory
BUILD  ?= build
JOBS   ?= $(shell nproc)
KERNEL ?=
OUT    ?=
PAYLOAD ?=

# The image build: KERNEL (default: the sample kernel) or PAYLOAD, into OUT.
IMAGE_OUT  = $(or $(OUT),out/loader.elf)
IMAGE_ARGS = $(if $(PAYLOAD),--payload $(PAYLOAD),--kernel $(or $(KERNEL),$(BUILD)/board-side/image/sample_kernel.bin)) \
             $(if $(LC),--lc $(LC)) $(if $(LP),--lp $(LP)) $(if $(PB),--pb $(PB)) \
             $(if $(DICT),--dict $(DICT)) $(if $(RAM_MIB),--ram-mib $(RAM_MIB))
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

image: build
	@image/build-image.sh --build $(BUILD) --out $(IMAGE_OUT) $(IMAGE_ARGS)

size: image
	@image/size-report.sh $(patsubst %.elf,%,$(IMAGE_OUT)).link.elf

# Builds the image and boots it on the emulated board, kernel included.
run: image
	@$(BUILD)/board/boardsim $(IMAGE_OUT) --run-kernel $(if $(RAM_MIB),--ram $(RAM_MIB))

# The decoder beside liblzma on the host, then the corpus booted on the board:
# instructions, code sizes, stack. KERNEL=file measures that raw kernel instead.
bench: build
	@$(BUILD)/bench/lzma_bench $(KERNEL)

# Longer fuzz runs of the decoder than those in `make test`: SECONDS for its
# board form, then as many for its host form.
fuzz: build
	@fuzz/run.sh $(BUILD)/fuzz/lzma_fuzz_board_forms $(BUILD)/fuzz/seeds $(BUILD)/fuzz/run_board_forms $(SECONDS)
	@fuzz/run.sh $(BUILD)/fuzz/lzma_fuzz $(BUILD)/fuzz/seeds $(BUILD)/fuzz/run $(SECONDS)

clean:
	rm -rf $(BUILD)
