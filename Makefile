# Set-up, build and test of Vexel on a Debian 12 machine. Every target
# installs what it needs first.

BUILD ?= build
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export DEBIAN_FRONTEND := noninteractive

BUILD_PKGS := cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev pkg-config libdpdk-dev
TEST_PKGS := python3 python3-scapy python3-pytest tshark iproute2 valgrind iputils-ping ethtool
# What make demo needs on top: the hosts' tools.
DEMO_PKGS := iproute2 iputils-ping netcat-openbsd python3 procps coreutils
BENCH_PKGS := libdpdk-dev pkg-config valgrind iperf3
# Sanitizer builds and the fuzz targets: clang's runtimes and the symbolizer.
SAN_PKGS := clang libclang-rt-14-dev llvm

.PHONY: all deps san-deps build install test test-plain test-asan test-tsan fuzz-build test-fuzz fuzz bench demo clean

all: build

deps:
	@missing=$$(for p in $(BUILD_PKGS) $(TEST_PKGS) $(EXTRA_PKGS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	ninja -C $(BUILD)

# vexel-host, vexelctl, the library with its header and pkg-config file, the
# command reference and the systemd unit, under PREFIX (staged under DESTDIR
# when given).
PREFIX ?= /usr/local

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

san-deps: deps
	@missing=$$(for p in $(SAN_PKGS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; fi

# The whole test suite: unit tests and the integration tests that run the
# real vexel-host; the same again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the concurrency stress test under
# ThreadSanitizer; each fuzz target for a bounded time over its corpus.
test: test-plain test-asan test-tsan test-fuzz

test-plain: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900

# Two Linux hosts in network namespaces routed through vexel-host, configured
# by tools/vexelctl (needs root; see tools/demo.sh).
demo:
	@tools/demo.sh --check
	@$(MAKE) --no-print-directory build EXTRA_PKGS="$(DEMO_PKGS)"
	@VEXEL_HOST=$(CURDIR)/$(BUILD)/vexel-host tools/demo.sh

# Sanitizer builds use clang. A finding stops the program (no recovery), and
# every report also goes to a log file, so that a report from a vexel-host
# that a test killed afterwards still fails the run. Leak checking is off
# here: the unit fixtures start fresh tables without tearing down the old
# ones, and vexel-host ends only by exiting with its tables in place (the
# fuzz targets do check for leaks, after every input).
SAN_CMAKE := -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVEXEL_BENCH=OFF
ASAN_LOGS = $(CURDIR)/$(BUILD)-asan/sanitizer-logs
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$(ASAN_LOGS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(ASAN_LOGS)/ubsan

test-asan: san-deps
	cmake -S . -B $(BUILD)-asan $(SAN_CMAKE) -DVEXEL_SANITIZE=address,undefined
	ninja -C $(BUILD)-asan
	rm -rf $(ASAN_LOGS) && mkdir -p $(ASAN_LOGS) && chmod 1777 $(ASAN_LOGS)
	cd $(BUILD)-asan && $(ASAN_ENV) ctest --output-on-failure --timeout 900 -j 4
	@if [ -n "$$(find $(ASAN_LOGS) -type f -size +0)" ]; then cat $(ASAN_LOGS)/*; echo "sanitizer reports above"; exit 1; fi

# The stress test (command thread, four packet threads, reporting thread)
# under ThreadSanitizer for STRESS_SECONDS, and the churn checker for
# CHURN_SECONDS (both also run, for a few seconds, in both ctest suites
# above); tests/tsan.supp lists the reports the design accepts (none now).
STRESS_SECONDS ?= 30
CHURN_SECONDS ?= 10
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

test-tsan: san-deps
	cmake -S . -B $(BUILD)-tsan $(SAN_CMAKE) -DVEXEL_SANITIZE=thread
	ninja -C $(BUILD)-tsan vexel_stress vexel_churn
	$(TSAN_ENV) $(BUILD)-tsan/tests/stress/vexel_stress $(STRESS_SECONDS)
	$(TSAN_ENV) $(BUILD)-tsan/tests/stress/vexel_churn $(CHURN_SECONDS)

# Each fuzz target for FUZZ_SECONDS over its corpus in fuzz/corpus/ (new
# inputs go to a scratch directory, the committed corpus is only read).
# `make fuzz FUZZ_SECONDS=1200 FUZZ_JOBS=2` for a longer run.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS := fuzz_command fuzz_frame fuzz_mixed fuzz_offload
FUZZ_ARGS_fuzz_command := -max_len=17000 -dict=fuzz/command.dict
FUZZ_ARGS_fuzz_frame := -max_len=4096
FUZZ_ARGS_fuzz_mixed := -max_len=8192 -dict=fuzz/command.dict
FUZZ_ARGS_fuzz_offload := -max_len=9000

fuzz-build: san-deps
	cmake -S . -B $(BUILD)-fuzz $(SAN_CMAKE) -DVEXEL_TESTS=OFF -DVEXEL_FUZZ=ON
	ninja -C $(BUILD)-fuzz $(FUZZ_TARGETS)

test-fuzz: fuzz-build
	@set -e; pids=; for t in $(FUZZ_TARGETS); do \
	    rm -rf $(BUILD)-fuzz/work/$$t && mkdir -p $(BUILD)-fuzz/work/$$t/new $(BUILD)-fuzz/work/$$t/art; \
	    echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	    $(BUILD)-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=2048 \
	        -print_final_stats=1 $(FUZZ_ARGS_$$t) \
	        -artifact_prefix=$(BUILD)-fuzz/work/$$t/art/ \
	        $$( [ $(FUZZ_JOBS) -gt 1 ] && echo -fork=$(FUZZ_JOBS) ) \
	        $(BUILD)-fuzz/work/$$t/new fuzz/corpus/$$t \
	        > $(BUILD)-fuzz/work/$$t/log 2>&1 & \
	    pids="$$pids $$!"; \
	done; \
	fail=0; for p in $$pids; do wait $$p || fail=1; done; \
	for t in $(FUZZ_TARGETS); do \
	    grep -h "cov:" $(BUILD)-fuzz/work/$$t/log | tail -1 | sed "s|^|$$t: |"; \
	    grep -h "stat::number_of_executed_units" $(BUILD)-fuzz/work/$$t/log | sed "s|^|$$t: |"; \
	    if [ -n "$$(ls -A $(BUILD)-fuzz/work/$$t/art)" ]; then \
	        fail=1; tail -60 $(BUILD)-fuzz/work/$$t/log; fi; \
	done; exit $$fail

fuzz: test-fuzz

bench: deps
	@missing=$$(for p in $(BENCH_PKGS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; fi
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXEL_TESTS=OFF
	ninja -C $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
