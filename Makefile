# Thin front over CMake: every target installs what is missing first.
MAKEFLAGS += --no-print-directory
BUILD  ?= build
JOBS   ?= $(shell nproc)
KERNEL ?=
OUT    ?=
PAYLOAD ?=

# Paths and settings reach the recipes through the environment, byte for
# byte: $(KERNEL) in a recipe would be split and parsed again by the shell,
# and make expands a `$' in any recursive variable it exports.
export BUILD_RAW   := $(value BUILD)
export KERNEL_RAW  := $(value KERNEL)
export PAYLOAD_RAW := $(value PAYLOAD)
export OUT_RAW     := $(value OUT)
export LC_RAW      := $(value LC)
export LP_RAW      := $(value LP)
export PB_RAW      := $(value PB)
export DICT_RAW    := $(value DICT)
export RAM_MIB_RAW := $(value RAM_MIB)
# Nor do the variables themselves go out: make would expand them on the way.
unexport BUILD KERNEL PAYLOAD OUT LC LP PB DICT RAM_MIB
# OUT=, KERNEL= or PAYLOAD= on the command line is an empty name for the
# build to refuse, not the default.
export OUT_GIVEN     := $(if $(filter command,$(origin OUT)),1)
export KERNEL_GIVEN  := $(if $(filter command,$(origin KERNEL)),1)
export PAYLOAD_GIVEN := $(if $(filter command,$(origin PAYLOAD)),1)

# Runs in the background before a recipe execs its long job: GNU make passes
# SIGTERM on to the job, this passes on SIGINT, SIGHUP and SIGQUIT sent to
# make alone.
STOP_WITH_MAKE = scripts/stop-with-make.sh "$$PPID" "$$$$" </dev/null >/dev/null 2>&1 &

SECONDS ?= 600
export SECONDS_RAW := $(value SECONDS)
unexport SECONDS

.PHONY: all setup configure build test run image bench size fuzz clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B "$$BUILD_RAW" -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build "$$BUILD_RAW" -j $(JOBS)

test: build
	@ctest --test-dir "$$BUILD_RAW" --output-on-failure -j $(JOBS)

# The image build: KERNEL (default: the sample kernel) or PAYLOAD, into OUT
# (default: out/loader.elf). Both KERNEL and PAYLOAD go through, for the
# script to refuse the pair.
image: build
	@set -- --build "$$BUILD_RAW"; \
	if [ -n "$$OUT_RAW$$OUT_GIVEN" ]; then set -- "$$@" --out "$$OUT_RAW"; fi; \
	if [ -n "$$KERNEL_RAW$$KERNEL_GIVEN" ]; then set -- "$$@" --kernel "$$KERNEL_RAW"; fi; \
	if [ -n "$$PAYLOAD_RAW$$PAYLOAD_GIVEN" ]; then set -- "$$@" --payload "$$PAYLOAD_RAW"; fi; \
	if [ -z "$$KERNEL_RAW$$KERNEL_GIVEN$$PAYLOAD_RAW$$PAYLOAD_GIVEN" ]; then \
	    set -- "$$@" --kernel "$$BUILD_RAW/board-side/image/sample_kernel.bin"; fi; \
	if [ -n "$$LC_RAW" ]; then set -- "$$@" --lc "$$LC_RAW"; fi; \
	if [ -n "$$LP_RAW" ]; then set -- "$$@" --lp "$$LP_RAW"; fi; \
	if [ -n "$$PB_RAW" ]; then set -- "$$@" --pb "$$PB_RAW"; fi; \
	if [ -n "$$DICT_RAW" ]; then set -- "$$@" --dict "$$DICT_RAW"; fi; \
	if [ -n "$$RAM_MIB_RAW" ]; then set -- "$$@" --ram-mib "$$RAM_MIB_RAW"; fi; \
	$(STOP_WITH_MAKE) exec image/build-image.sh "$$@"

size: image
	@out=$${OUT_RAW:-out/loader.elf}; exec image/size-report.sh "$${out%.elf}.link.elf"

# Builds the image and boots it on the emulated board, kernel included.
run: image
	@out=$${OUT_RAW:-out/loader.elf}; case $$out in -*) out=./$$out ;; esac; \
	$(STOP_WITH_MAKE) exec "$$BUILD_RAW/board/boardsim" "$$out" --run-kernel \
	    $${RAM_MIB_RAW:+--ram "$$RAM_MIB_RAW"}

# The decoder beside liblzma on the host, then the corpus booted on the board:
# instructions, code sizes, stack. KERNEL=file measures that raw kernel instead.
bench: build
	@kernel=$$KERNEL_RAW; case $$kernel in -*) kernel=./$$kernel ;; esac; \
	if [ -n "$$kernel$$KERNEL_GIVEN" ]; then set -- "$$kernel"; else set --; fi; \
	$(STOP_WITH_MAKE) exec "$$BUILD_RAW/bench/lzma_bench" "$$@"

# Longer fuzz runs of the decoder than those in `make test`: SECONDS for its
# board form, then as many for its host form.
fuzz: build
	@fuzz/run.sh "$$BUILD_RAW/fuzz/lzma_fuzz_board_forms" "$$BUILD_RAW/fuzz/seeds" "$$BUILD_RAW/fuzz/run_board_forms" "$$SECONDS_RAW"
	@fuzz/run.sh "$$BUILD_RAW/fuzz/lzma_fuzz" "$$BUILD_RAW/fuzz/seeds" "$$BUILD_RAW/fuzz/run" "$$SECONDS_RAW"

# Only a build directory goes: BUILD naming anything else (a typo, a home) is
# left as it is.
clean:
	@if [ -e "$$BUILD_RAW" ] && [ ! -f "$$BUILD_RAW/CMakeCache.txt" ]; then \
	    echo "make clean: $$BUILD_RAW: not a build directory (no CMakeCache.txt), left as it is" >&2; exit 2; fi; \
	rm -rf -- "$$BUILD_RAW"
