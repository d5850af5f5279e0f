# The two commands a new user needs: `make run` and `make test`. Both install what is missing first.
#   make run     build and start Vemo Mail
#   make test    build with AddressSanitizer + UBSan and run every test (servers are started by the tests)
#   make bench   build optimised and run the benchmarks
#   make fuzz    build the libFuzzer targets with clang and run each for FUZZ_SECONDS
#   make stress  build with the sanitizers and run the kill tests for STRESS_ROUNDS rounds, fresh seeds
#   make install PREFIX=/usr/local   build optimised and install the program with its desktop entry,
#                AppStream metadata, icon and D-Bus service (DESTDIR is honoured)
.PHONY: run test bench fuzz stress deps build clean install

JOBS        ?= $(shell nproc)
DEV_DIR     ?= build/dev
TEST_DIR    ?= build/test
BENCH_DIR   ?= build/bench
FUZZ_DIR    ?= build/fuzz
FUZZ_SECONDS ?= 20
CMAKE_GEN   := -G Ninja

deps:
	@scripts/install-deps

$(DEV_DIR)/build.ninja: | deps
	cmake -S . -B $(DEV_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_TESTS=OFF -DVEMO_BENCH=OFF

build: deps $(DEV_DIR)/build.ninja
	cmake --build $(DEV_DIR) -j $(JOBS)

run: build
	$(DEV_DIR)/apps/mail/vemo-mail $(ARGS)

$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVEMO_SANITIZE=ON -DVEMO_BENCH=OFF

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)

FUZZ_SMOKE_SECONDS ?= 10

$(BENCH_DIR)/build.ninja: | deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVEMO_TESTS=OFF -DVEMO_BENCH=ON

bench: deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks $(BENCH_DIR)

$(FUZZ_DIR)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVEMO_FUZZ=ON -DVEMO_TESTS=OFF -DVEMO_BENCH=OFF

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target vemo_fuzzers
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

STRESS_ROUNDS ?= 400

stress: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS) --target qdoc_tests mail_engine_e2e_tests
	cd $(TEST_DIR) && VEMO_STRESS_ROUNDS=$(STRESS_ROUNDS) ctest --output-on-failure -R 'DocumentCrash|CacheKill'

PREFIX      ?= /usr/local
INSTALL_DIR ?= build/install

install: deps
	cmake -S . -B $(INSTALL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVEMO_TESTS=OFF -DVEMO_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(INSTALL_DIR) -j $(JOBS) --target vemo-mail vemo-mail-action
	cmake --install $(INSTALL_DIR)

clean:
	rm -rf build
