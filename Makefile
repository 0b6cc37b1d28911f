# The two commands of the README: `make run` and `make test`. Everything else is for developers.
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on sockets and child processes: at least four run at
# once, also on a machine of one or two cores.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -lt 4 ] && n=4; echo $$n)
BUILD_TEST  := build/test
BUILD_REL   := build/release
BUILD_BENCH := build/bench
BUILD_FUZZ  := build/fuzz
RUN_DIR     := run

.PHONY: deps test build compile-release run bench fuzz clean

# What building and running need; the test, fuzz and bench targets add their own packages.
deps:
	@scripts/install-deps.sh

# AddressSanitizer + UBSan build, then every test through CTest. Line tables only (-g1): the
# sanitizers' reports keep function, file and line, and the tree compiles and links sooner.
# clang builds it: unoptimised, it compiles this tree in about two thirds of GCC's time, and
# GCC's own warnings are checked by the Release compile (compile-release). lld links it in about
# a quarter of ld's time; a library that reaches back to one listed before it, which ld would
# not resolve, fails the link as it would with ld.
LLD_FLAGS := -fuse-ld=lld -Wl,--warn-backrefs -Wl,--fatal-warnings
test:
	@scripts/phase.sh "dependency install" scripts/install-deps.sh --test
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(LLD_FLAGS)"
	@scripts/phase.sh "test build" cmake --build $(BUILD_TEST) -j $(JOBS)
	@cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CURDIR)/scripts/phase.sh "tests" ctest --output-on-failure -j $(TEST_JOBS)

build: deps
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS)

# Every source of the tree, tests included, compiled in Release and nothing linked: the
# optimiser's warnings differ from the test build's, and warnings are errors.
compile-release:
	@scripts/phase.sh "dependency install" scripts/install-deps.sh --test
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release
	@scripts/phase.sh "optimised compile" ninja -C $(BUILD_REL) -j $(JOBS) \
	  $$(ninja -C $(BUILD_REL) -t targets all | sed -n 's/\.o: .*$$/.o/p')

# Builds the engine and the packet redirector (started apart, as root: run-engine.sh says how)
# and starts the engine in the foreground on its embedded defaults, in ./run.
run: deps
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS) --target zvengine zvndis zvndisctl
	@scripts/run-engine.sh $(BUILD_REL) $(RUN_DIR)

bench:
	@scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@scripts/run-benchmarks.sh $(BUILD_BENCH)

fuzz:
	@scripts/install-deps.sh --fuzz
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@for f in $$(find $(BUILD_FUZZ) -type f -executable -name 'fuzz_*'); do \
	  corpus=$(BUILD_FUZZ)/corpus/$$(basename $$f); mkdir -p $$corpus; \
	  echo "== $$f (seeds: $$(cat $$f.seeds))"; \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $$f -max_total_time=$${FUZZ_SECONDS:-30} -print_final_stats=1 $$corpus $$(cat $$f.seeds) \
	    || exit 1; done

clean:
	rm -rf build
